#include "agent/pkg/core/context.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace corvane {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  bool cancellable = false;  // false only for the background context
  std::optional<Clock::time_point> deadline;
  // 0 running, 1 cancelled, 2 deadline: the first reason wins.
  std::atomic<int> reason{0};

  std::mutex mu;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_id = 0;
  uint64_t running = 0;  // the hook being run by `stop`, or 0
  std::thread::id runner;
  std::condition_variable ran;
  Hook link;  // this context's hook on its parent; destroyed first

  // Sets the reason once and runs the hooks, each without the lock held.
  void stop(int why) {
    std::unique_lock l(mu);
    int none = 0;
    if (!reason.compare_exchange_strong(none, why)) return;
    while (!hooks.empty()) {
      auto it = hooks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runner = std::this_thread::get_id();
      hooks.erase(it);
      l.unlock();
      fn();
      fn = nullptr;  // whatever it holds goes before the lock is taken again
      l.lock();
      running = 0;
      ran.notify_all();
    }
  }

  uint64_t add(std::function<void()>& fn) {
    std::lock_guard g(mu);
    if (!cancellable || reason.load() != 0) return 0;
    hooks.emplace(++next_id, std::move(fn));
    return next_id;
  }

  void remove(uint64_t id) {
    std::unique_lock l(mu);
    if (hooks.erase(id) > 0) return;
    // Running on this thread means we are inside the hook itself: waiting would never end.
    if (running == id && runner != std::this_thread::get_id()) ran.wait(l, [&] { return running != id; });
  }
};

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Hook::reset() {
  if (s_ && id_ != 0) s_->remove(id_);
  s_.reset();
  id_ = 0;
}

Context Context::background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->cancellable = true;
  child->deadline = s_->deadline;
  std::weak_ptr<State> weak = child;
  child->link = Context(s_).on_done([weak, parent = s_.get()] {
    if (auto c = weak.lock()) c->stop(parent->reason.load() == 2 ? 2 : 1);
  });
  return Context(std::move(child));
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = with_cancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

void Context::cancel() const {
  if (s_->cancellable) s_->stop(1);
}

std::optional<Error> Context::err() const {
  int why = s_->reason.load();
  if (why == 0 && s_->deadline && Clock::now() >= *s_->deadline) {
    // Stop it too, so waits on it end and children learn why.
    s_->stop(2);
    why = s_->reason.load();
  }
  switch (why) {
    case 1:
      return ErrCanceled;
    case 2:
      return ErrDeadlineExceeded;
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

Context::Clock::duration Context::remaining() const {
  if (!s_->deadline) return Clock::duration::max() / 2;
  return *s_->deadline - Clock::now();
}

Context::Hook Context::on_done(std::function<void()> fn) const {
  uint64_t id = s_->add(fn);
  if (id != 0) return Hook(s_, id);
  // Already ended (fn is still ours), or the background context, which never ends.
  if (s_->reason.load() != 0 && fn) fn();
  return {};
}

bool Context::ended(const void* state) { return static_cast<const State*>(state)->reason.load() != 0; }

Result<void> Context::sleep(Clock::duration d) const {
  if (auto e = err()) return fail(*e);
  std::mutex mu;
  CondVar cv;
  std::unique_lock lock(mu);
  wait_until(lock, cv, Clock::now() + d, [] { return false; });
  if (auto e = err()) return fail(*e);
  return {};
}

}  // namespace corvane
