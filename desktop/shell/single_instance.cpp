#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvane::desktop::shell {

namespace {

// Names held by other accounts are skipped; past this many the program gives up.
constexpr int kNames = 16;

// The socket in the private folder, reached through the folder's open descriptor, so nothing
// renamed above it on the way can redirect the path.
socklen_t file_address(int dir, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  std::string path = fmt::format("/proc/self/fd/{}/desktop.sock", dir);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Opens `dir` (made 0700 when missing) when it belongs to this user and no one else may enter it.
int private_folder(const std::string& dir) {
  (void)mkdir(dir.c_str(), 0700);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The folder of this user's and session's rendezvous: "corvane" in the session's runtime
// folder, else in the user's cache folder. -1 when neither is private to this user.
int rendezvous_folder() {
  std::vector<std::string> dirs;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    dirs.push_back(std::string(rt) + "/corvane");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    std::string cache = std::string(home) + "/.cache";
    (void)mkdir(cache.c_str(), 0700);
    dirs.push_back(cache + "/corvane-desktop");
  }
  for (const auto& d : dirs) {
    if (int fd = private_folder(d); fd >= 0) return fd;
  }
  return -1;
}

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

// Knocks on whoever listens at `a`; only a copy of this user is asked anything.
Knock knock(const sockaddr_un& a, socklen_t len) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::nobody;
  Knock out = Knock::nobody;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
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
  if (int dir = rendezvous_folder(); dir >= 0) {
    // Whoever holds the lock is the first copy; nobody else can reach the folder.
    int lock = openat(dir, "desktop.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      int err = errno;
      close(dir);
      return fail(wrap(system_error(err), "single instance"));
    }
    sockaddr_un a;
    socklen_t len = file_address(dir, a);
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
      out.lock_fd_ = lock;
      (void)unlinkat(dir, "desktop.sock", 0);  // left by a copy that ended without removing it
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        close(dir);
        return fail(wrap(system_error(err), "single instance"));
      }
      close(dir);
      ls = fd;
    } else {
      close(lock);
      for (;;) {
        if (knock(a, len) == Knock::shown) {
          close(dir);
          return Role::second;
        }
        if (std::chrono::steady_clock::now() >= until) {
          close(dir);
          return failf("another copy is running but does not answer");
        }
        usleep(50000);
      }
    }
  }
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
    switch (knock(a, len)) {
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
  // Every name held by other accounts: they must not keep this user's window from opening.
  if (ls < 0) return Role::first;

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
  for (int fd : {listen_fd_, wake_[0], wake_[1], lock_fd_}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace corvane::desktop::shell
