#pragma once
// Telling the service manager how the agent is doing: ready, alive, stopping. Outside a
// service manager (or where the system has none) every call does nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace corvane::platform {

// Ready to work; `status` is a short line the manager shows.
void notify_ready(std::string_view status);
// How often the manager wants to hear that the program is alive, when it watches at all.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdog_interval();
// Still alive.
void notify_alive();
// Stopping on purpose.
void notify_stopping();

}  // namespace corvane::platform
