#pragma once
// Another program's system service as the service control manager sees it, and stopping and
// starting it (Windows; where systemd runs, setup asks systemctl).

#include <chrono>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

struct ServiceInfo {
  bool known = false;      // the manager has it
  bool active = false;     // running, starting or stopping
  bool automatic = false;  // starts with the system
};

// Nothing known when the manager can't be asked or has no such service.
[[nodiscard]] ServiceInfo query_service(std::string_view name);
// Asks the service to stop and waits until it has, at most `limit`.
[[nodiscard]] Result<void> stop_service(std::string_view name, std::chrono::milliseconds limit);
// Starts the service and waits until it runs, at most `limit`.
[[nodiscard]] Result<void> start_service(std::string_view name, std::chrono::milliseconds limit);

}  // namespace corvane::platform
