// The system's byte-range lock on a handle of its own; the system drops it when the handle is
// closed or the process ends.

#include "agent/pkg/platform/windows/win.hpp"

#include "agent/pkg/platform/pipeline_lock.hpp"

namespace corvane::platform {
namespace {

// The lock file itself, not what a reparse point there would lead to.
HANDLE openLockFile(const std::string& path, DWORD disposition) {
  return CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

Result<std::optional<PipelineLock>> PipelineLock::TryTake(const std::string& path) {
  win::Handle h(openLockFile(path, OPEN_ALWAYS));
  if (!h) return fail(win::path_error("open", path, GetLastError()));
  OVERLAPPED at{};
  if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return std::optional<PipelineLock>(PipelineLock(reinterpret_cast<std::intptr_t>(h.release())));
  }
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::optional<PipelineLock>();
  return fail(win::path_error("lock", path, e));
}

Result<bool> PipelineLock::Held(const std::string& path) {
  win::Handle h(openLockFile(path, OPEN_EXISTING));
  if (!h) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
    return fail(win::path_error("open", path, e));
  }
  // The system has no test without taking: take it for a moment and give it back.
  OVERLAPPED at{};
  if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    OVERLAPPED again{};
    UnlockFileEx(h.get(), 0, 1, 0, &again);
    return false;
  }
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return true;
  return fail(win::path_error("lock", path, e));
}

void PipelineLock::Release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::optional<std::string> take_note_of_same_account(const std::string& path, std::size_t max_bytes) {
  // ProgramData's files carry no owner this program could compare; a reparse point is removed unread.
  win::Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  bool plain = GetFileInformationByHandle(h.get(), &info) &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
               info.nFileSizeHigh == 0 && info.nFileSizeLow <= max_bytes;
  std::string data;
  if (plain) {
    data.resize(info.nFileSizeLow);
    DWORD got = 0;
    if (!ReadFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) got = 0;
    data.resize(got);
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
  if (!plain) return std::nullopt;
  return data;
}

std::string current_account() {
  wchar_t name[257];
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return {};
  return win::narrow(std::wstring_view(name, size > 0 ? size - 1 : 0));
}

}  // namespace corvane::platform
