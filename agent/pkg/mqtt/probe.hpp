#pragma once
// One-off looks at the broker that leave any running connection alone: what its certificate
// says, and whether it lets a session in. Nothing is published or subscribed.

#include <chrono>
#include <optional>
#include <string>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/mqtt/client.hpp"

namespace corvane::mqtt {

// What the broker's certificate showed in one TLS handshake.
struct TLSFacts {
  bool trusted = false;       // chain, dates and host name all verified
  std::string problem;        // why not, in plain words; empty when trusted
  bool expired = false;
  bool wrong_host = false;
  bool unknown_ca = false;
  std::optional<SysTime> not_after;
  std::string subject;
};

// Connects to the broker of `options.BrokerURL`, makes a TLS handshake checked against the
// options' CA file (or the system's roots) and the URL's host name, and closes without sending
// a byte of MQTT. An error means no handshake was had (nothing listening, no TLS, time up).
[[nodiscard]] Result<TLSFacts> inspectTLS(const ClientOptions& options, std::chrono::milliseconds limit);

// Opens a clean session with the options' client id and credentials, waits for the broker's
// answer, then disconnects. Fails with the broker's refusal ("not authorised", ...) or why no
// answer came within `limit`.
[[nodiscard]] Result<void> probeSession(const ClientOptions& options, std::chrono::milliseconds limit);

}  // namespace corvane::mqtt
