// An open-file-description lock: unlike a process's record locks, it isn't dropped when some
// other part of the program opens and closes the same file, and another process can test for
// it without taking it.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/pipeline_lock.hpp"

namespace corvane::platform {
namespace {

// The lock file, never reached through a link: the state root may be writable by the group,
// and a planted link must not make a privileged program create or lock a file elsewhere.
Result<int> openLockFile(const std::string& path) {
  auto fd = open_below(dir_of(path), base_of(path), O_RDWR | O_CREAT, new_file_mode(dir_of(path)) | 0600);
  // A lock file made by another account of the group may still be locked through a read-only descriptor.
  if (!fd && ::access(path.c_str(), F_OK) == 0) fd = open_below(dir_of(path), base_of(path), O_RDONLY, 0);
  return fd;
}

struct flock wholeFile(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

Result<std::optional<PipelineLock>> PipelineLock::TryTake(const std::string& path) {
  auto fd = openLockFile(path);
  if (!fd) return fail(fd.error());
  struct flock l = wholeFile(F_WRLCK);
  int r = ::fcntl(*fd, F_OFD_SETLK, &l);
  if (r != 0 && errno == EBADF) {
    // Only readable: a read lock keeps out every writer, but two readers could share it, so
    // it counts only when no other lock is there beside it.
    l = wholeFile(F_RDLCK);
    r = ::fcntl(*fd, F_OFD_SETLK, &l);
    if (r == 0) {
      struct flock other = wholeFile(F_WRLCK);
      if (::fcntl(*fd, F_OFD_GETLK, &other) != 0 || other.l_type != F_UNLCK) {
        ::close(*fd);
        return std::optional<PipelineLock>();
      }
    }
  }
  if (r == 0) return std::optional<PipelineLock>(PipelineLock(*fd));
  int err = errno;
  ::close(*fd);
  if (err == EAGAIN || err == EACCES) return std::optional<PipelineLock>();
  return fail(path_error("lock", path, err));
}

Result<bool> PipelineLock::Held(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return false;
  auto fd = open_below(dir_of(path), base_of(path), O_RDONLY, 0);
  if (!fd) return fail(fd.error());
  // Asks whether a write lock could be had: any holder's lock, read or write, says no.
  struct flock l = wholeFile(F_WRLCK);
  int r = ::fcntl(*fd, F_OFD_GETLK, &l);
  int err = errno;
  ::close(*fd);
  if (r != 0) return fail(path_error("lock", path, err));
  return l.l_type != F_UNLCK;
}

void PipelineLock::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // the last descriptor's close releases it
  handle_ = -1;
}

std::optional<std::string> take_note_of_same_account(const std::string& path, std::size_t max_bytes) {
  auto opened = open_below(dir_of(path), base_of(path), O_RDONLY, 0);
  if (!opened) {
    // A link (or anything else that can't be a note) goes, so it isn't looked at again.
    struct stat there{};
    if (::lstat(path.c_str(), &there) == 0) (void)::unlink(path.c_str());
    return std::nullopt;
  }
  const int fd = *opened;
  struct stat st{};
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
              static_cast<std::size_t>(st.st_size) <= max_bytes;
  std::string data;
  if (ours) {
    data.resize(static_cast<std::size_t>(st.st_size));
    ssize_t n = ::read(fd, data.data(), data.size());
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  (void)::unlink(path.c_str());
  if (!ours) return std::nullopt;
  return data;
}

bool run_as_service() {
  // systemd gives every service it starts an invocation id; a login session has none.
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

std::string current_account() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(::geteuid());
}

}  // namespace corvane::platform
