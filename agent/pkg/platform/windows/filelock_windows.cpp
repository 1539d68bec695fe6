// The lock is the system's byte-range lock on a handle of its own, so it excludes every other
// handle, in this process or another. The header keeps a C runtime descriptor for the handle.

#include "agent/pkg/platform/windows/win.hpp"

#include <fcntl.h>
#include <io.h>

#include "agent/pkg/platform/filelock.hpp"

namespace corvane::platform {

using namespace std::chrono_literals;

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path) {
  win::Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::path_error("open", path, GetLastError()));
  // Polled rather than blocking, so a caller's deadline or cancellation still ends the wait.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    OVERLAPPED at{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDWR);
      if (fd < 0) return failf("lock {}: no descriptor left", path);
      h.release();
      return FileLock(fd);
    }
    DWORD e = GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return fail(win::path_error("lock", path, e));
    if (auto r = ctx.sleep(pause); !r) return fail(wrapf(r.error(), "lock {}: {}", path, r.error()));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) _close(fd_);  // closing the handle releases the lock
}

FileStamp file_stamp(const std::string& path) {
  win::Handle h(CreateFileW(win::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return {};
  auto u64 = [](DWORD hi, DWORD lo) { return (static_cast<uint64_t>(hi) << 32) | lo; };
  // File times count 100 ns steps.
  int64_t mtime = static_cast<int64_t>(u64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  return FileStamp{.exists = true,
                   .mtime_ns = mtime * 100,
                   .size = static_cast<int64_t>(u64(info.nFileSizeHigh, info.nFileSizeLow)),
                   .device = info.dwVolumeSerialNumber,
                   .inode = u64(info.nFileIndexHigh, info.nFileIndexLow)};
}

}  // namespace corvane::platform
