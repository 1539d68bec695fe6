// The agent runs from a console or under the service host's own start-up; nothing to tell.

#include "agent/pkg/platform/service.hpp"

namespace corvane::platform {

void notify_ready(std::string_view) {}
std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }
void notify_alive() {}
void notify_stopping() {}

}  // namespace corvane::platform
