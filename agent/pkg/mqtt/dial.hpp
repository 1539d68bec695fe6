#pragma once
// A bare TCP connection attempt, used to tell "unreachable" from "reachable but refusing us".

#include <chrono>
#include <string>

#include "agent/pkg/core/error.hpp"

namespace corvane::mqtt {

// Connects to "host:port" (IPv6 literals in brackets) within `timeout` and closes at once.
[[nodiscard]] Result<void> dialTCP(const std::string& hostport, std::chrono::milliseconds timeout);

}  // namespace corvane::mqtt
