// Each folder on the way is opened without following reparse points and held open without
// delete sharing, so nothing can be swapped in behind the check until the file itself is open.

#include "agent/pkg/platform/windows/win.hpp"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <vector>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {
namespace {

// Cuts at backslashes only and drops empty pieces, so "a\\b\" with a doubled or trailing separator
// gives just "a" and "b".
std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('\\', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A full path: a drive and its root, or a share. A path on the current drive's root is not one.
bool is_full_path(std::string_view p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.starts_with("\\\\") || p.starts_with("//");
}

// The handle is only lent: the descriptor still owns it, so it is closed through _close and not
// CloseHandle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool not_found(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

// The assignment reads fd_ before setting it, so the field has to start out negative.
ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept { *this = std::move(other); }

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.fd_;
    dir_ = other.dir_;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    // Without this the moved-from object's destructor would close the descriptor a second time.
    other.fd_ = -1;
    other.dir_ = -1;
  }
  return *this;
}

ConfinedFile::~ConfinedFile() {
  if (fd_ >= 0) _close(fd_);
}

// Every read names its own offset, starting from 0, so repeated calls begin at the start of the
// file wherever the last one stopped. Reaching limit is not an error: a result of exactly limit
// bytes may have more behind it.
Result<std::string> ConfinedFile::read(std::size_t limit) const {
  std::string out;
  char buf[64 * 1024];
  uint64_t at = 0;
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    OVERLAPPED o{};
    // The 64-bit position goes in as two halves: 4294967297 becomes Offset 1 and OffsetHigh 1.
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(handle_of(fd_), buf, want, &n, &o)) {
      // With an explicit offset, a read at the end of the file fails with this code instead of
      // returning 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(win::path_error("read", path_, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
    at += n;
  }
  return out;
}

// Marks exactly the opened file for deletion: another file put under the name since is untouched.
Result<void> ConfinedFile::remove() const {
  // Works because open_confined asked for DELETE access. The name goes away once the handles to
  // the file are closed.
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle_of(fd_), FileDispositionInfo, &d, sizeof d)) {
    return fail(win::path_error("remove", path_, GetLastError()));
  }
  return {};
}

Result<ConfinedFile> open_confined(const std::string& root, const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  std::string base = clean(root);
  std::string full = clean(path);
  // The added separator keeps a neighbour out: for C:\state, the path C:\state2\x does not begin
  // with C:\state\. The comparison is exact, so a root spelled in other letter case is refused
  // too.
  if (root.empty() || !is_full_path(path) || !is_full_path(base) || !full.starts_with(base + "\\")) {
    return failf("{} is not inside {}", quote(path), quote(base));
  }
  std::vector<std::string> parts = split(std::string_view(full).substr(base.size() + 1));
  if (parts.empty()) return failf("{} is not inside {}", quote(path), quote(base));
  for (const auto& part : parts) {
    // Windows drops a name's trailing dots and blanks (so ".. " can act as ".."), and "a:b" names
    // a stream of "a": such a name is not the one we checked.
    if (part.back() == '.' || part.back() == ' ' || part.find(':') != std::string::npos) {
      return failf("{} has a name Windows would read differently", quote(path));
    }
  }

  std::vector<win::Handle> held;
  std::string at = base;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    at += "\\" + parts[i];
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
    // opens a link itself, which lets the attribute test below see it.
    win::Handle h(CreateFileW(win::wide(at).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      DWORD e = GetLastError();
      if (missing != nullptr) *missing = not_found(e);
      return fail(win::path_error("open", full, e));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(win::path_error("stat", at, GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return failf("{} passes through a link or a file that is not a folder", quote(path));
    }
    // Kept until the function returns, so the folders already checked stay pinned while deeper
    // ones and the file are opened.
    held.push_back(std::move(h));
  }
  // DELETE is requested now so that remove can later act on this very handle.
  win::Handle h(CreateFileW(win::wide(full).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD e = GetLastError();
    if (missing != nullptr) *missing = not_found(e);
    return fail(win::path_error("open", full, e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(win::path_error("stat", full, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return failf("{} is a link", quote(path));
  // The file type test also turns away names that lead to a device or pipe.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK) {
    return failf("{} is not a regular file", quote(path));
  }
  ConfinedFile f;
  f.path_ = full;
  f.name_ = parts.back();
  // Joins the two halves: high 1 and low 0 give 4294967296 bytes.
  f.size_ = static_cast<std::int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  f.dev_ = info.dwVolumeSerialNumber;
  // With the volume serial number in dev_, this index identifies the opened file independently of
  // its name.
  f.ino_ = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // On success the descriptor owns the handle, so h must let go or it would be closed twice. On
  // failure h still owns it and closes it.
  f.fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY);
  if (f.fd_ < 0) return failf("open {}: no descriptor left", full);
  h.release();
  return f;
}

// Each byte becomes two digits, high half first: 0x2f gives "2f". Zero bytes give an empty string
// without asking the random source.
Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return failf("the random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace corvane::platform
