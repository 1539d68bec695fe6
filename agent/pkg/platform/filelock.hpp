#pragma once
// An advisory lock held on a file of its own, shared by every program that writes one file,
// and a file's identity as the settings watch compares it.

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// An exclusive lock on `path` (created when missing), released when the object
// goes. It excludes every other holder, in this process (another object) or another one.
class FileLock {
 public:
  // Waits for the lock until `ctx` ends.
  [[nodiscard]] static Result<FileLock> Acquire(const Context& ctx, const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What tells one version of a file from another: the modification time at full resolution,
// the size and the file's identity (a file moved over the old one is another file).
struct FileStamp {
  bool exists = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`; `exists` false when its status can't be read.
[[nodiscard]] FileStamp file_stamp(const std::string& path);

}  // namespace corvane::platform
