#pragma once
// File operations with the house rules: owner-only modes and atomic replacement.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// Creates `dir` and missing parents with `mode`; an existing folder is fine. By default a folder
// is owner-only, or open to the group (keeping new files in it) inside a folder shared through
// its group (one with the setgid bit, as the shared state is).
// The error is the system's own text for the first folder that can't be made.
[[nodiscard]] Result<void> make_dirs(const std::string& dir);
[[nodiscard]] Result<void> make_dirs(const std::string& dir, unsigned mode);

// Writes `data` to a new temporary file named `tmp` plus a random suffix (created exclusively,
// never through a link; owner-only, or group read/write in a folder shared through its group),
// fsyncs it, renames it over `path` and
// fsyncs the folder, so a crash leaves either the old or the new file, never a torn one, and
// two writers never share a temporary file. On failure the temporary file is removed. A `mode`
// other than 0 is used instead.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, const std::string& tmp, std::string_view data,
                                             unsigned mode = 0);

// Opens `path` for appending, creating it with the mode write_file_atomic would give; a link at
// `path` or at its folder is refused rather than followed. The descriptor is the caller's to close.
[[nodiscard]] Result<int> open_append(const std::string& path);

// A program started without standard output and error (from the Start menu, or as a service)
// would lose what it logs: there both go to the end of `path`, which is kept once as ".1" when it
// has grown large. Where they exist (a console, a pipe, a terminal) nothing changes.
void output_to_file_when_detached(const std::string& path);

// The whole file. `missing` is set (and the result is an error) when it does not exist.
[[nodiscard]] Result<std::string> read_file(const std::string& path, bool* missing = nullptr);

// A file read whole only when it is a plain file of at most `max_bytes`: a link, folder or
// pipe is reported rather than followed or waited on, and nothing larger is read.
struct RegularFile {
  enum class Status { ok, missing, not_regular, too_large };
  Status status = Status::ok;
  std::string data;         // when ok
  std::uintmax_t size = 0;  // when ok or too_large
};
// Other failures (no permission, a disk error) are errors.
[[nodiscard]] Result<RegularFile> read_regular_file(const std::string& path, std::uintmax_t max_bytes);

// As write_file_atomic, for `relative` (folders separated by "/") below `root`, reached without
// following any link below `root`, so a name another account swapped for a link can't send the
// file elsewhere. Missing folders are made with `dir_mode`.
[[nodiscard]] Result<void> write_file_below(const std::string& root, std::string_view relative, std::string_view data,
                                            unsigned mode, unsigned dir_mode);
// Opens the plain file `relative` below `root` with `flags` (O_CREAT makes it with `mode`), for
// every file in a folder another account may write: no link is followed on the way or at the
// end, so nothing is opened or created through one, and a pipe or device planted at the name
// is refused rather than waited on. The descriptor is the caller's to close.
[[nodiscard]] Result<int> open_below(const std::string& root, std::string_view relative, int flags, unsigned mode);

// Removes `relative` below `root`, reached the same way. True when a file was removed.
[[nodiscard]] Result<bool> remove_file_below(const std::string& root, std::string_view relative);

// A folder only this account can use, for the files of this session's programs: "corvane" in
// the session's runtime folder when that is private to this account, else a new folder of an
// unpredictable name in the temporary folder. Made once per process.
[[nodiscard]] Result<std::string> private_runtime_dir();

// Moves `from` over `to`, replacing a file already there, durably. Two names in one folder are
// moved through that folder opened without following a link in its place.
[[nodiscard]] Result<void> replace_file(const std::string& from, const std::string& to);

// fsync of a folder, so renames and removals inside it are durable.
[[nodiscard]] Result<void> sync_dir(const std::string& dir);

// A folder held open for syncing it again and again, one call each time (on Windows, where
// a move is written through by itself, syncing does nothing).
class SyncedFolder {
 public:
  [[nodiscard]] static Result<SyncedFolder> Open(const std::string& dir);
  [[nodiscard]] Result<void> Sync() const;

  SyncedFolder(SyncedFolder&& other) noexcept;
  SyncedFolder& operator=(SyncedFolder&& other) noexcept;
  SyncedFolder(const SyncedFolder&) = delete;
  SyncedFolder& operator=(const SyncedFolder&) = delete;
  ~SyncedFolder();

 private:
  SyncedFolder(std::string dir, std::intptr_t handle) : dir_(std::move(dir)), handle_(handle) {}
  std::string dir_;
  std::intptr_t handle_ = -1;
};

// The mode a new file in `dir` gets: owner-only, or group read/write in a folder shared
// through its group; 0 on Windows, which keeps no mode bits.
[[nodiscard]] unsigned new_file_mode(const std::string& dir);

// A new file written in two steps, so that creating it and the slow part (writing and syncing)
// can happen at different moments, and then put in place under its name. Either named from
// the start, as write_file_atomic creates its temporary file (`prefix` plus a random suffix,
// exclusively, never through a link; on Windows `prefix` itself), or nameless until Place,
// so that nothing in the folder changes before then. Dropped unfinished, it is removed.
class NewFile {
 public:
  // A `mode` other than 0 is used instead of the folder's, which saves looking at the folder.
  [[nodiscard]] static Result<NewFile> Create(const std::string& prefix, unsigned mode = 0);
  // A nameless file in `dir`; an error where the system or the file system has none (Windows,
  // some file systems), and Create serves instead.
  [[nodiscard]] static Result<NewFile> CreateNameless(const std::string& dir, unsigned mode = 0);
  // Writes `data` and syncs it to the disk; on failure the file is removed.
  [[nodiscard]] Result<void> Finish(std::string_view data);
  // Gives the finished file the name `path` in its own folder, replacing a file of that name,
  // and closes it. The folder is not synced, so that several files can share one sync_dir (on
  // Windows each move is written through by itself). On failure the file is removed.
  [[nodiscard]] Result<void> Place(const std::string& path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

 private:
  NewFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void abandon();
  std::string path_;            // the name it was created under; empty while nameless
  std::intptr_t handle_ = -1;  // the system's descriptor or handle; -1 once closed
  bool finished_ = false;      // written and synced
};

}  // namespace corvane::platform
