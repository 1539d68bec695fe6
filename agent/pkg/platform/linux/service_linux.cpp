// The service manager's notification protocol (sd_notify(3)) spoken directly: one datagram of
// "KEY=value" lines to the socket NOTIFY_SOCKET names. The protocol is a stable interface of
// systemd's; libsystemd would bring libgcrypt, lz4, lzma, zstd and libcap along, about 1 MB of
// the agent's resident memory, for these few lines.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/pkg/platform/service.hpp"

namespace corvane::platform {
namespace {

void notify(std::string_view message) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr) return;
  std::string_view path(where);
  sockaddr_un addr{};
  // A path, or a name in the abstract namespace written with a leading '@'.
  if (path.empty() || (path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
}

// A whole decimal number, or nothing.
std::optional<std::uint64_t> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return v;
}

}  // namespace

void notify_ready(std::string_view status) { notify("READY=1\nSTATUS=" + std::string(status)); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  auto usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 || *usec > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // Meant for this process only when WATCHDOG_PID says so (a child inherits the variables).
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    auto p = number(pid);
    if (!p || *p != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*usec));
}

void notify_alive() { notify("WATCHDOG=1"); }

void notify_stopping() { notify("STOPPING=1"); }

// systemd starts the program as it is and follows its output itself.
Result<int> serve_as_service(std::string_view, const std::string&, const std::function<int()>& body) { return body(); }

}  // namespace corvane::platform
