#pragma once
// Files named by outside input, held to the folder they may be in.

#include <cstdint>
#include <string>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// A regular file beneath a trusted folder, opened without following any link on the way, so
// a path from outside can't reach past the folder however its links are laid.
class ConfinedFile {
 public:
  ConfinedFile() = default;
  ConfinedFile(ConfinedFile&& other) noexcept;
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;
  ~ConfinedFile();

  [[nodiscard]] std::int64_t size() const { return size_; }
  // At most `limit` bytes from the start of the file.
  [[nodiscard]] Result<std::string> read(std::size_t limit) const;
  // Removes the directory entry that was opened, unless another file has taken its name since.
  [[nodiscard]] Result<void> remove() const;

 private:
  friend Result<ConfinedFile> open_confined(const std::string& root, const std::string& path, bool* missing);
  int fd_ = -1;
  int dir_ = -1;
  std::string name_;
  std::string path_;
  std::int64_t size_ = 0;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// Opens `path` for reading when it is an absolute path beneath `root` (lexically, after "." and
// ".." are resolved), no element below `root` is a symbolic link, and it names a regular file.
// `missing` is set when the file (or a folder on its way) does not exist.
[[nodiscard]] Result<ConfinedFile> open_confined(const std::string& root, const std::string& path,
                                                 bool* missing = nullptr);

// `bytes` bytes from the system's cryptographic random source, as lower-case hexadecimal.
[[nodiscard]] Result<std::string> random_hex(std::size_t bytes);

}  // namespace corvane::platform
