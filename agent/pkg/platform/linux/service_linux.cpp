#include "agent/pkg/platform/service.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace corvane::platform {

void notify_ready(std::string_view status) {
  std::string msg = "READY=1\nSTATUS=" + std::string(status);
  (void)sd_notify(0, msg.c_str());
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void notify_alive() { (void)sd_notify(0, "WATCHDOG=1"); }

void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace corvane::platform
