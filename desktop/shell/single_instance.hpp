#pragma once
// Only one copy of the program runs per user and session: the first holds a lock and listens on
// a Unix socket, both in a folder only this user can enter (the session's runtime folder, else
// one in the home folder); a later copy asks it to show its window and ends. Each side checks
// the other's user. Only without such a folder are abstract names used, and when other
// accounts hold them all the program starts anyway, without the rendezvous. On Windows the
// lock is a mutex named after the user's SID in the session's namespace, and the knock a
// message to a message-only window of the first copy.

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

  // The abstract names tried in order without a private folder, for this user and session; a
  // name another account holds is passed over.
  [[nodiscard]] static std::string name(int index);

 private:
#ifdef _WIN32
  // A named mutex of this user in this session, and a message-only window a later copy knocks on.
  void* mutex_ = nullptr;
  void* window_ = nullptr;
  std::function<void()> on_notice_;
  std::jthread loop_;
#else
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::jthread accept_;
#endif
};

}  // namespace corvane::desktop::shell
