#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace corvane::desktop::shell {

namespace {

// Names held by other accounts are skipped; past this many the program gives up.
constexpr int kNames = 16;

socklen_t address(const std::string& name, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // Abstract: the first byte of the path is zero and the name lives in no folder.
  size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

enum class Knock { shown, foreign, nobody };

// Knocks on whoever holds `name`; only a copy of this user is asked anything.
Knock knock(const std::string& name) {
  sockaddr_un a;
  socklen_t len = address(name, a);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::nobody;
  Knock out = Knock::nobody;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    out = Knock::foreign;
    if (peer_uid(fd) == getuid() && write(fd, "show\n", 5) == 5) {
      pollfd p{fd, POLLIN, 0};
      char buf[8];
      if (poll(&p, 1, 3000) == 1 && read(fd, buf, sizeof buf) > 0) out = Knock::shown;
    }
  }
  close(fd);
  return out;
}

}  // namespace

std::string SingleInstance::name(int index) {
  // The session's runtime folder tells sessions (and tests) of one user apart.
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  size_t session = std::hash<std::string>{}(rt != nullptr ? rt : "");
  return fmt::format("{}.{}.{:016x}.{}", kInstanceID, getuid(), session, index);
}

Result<SingleInstance::Role> SingleInstance::acquire(std::function<void()> on_notice, SingleInstance& out) {
  int ls = -1;
  // The first copy may still be starting: a name bound but not yet answering is retried.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < kNames && ls < 0;) {
    const std::string n = name(i);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(wrap(system_error(errno), "single instance"));
    sockaddr_un a;
    socklen_t len = address(n, a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0) {
      ls = fd;
      break;
    }
    close(fd);
    switch (knock(n)) {
      case Knock::shown:
        return Role::second;
      case Knock::foreign:
        i++;  // another account's: not ours to wait for
        break;
      case Knock::nobody:
        if (std::chrono::steady_clock::now() >= until) return failf("another copy is running but does not answer");
        usleep(50000);
        break;
    }
  }
  if (ls < 0) return failf("single instance: every rendezvous name is held by other accounts");

  out.listen_fd_ = ls;
  if (pipe2(out.wake_, O_CLOEXEC) != 0) return fail(system_error(errno));
  out.accept_ = std::jthread([ls, wake = out.wake_[0], on_notice = std::move(on_notice)] {
    for (;;) {
      pollfd p[2] = {{ls, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Any account can connect to an abstract name; only this user's copies are heard.
      if (peer_uid(c) == getuid()) {
        pollfd cp{c, POLLIN, 0};
        char buf[16];
        if (poll(&cp, 1, 1000) == 1 && read(c, buf, sizeof buf) > 0) {
          if (on_notice) on_notice();
          (void)!write(c, "ok\n", 3);
        }
      }
      close(c);
    }
  });
  return Role::first;
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (accept_.joinable()) accept_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace corvane::desktop::shell
