// Windows keeps no mode bits: the state folder's access comes from its place under the
// program-data folder. Replacement is MoveFileExW with write-through after the data is flushed.

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/windows/win.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <filesystem>

namespace corvane::platform {

Result<void> make_dirs(const std::string& dir) { return make_dirs(dir, 0); }

Result<void> write_file_below(const std::string& root, std::string_view relative, std::string_view data, unsigned mode,
                              unsigned /*dir_mode*/) {
  // The temporary file sits beside its target and so on the same volume, which the final move
  // needs.
  const std::string path = join(root, relative);
  if (auto r = make_dirs(dir_of(path), 0); !r) return r;
  return write_file_atomic(path, path + ".tmp", data, mode);
}

// True means a file was deleted, false that there was none; other failures are errors.
Result<bool> remove_file_below(const std::string& root, std::string_view relative) {
  const std::string path = join(root, relative);
  if (DeleteFileW(win::wide(path).c_str())) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return fail(win::path_error("remove", path, err));
}

// The desktop's window and tray, which use this, are not built for Windows here.
Result<std::string> private_runtime_dir() { return failf("no private runtime folder on this system"); }

Result<int> open_append(const std::string& path) {
  // Binary, as the bytes were written, and not handed to other children.
  int fd = _wopen(win::wide(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(path_error("open", path, errno));
  return fd;
}

void output_to_file_when_detached(const std::string& path) {
  auto missing = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  // One missing handle is enough: both streams are then sent to the file.
  if (!missing(STD_OUTPUT_HANDLE) && !missing(STD_ERROR_HANDLE)) return;
  // 8 MiB. A larger log is renamed with ".1" added, replacing the previous one, so one older log
  // is kept.
  constexpr std::uintmax_t kKeep = 8u << 20;
  const std::filesystem::path file(win::wide(path));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto status = std::filesystem::symlink_status(file, ec);
  if (!ec && std::filesystem::is_regular_file(status) && std::filesystem::file_size(file, ec) > kKeep) {
    MoveFileExW(file.c_str(), (file.native() + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // A link or a folder planted at the name is refused, not written through.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Failures from here on return silently, leaving the streams as they were.
  if (h == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return;
  }
  // On success the descriptor owns h, so afterwards only the descriptor is closed.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return;
  }
  // Without a console the C library marks stdout and stderr as having no descriptor, which
  // freopen refuses: they are given the file's.
  for (auto [stream, target] : {std::pair{stdout, 1}, std::pair{stderr, 2}}) {
    // _dup2 returns 0 on success; a stream whose descriptor could not be set is left alone.
    if (_dup2(fd, target) != 0) continue;
    if (_fileno(stream) != target) stream->_file = target;
    // Unbuffered, so text reaches the file at once and is not lost in a buffer if the program
    // dies.
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  // The C runtime's descriptors and the Win32 standard handles are set separately. GetStdHandle,
  // which run_attached uses to give a child its output, has to see the file as well.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  _close(fd);
}

Result<int> open_below(const std::string& root, std::string_view relative, int flags, unsigned mode) {
  // The folder's inherited rights keep other accounts from planting links in the state.
  const std::string path = join(root, relative);
  // The permission argument matters only when flags include _O_CREAT; any mode other than 0 asks
  // for a readable and writable file.
  int fd = _wopen(win::wide(path).c_str(), flags | _O_NOINHERIT | _O_BINARY, mode != 0 ? _S_IREAD | _S_IWRITE : 0);
  if (fd < 0) return fail(path_error("open", path, errno));
  return fd;
}

Result<void> make_dirs(const std::string& dir, unsigned /*mode*/) {
  std::wstring w = win::wide(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  // An existing folder is success, while a file under that name is reported as ERROR_DIRECTORY.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(win::path_error("mkdir", dir, ERROR_DIRECTORY));
  }
  std::string parent = dir_of(dir);
  // Parents are made first, by recursion. It stops at a drive, whether written "C:\" or "C:", at
  // ".", and where dir_of gives back the same path.
  if (parent != dir && parent != "." && !parent.ends_with('\\') && !parent.ends_with(':')) {
    if (auto r = make_dirs(parent, 0); !r) return r;
  }
  // Another process may create the folder after the check above; that counts as success.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(win::path_error("mkdir", dir, GetLastError()));
  }
  return {};
}

// A folder's entries are made durable by the write-through move itself.
Result<void> sync_dir(const std::string& /*dir*/) { return {}; }

// Writes the whole content to tmp, flushes it, closes it and only then moves it over path, so a
// failure before the move leaves the old file untouched. The move does not allow copying, so tmp
// must be on the same volume as path.
Result<void> write_file_atomic(const std::string& path, const std::string& tmp, std::string_view data,
                               unsigned /*mode*/) {
  std::wstring wtmp = win::wide(tmp);
  // No sharing: while one writer has tmp open, another attempt to open it fails. CREATE_ALWAYS
  // empties a leftover from an interrupted run.
  win::Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::path_error("open", tmp, GetLastError()));
  // The handle closes before the delete, which its lack of sharing would otherwise block. Callers
  // pass the error in, as these calls may change the last one.
  auto abandon = [&](const char* op, DWORD err) {
    h.reset();
    DeleteFileW(wtmp.c_str());
    return fail(win::path_error(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of up to 1 GiB: 2.5 GiB takes
    // writes of 1, 1 and 0.5. Empty data skips the loop and leaves an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) return abandon("write", GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h.get())) return abandon("sync", GetLastError());
  // Must be closed before the move, which would fail on a file held open without sharing.
  h.reset();
  if (!MoveFileExW(wtmp.c_str(), win::wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return fail(win::path_error("rename", tmp, err));
  }
  return {};
}

// Does not flush the contents of from; that is up to whoever wrote them. If the move fails, from
// stays in place, unlike the temporary file in write_file_atomic.
Result<void> replace_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win::path_error("rename", from, GetLastError()));
  }
  return {};
}

// missing becomes true only if the file or a folder on its path does not exist. The call still
// returns an error then, so callers that accept absence look at the flag.
Result<std::string> read_file(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  win::Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD err = GetLastError();
    if (missing && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) *missing = true;
    return fail(win::path_error("open", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(win::path_error("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Missing, not regular and too large are answers given in status, not errors; an error is left for
// a file that exists but cannot be read. data is filled only when all checks pass.
Result<RegularFile> read_regular_file(const std::string& path, std::uintmax_t max_bytes) {
  namespace fs = std::filesystem;
  RegularFile out;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // Tested before ec, since a missing file may come with an error code as well.
  if (st.type() == fs::file_type::not_found) {
    out.status = RegularFile::Status::missing;
    return out;
  }
  if (!ec && st.type() != fs::file_type::regular) {
    out.status = RegularFile::Status::not_regular;
    return out;
  }
  auto size = fs::file_size(path, ec);
  // A failed size query is not final: the read below goes ahead and reports its own error.
  if (!ec && size > max_bytes) {
    out.status = RegularFile::Status::too_large;
    out.size = size;
    return out;
  }
  bool missing = false;
  auto text = read_file(path, &missing);
  if (!text) {
    // The file can vanish between the checks and the open, which is still reported as missing.
    if (!missing) return fail(text.error());
    out.status = RegularFile::Status::missing;
    return out;
  }
  out.size = text->size();
  // The file may have grown since its size was taken. With max_bytes 100, a file of 90 that reads
  // as 120 ends as too_large with size 120 and no data.
  if (out.size > max_bytes) {
    out.status = RegularFile::Status::too_large;
    return out;
  }
  out.data = std::move(*text);
  return out;
}

unsigned new_file_mode(const std::string& /*dir*/) { return 0; }

// No folder is opened, hence handle -1, and Sync has nothing to do because the moves themselves
// write through.
Result<SyncedFolder> SyncedFolder::Open(const std::string& dir) { return SyncedFolder(dir, -1); }

Result<void> SyncedFolder::Sync() const { return {}; }

SyncedFolder::SyncedFolder(SyncedFolder&& other) noexcept : dir_(std::move(other.dir_)), handle_(other.handle_) {}

SyncedFolder& SyncedFolder::operator=(SyncedFolder&& other) noexcept {
  dir_ = std::move(other.dir_);
  handle_ = other.handle_;
  return *this;
}

SyncedFolder::~SyncedFolder() = default;

// Here prefix is the complete file name, and an existing file of that name is emptied. The steps
// are Create, Finish once, then Place.
Result<NewFile> NewFile::Create(const std::string& prefix, unsigned /*mode*/) {
  HANDLE h = CreateFileW(win::wide(prefix).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::path_error("open", prefix, GetLastError()));
  return NewFile(prefix, reinterpret_cast<std::intptr_t>(h));
}

Result<NewFile> NewFile::CreateNameless(const std::string& dir, unsigned /*mode*/) {
  return failf("open {}: no nameless files on this system", dir);
}

Result<void> NewFile::Finish(std::string_view data) {
  if (handle_ == -1) return fail(win::path_error("write", path_, ERROR_INVALID_HANDLE));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  auto failed = [&](const char* op, DWORD err) {
    abandon();
    return fail(win::path_error(op, path_, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return failed("write", GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h)) return failed("sync", GetLastError());
  // path_ is kept while the handle goes, so a finished file that is never placed is still deleted
  // by abandon.
  handle_ = -1;
  CloseHandle(h);
  finished_ = true;
  return {};
}

Result<void> NewFile::Place(const std::string& path) {
  if (!finished_) return fail(win::path_error("rename", path, ERROR_INVALID_HANDLE));
  Result<void> moved;
  if (!MoveFileExW(win::wide(path_).c_str(), win::wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error is recorded first, because DeleteFileW may change it.
    moved = fail(win::path_error("rename", path_, GetLastError()));
    DeleteFileW(win::wide(path_).c_str());
  }
  // Win or lose, the object lets go of the name, so its destructor will not delete a file created
  // there later.
  path_.clear();
  finished_ = false;
  return moved;
}

// Fits each state: an open file is closed and then deleted, a finished one just deleted, and an
// empty object left alone. Closing comes first because the file was opened without delete sharing.
void NewFile::abandon() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!path_.empty()) DeleteFileW(win::wide(path_).c_str());
  path_.clear();
  finished_ = false;
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), finished_(other.finished_) {
  // A moved-from string may keep its text. With the path left in place, the other object's
  // destructor would delete the file this one now owns.
  other.path_.clear();
  other.handle_ = -1;
  other.finished_ = false;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is dropped first, including its unplaced file on disk.
    abandon();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    finished_ = other.finished_;
    other.path_.clear();
    other.handle_ = -1;
    other.finished_ = false;
  }
  return *this;
}

NewFile::~NewFile() { abandon(); }

}  // namespace corvane::platform
