#pragma once
// File operations with the house rules: owner-only modes and atomic replacement.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// Creates `dir` and missing parents with `mode`; an existing folder is fine.
// The error is the system's own text for the first folder that can't be made.
[[nodiscard]] Result<void> make_dirs(const std::string& dir, unsigned mode = 0700);

// Writes `data` to `tmp` (created 0600, truncated), fsyncs it, renames it over `path` and
// fsyncs the folder, so a crash leaves either the old or the new file, never a torn one.
// On failure the temporary file is removed.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, const std::string& tmp, std::string_view data);

// The whole file. `missing` is set (and the result is an error) when it does not exist.
[[nodiscard]] Result<std::string> read_file(const std::string& path, bool* missing = nullptr);

// Moves `from` over `to`, replacing a file already there, durably.
[[nodiscard]] Result<void> replace_file(const std::string& from, const std::string& to);

// fsync of a folder, so renames and removals inside it are durable.
[[nodiscard]] Result<void> sync_dir(const std::string& dir);

// A new file written in two steps, so that creating it and the slow part (writing and syncing)
// can happen at different moments: created owner-only (an existing file of that name is
// truncated), then written whole, synced and closed by Finish. Dropped unfinished, it is removed.
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> Create(const std::string& path);
  // Writes `data`, syncs it to the disk and closes the file; on failure the file is removed.
  [[nodiscard]] Result<void> Finish(std::string_view data);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

 private:
  NewFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void abandon();
  std::string path_;
  std::intptr_t handle_ = -1;  // the system's descriptor or handle; -1 once closed
};

// Moves `from` over `to` without syncing the folder, so that several moves can share one
// sync_dir (on Windows each move is written through by itself).
[[nodiscard]] Result<void> rename_file(const std::string& from, const std::string& to);

}  // namespace corvane::platform
