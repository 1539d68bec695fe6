#pragma once
// Telling the service manager how the agent is doing: ready, alive, stopping. Outside a
// service manager (or where the system has none) every call does nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// Ready to work; `status` is a short line the manager shows.
void notify_ready(std::string_view status);
// How often the manager wants to hear that the program is alive, when it watches at all.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdog_interval();
// Still alive.
void notify_alive();
// Stopping on purpose.
void notify_stopping();

// Runs `body` as the system service `name` for a service manager that starts programs through
// a dispatcher (Windows): the manager's stop and shutdown controls end the run as Ctrl+C does,
// and the program's output goes to `log_path` (appended; the previous file kept once as
// "<log_path>.1" when it grew large). Where the manager needs no dispatcher, runs `body` as it
// is. `body`'s value is the exit status; an error when no service manager started the program.
[[nodiscard]] Result<int> serve_as_service(std::string_view name, const std::string& log_path,
                                           const std::function<int()>& body);

}  // namespace corvane::platform
