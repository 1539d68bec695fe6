/*
 * Opens a regular file beneath a root folder without following links below that root, then reads
 * or removes it through descriptors kept from the open. open_confined checks the path as text,
 * walks down one folder at a time, and records the file's device and inode. Reading then uses the
 * file's descriptor and removal the folder's, so renaming a folder higher up redirects neither.
 */
#include "agent/pkg/platform/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {
namespace {

// Empty pieces are dropped: "a//b/" gives "a" and "b". After the last piece start becomes size +
// 1, which ends the loop.
std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Assignment closes the current descriptors first, so both members must already be -1 at this
// point.
ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept { *this = std::move(other); }

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(dir_);
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::exchange(other.dir_, -1);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

ConfinedFile::~ConfinedFile() {
  close_fd(fd_);
  close_fd(dir_);
}

// pread keeps its own offset, so repeated calls start at the beginning again. Content past the
// limit is cut without an error: with a limit of 100000, full reads take 65536 and then 34464
// bytes.
Result<std::string> ConfinedFile::read(std::size_t limit) const {
  std::string out;
  char buf[64 * 1024];
  off_t at = 0;
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::pread(fd_, buf, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("read", path_, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

Result<void> ConfinedFile::remove() const {
  struct stat st {};
  if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(path_error("remove", path_, errno));
  }
  // Another device or inode means the name now belongs to a different file, which is left alone
  // and counts as success.
  if (static_cast<std::uint64_t>(st.st_dev) != dev_ || static_cast<std::uint64_t>(st.st_ino) != ino_) return {};
  if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(path_error("remove", path_, errno));
  }
  return {};
}

Result<ConfinedFile> open_confined(const std::string& root, const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  std::string base = clean(root);
  std::string full = clean(path);
  // The added slash keeps "/srv/ab" from passing as inside "/srv/a".
  if (root.empty() || !path.starts_with('/') || base == "/" || !full.starts_with(base + "/")) {
    return failf("{} is not inside {}", quote(path), quote(base));
  }
  std::vector<std::string> parts = split(std::string_view(full).substr(base.size() + 1));

  ConfinedFile f;
  // f owns the descriptors from here on, so an early return closes them through its destructor.
  f.path_ = full;
  f.dir_ = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dir_ < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return fail(path_error("open", base, errno));
  }
  // Stops before the last part: for a/b/c it opens a, then b from a, and leaves c for the file
  // open.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = ::openat(f.dir_, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (missing != nullptr) *missing = err == ENOENT;
      // With O_DIRECTORY and O_NOFOLLOW together, Linux may report a link as ENOTDIR, so both
      // codes share a message.
      if (err == ELOOP || err == ENOTDIR) return failf("{} passes through a link or a file that is not a folder", quote(path));
      return fail(path_error("open", full, err));
    }
    close_fd(f.dir_);
    f.dir_ = next;
  }
  f.name_ = parts.back();
  // Non-blocking, so a FIFO planted under the name can't hold the caller.
  f.fd_ = ::openat(f.dir_, f.name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd_ < 0) {
    int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    if (err == ELOOP) return failf("{} is a link", quote(path));
    return fail(path_error("open", full, err));
  }
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return fail(path_error("stat", full, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", quote(path));
  f.size_ = st.st_size;
  f.dev_ = static_cast<std::uint64_t>(st.st_dev);
  f.ino_ = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return failf("the random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High half first: 0x3f becomes "3" then "f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace corvane::platform
