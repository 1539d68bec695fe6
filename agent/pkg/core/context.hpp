#pragma once
// Cancellation and deadlines for everything that blocks.
//
// The stop machinery is our own (a mutex and condition variables) rather than
// std::stop_source and std::stop_callback: mingw's libstdc++ builds the wait in
// std::stop_callback's destructor on an atomic wait that can miss its wake-up, so a
// callback torn down while another thread runs it could wait forever.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/pkg/core/error.hpp"

namespace corvane {

// The error of a context ended by `cancel`.
extern const Error ErrCanceled;          // "context canceled"
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// A condition variable for any lock, whose waits a Context can end (see Context::wait).
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void notify_one() noexcept {
    std::lock_guard g(*m_);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    std::lock_guard g(*m_);
    cv_.notify_all();
  }

  template <class Lock>
  std::cv_status wait_until(Lock& lock, Clock::time_point until) {
    return wait_or_stop(lock, until, nullptr) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Lock, class Pred>
  bool wait_until(Lock& lock, Clock::time_point until, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    return wait_until(lock, Clock::now() + std::chrono::ceil<Clock::duration>(d), pred);
  }
  template <class Lock>
  void wait(Lock& lock) {
    wait_or_stop(lock, Clock::time_point::max(), nullptr);
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }

 private:
  friend class Context;

  // Blocks until notified or `until`; false on time-out, or at once when *stopped is set
  // (read under our own mutex, which every notify takes, so no stop is missed).
  template <class Lock>
  bool wait_or_stop(Lock& lock, Clock::time_point until, bool (*stopped)(const void*), const void* arg = nullptr) {
    // Held by value: a waiter may still need the mutex after the last notify destroyed us.
    std::shared_ptr<std::mutex> m = m_;
    std::unique_lock mine(*m);
    if (stopped != nullptr && stopped(arg)) return false;
    lock.unlock();
    struct Relock {
      Lock& l;
      std::unique_lock<std::mutex>& mine;
      ~Relock() {
        mine.unlock();
        l.lock();
      }
    } relock{lock, mine};
    if (until == Clock::time_point::max()) {
      cv_.wait(mine);
      return true;
    }
    return cv_.wait_until(mine, until) == std::cv_status::no_timeout;
  }

  std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
  std::condition_variable cv_;
};

// A cheap handle: a stop flag plus an optional deadline. Copies share the same state.
// A context ends when it or any ancestor is cancelled, or when its deadline passes.
class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A registration made by `on_done`. Destroying it unregisters the function; if the
  // function is running on another thread just then, waits for it to return.
  class Hook {
   public:
    Hook() = default;
    ~Hook() { reset(); }
    Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    void reset();

   private:
    friend class Context;
    Hook(std::shared_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<State> s_;
    uint64_t id_ = 0;
  };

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

  // Runs `fn` once when the context is cancelled, or its end is noticed at its deadline; at
  // once, on this thread, if that has already happened. `fn` runs on the thread that ends
  // the context, without any of the context's locks held, and must not block for long.
  [[nodiscard]] Hook on_done(std::function<void()> fn) const;

  // Sleeps for `d` or until the context ends; returns the context's error when it ended.
  [[nodiscard]] Result<void> sleep(Clock::duration d) const;

  // Waits on `cv` until `pred()` holds, the context ends or `until` passes.
  // Returns pred()'s last value. `lock` must hold the mutex that guards pred's state.
  template <class Lock, class Pred>
  bool wait_until(Lock& lock, CondVar& cv, Clock::time_point until, Pred pred) const {
    auto limit = until;
    if (auto dl = deadline(); dl && *dl < limit) limit = *dl;
    Hook wake = on_done([&cv] { cv.notify_all(); });
    while (!pred()) {
      if (!cv.wait_or_stop(lock, limit, &Context::ended, s_.get())) {
        if (Clock::now() >= limit) (void)err();  // notes a passed deadline
        return pred();
      }
    }
    return true;
  }
  template <class Lock, class Pred>
  bool wait(Lock& lock, CondVar& cv, Pred pred) const {
    return wait_until(lock, cv, Clock::time_point::max(), pred);
  }

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static bool ended(const void* state);
  std::shared_ptr<State> s_;
};

}  // namespace corvane
