#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {

using namespace std::chrono_literals;

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path) {
  // The file holds nothing; the programs sharing the state folder's group may all take it
  // (the umask decides), and a lock file made by another account is still usable read-only.
  // Never through a link: the folder may be writable by the group, and whoever runs this
  // (setup as the administrator) must not create or open a file a member points it at.
  auto opened = open_below(dir_of(path), base_of(path), O_RDWR | O_CREAT, 0660);
  if (!opened && ::access(path.c_str(), F_OK) == 0) opened = open_below(dir_of(path), base_of(path), O_RDONLY, 0);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // Polled rather than blocking, so a caller's deadline or cancellation still ends the wait.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return fail(path_error("lock", path, err));
    }
    if (auto r = ctx.sleep(pause); !r) {
      ::close(fd);
      return fail(wrapf(r.error(), "lock {}: {}", path, r.error()));
    }
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

FileStamp file_stamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{.exists = true,
                   .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   .size = static_cast<int64_t>(st.st_size),
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino)};
}

}  // namespace corvane::platform
