#include "agent/pkg/core/context.hpp"

#include <atomic>
#include <functional>

namespace corvane {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source{std::nostopstate};
  std::optional<Clock::time_point> deadline;
  // 0 running, 1 cancelled, 2 deadline: the first reason wins.
  std::atomic<int> reason{0};
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->source = std::stop_source();
  child->deadline = s_->deadline;
  if (s_->source.stop_possible()) {
    std::weak_ptr<State> weak = child;
    child->link.emplace(s_->source.get_token(), std::function<void()>([weak, parent = s_.get()] {
      if (auto c = weak.lock()) {
        int none = 0;
        c->reason.compare_exchange_strong(none, parent->reason.load() == 2 ? 2 : 1);
        c->source.request_stop();
      }
    }));
  }
  return Context(std::move(child));
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = with_cancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

void Context::cancel() const {
  if (!s_->source.stop_possible()) return;
  int none = 0;
  s_->reason.compare_exchange_strong(none, 1);
  s_->source.request_stop();
}

std::optional<Error> Context::err() const {
  switch (s_->reason.load()) {
    case 1:
      return ErrCanceled;
    case 2:
      return ErrDeadlineExceeded;
    default:
      break;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    // Stop the token too, so waits on it end and children learn why.
    int none = 0;
    s_->reason.compare_exchange_strong(none, 2);
    s_->source.request_stop();
    return s_->reason.load() == 1 ? ErrCanceled : ErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

Context::Clock::duration Context::remaining() const {
  if (!s_->deadline) return Clock::duration::max() / 2;
  return *s_->deadline - Clock::now();
}

std::stop_token Context::stop_token() const { return s_->source.get_token(); }

Result<void> Context::sleep(Clock::duration d) const {
  if (auto e = err()) return fail(*e);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  wait_until(lock, cv, Clock::now() + d, [] { return false; });
  if (auto e = err()) return fail(*e);
  return {};
}

}  // namespace corvane
