#pragma once
// Only one copy of the program runs per user and session: the first listens on an abstract
// Unix socket (no file another account could take or plant); a later copy asks it to show its
// window and ends. Each side checks the other's user, so another account can neither answer
// for the first copy nor make it act.

#include <functional>
#include <string>
#include <thread>

#include "agent/pkg/core/error.hpp"

namespace corvane::desktop::shell {

inline constexpr std::string_view kInstanceID = "com.corvane.desktop";

class SingleInstance {
 public:
  enum class Role { first, second };
  // Becomes the first copy, or tells the first copy to show itself. `on_notice` runs on a
  // thread of its own each time a later copy of the same user knocks.
  [[nodiscard]] static Result<Role> acquire(std::function<void()> on_notice, SingleInstance& out);
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The rendezvous names tried in order, for this user and session; a name another account
  // holds is passed over.
  [[nodiscard]] static std::string name(int index);

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::jthread accept_;
};

}  // namespace corvane::desktop::shell
