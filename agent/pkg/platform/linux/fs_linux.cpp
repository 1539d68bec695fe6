#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {

Result<void> make_dirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", dir, ENOTDIR));
  }
  std::string parent = dir_of(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(path_error("mkdir", dir, errno));
  return {};
}

Result<void> sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return fail(path_error("sync", dir, err));
  return {};
}

Result<void> write_file_atomic(const std::string& path, const std::string& tmp, std::string_view data) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error("open", tmp, errno));
  auto abandon = [&](const char* op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return fail(path_error(op, tmp, err));
  };
  // An existing temporary file keeps its old mode through O_CREAT; make sure it is owner-only.
  if (fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(path_error("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(path_error("rename", tmp, err));
  }
  return sync_dir(dir_of(path));
}

Result<void> replace_file(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fail(path_error("rename", from, errno));
  return sync_dir(dir_of(to));
}

Result<std::string> read_file(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing && errno == ENOENT) *missing = true;
    return fail(path_error("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(path_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<NewFile> NewFile::Create(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error("open", path, errno));
  // An existing file keeps its old mode through O_CREAT; make sure it is owner-only.
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return fail(path_error("chmod", path, err));
  }
  return NewFile(path, fd);
}

Result<void> NewFile::Finish(std::string_view data) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return fail(path_error("write", path_, EBADF));
  auto failed = [&](const char* op, int err) {
    abandon();
    return fail(path_error(op, path_, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return failed("sync", errno);
  handle_ = -1;
  if (close(fd) != 0) {
    int err = errno;
    unlink(path_.c_str());
    return fail(path_error("close", path_, err));
  }
  return {};
}

void NewFile::abandon() {
  if (handle_ < 0) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
  unlink(path_.c_str());
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) { other.handle_ = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { abandon(); }

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fail(path_error("rename", from, errno));
  return {};
}

}  // namespace corvane::platform
