#pragma once
// A bare TCP connection attempt, used to tell "unreachable" from "reachable but refusing us";
// and the one socket option the broker connection needs from the system.

#include <chrono>
#include <string>

#include "agent/pkg/core/error.hpp"

namespace corvane::mqtt {

// Connects to "host:port" (IPv6 literals in brackets) within `timeout` and closes at once.
[[nodiscard]] Result<void> dialTCP(const std::string& hostport, std::chrono::milliseconds timeout);

// Acknowledges what the socket has received at once instead of after the delayed-ACK pause.
// A broker with Nagle's algorithm on (Mosquitto's default) holds each acknowledgement of a
// publish until its previous one is acknowledged at the TCP level, so with messages in flight
// every delayed ACK of ours (40 ms here, 200 ms on Windows) stalls the stream.
void ackPromptly(int sock);

}  // namespace corvane::mqtt
