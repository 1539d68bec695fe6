#pragma once
// Only one copy of the program runs: the first holds a lock and listens on a Unix socket in
// the user's runtime folder; a later copy asks it to show its window and ends.

#include <functional>
#include <string>
#include <thread>

#include "agent/pkg/core/error.hpp"

namespace corvane::desktop::shell {

inline constexpr std::string_view kInstanceID = "com.corvane.desktop";

class SingleInstance {
 public:
  enum class Role { first, second };
  // Takes the lock, or tells the copy holding it to show itself. `on_notice` runs on a thread
  // of its own each time a later copy knocks.
  [[nodiscard]] static Result<Role> acquire(std::function<void()> on_notice, SingleInstance& out);
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The owner-only folder the lock and socket live in.
  [[nodiscard]] static Result<std::string> folder();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  std::jthread accept_;
};

}  // namespace corvane::desktop::shell
