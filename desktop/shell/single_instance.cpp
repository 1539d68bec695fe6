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

namespace corvane::desktop::shell {

namespace {

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return failf("single instance: socket path {} is too long", path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Knocks on the first copy's socket; true once it has answered.
bool knock(const std::string& path) {
  auto a = address(path);
  if (!a) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == 0 && write(fd, "show\n", 5) == 5) {
    pollfd p{fd, POLLIN, 0};
    char buf[8];
    ok = poll(&p, 1, 3000) == 1 && read(fd, buf, sizeof buf) > 0;
  }
  close(fd);
  return ok;
}

}  // namespace

Result<std::string> SingleInstance::folder() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = rt != nullptr && *rt != '\0' ? std::string(rt) + "/corvane" : "/tmp/corvane-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(path_error("mkdir", dir, errno));
  struct stat st {};
  // Someone else's folder in a shared place would let them answer for us.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return failf("single instance: {} is not a private folder of this user", dir);
  }
  return dir;
}

Result<SingleInstance::Role> SingleInstance::acquire(std::function<void()> on_notice, SingleInstance& out) {
  auto dir = folder();
  if (!dir) return fail(dir.error());
  std::string lock_path = *dir + "/" + std::string(kInstanceID) + ".lock";
  std::string sock_path = *dir + "/" + std::string(kInstanceID) + ".sock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error("open", lock_path, errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    // The first copy may still be setting up its socket: knock for a little while.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (knock(sock_path)) return Role::second;
      usleep(50000);
    }
    return failf("another copy is running but does not answer");
  }
  out.lock_fd_ = fd;
  unlink(sock_path.c_str());
  auto a = address(sock_path);
  if (!a) return fail(a.error());
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0 || listen(ls, 8) != 0) {
    int e = errno;
    if (ls >= 0) close(ls);
    return fail(path_error("listen", sock_path, e));
  }
  chmod(sock_path.c_str(), 0600);
  out.listen_fd_ = ls;
  out.socket_path_ = sock_path;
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
      // Only this user can reach the folder; the message itself carries nothing.
      pollfd cp{c, POLLIN, 0};
      char buf[16];
      if (poll(&cp, 1, 1000) == 1 && read(c, buf, sizeof buf) > 0) {
        if (on_notice) on_notice();
        (void)!write(c, "ok\n", 3);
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
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace corvane::desktop::shell
