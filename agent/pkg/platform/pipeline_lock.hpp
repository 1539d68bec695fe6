#pragma once
// The lock that makes one process per state root the one that runs the engine, the webhook
// and the pump. It belongs to an open file, so the system releases it when the holder dies,
// however it dies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

class PipelineLock {
 public:
  // Takes the lock on `path` (created when missing, never through a link) when nobody holds
  // it; nothing when another holder has it.
  [[nodiscard]] static Result<std::optional<PipelineLock>> TryTake(const std::string& path);
  // True when some holder has the lock now; taking nothing. A missing file is no holder.
  [[nodiscard]] static Result<bool> Held(const std::string& path);

  PipelineLock(PipelineLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  PipelineLock& operator=(PipelineLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  PipelineLock(const PipelineLock&) = delete;
  PipelineLock& operator=(const PipelineLock&) = delete;
  ~PipelineLock() { Release(); }

  // Gives the lock up before the object goes.
  void Release();

 private:
  explicit PipelineLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// A small note another program left at `path` for this one, read and removed, when it is a
// plain file (no link) of at most `max_bytes` written by this same account; a note of
// another account is removed unread. Nothing when there is none.
[[nodiscard]] std::optional<std::string> take_note_of_same_account(const std::string& path, std::size_t max_bytes);

// True when the service manager started this program as a service.
[[nodiscard]] bool run_as_service();

// The account this program runs under, by name.
[[nodiscard]] std::string current_account();

}  // namespace corvane::platform
