#pragma once
// Cancellation and deadlines for everything that blocks.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/pkg/core/error.hpp"

namespace corvane {

// The error of a context ended by `cancel`.
extern const Error ErrCanceled;          // "context canceled"
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A cheap handle: a stop token plus an optional deadline. Copies share the same state.
// A context ends when it or any ancestor is cancelled, or when its deadline passes.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child that can be cancelled on its own with `cancel`.
  [[nodiscard]] Context with_cancel() const;
  // A child that also ends after `timeout` (or at the parent's deadline if that is earlier).
  [[nodiscard]] Context with_timeout(Clock::duration timeout) const;
  [[nodiscard]] Context with_deadline(Clock::time_point deadline) const;

  // Ends this context and its children. Does nothing on the background context.
  void cancel() const;

  // Why the context ended, or nothing while it runs.
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] bool done() const { return err().has_value(); }
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (a very long time without one; zero or less once passed).
  [[nodiscard]] Clock::duration remaining() const;
  [[nodiscard]] std::stop_token stop_token() const;

  // Sleeps for `d` or until the context ends; returns the context's error when it ended.
  [[nodiscard]] Result<void> sleep(Clock::duration d) const;

  // Waits on `cv` until `pred()` holds, the context ends or `until` passes.
  // Returns pred()'s last value. `lock` must hold the mutex that guards pred's state.
  template <class Lock, class Pred>
  bool wait_until(Lock& lock, std::condition_variable_any& cv, Clock::time_point until, Pred pred) const {
    auto limit = until;
    if (auto dl = deadline(); dl && *dl < limit) limit = *dl;
    return cv.wait_until(lock, stop_token(), limit, pred);
  }
  template <class Lock, class Pred>
  bool wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return wait_until(lock, cv, Clock::time_point::max(), pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace corvane
