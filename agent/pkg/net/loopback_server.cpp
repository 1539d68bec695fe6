#include "agent/pkg/net/loopback_server.hpp"

#include <fmt/format.h>

namespace corvane::net {

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : options_(options), ctx_(Context::background().with_cancel()) {
  size_t n = options_.threads;
  server_.new_task_queue = [n] { return new GrowingPool(n); };
  server_.set_read_timeout(options_.read_timeout.count(), 0);
  server_.set_keep_alive_timeout(options_.keep_alive.count());
  server_.set_keep_alive_max_count(options_.keep_alive_requests);
}

LoopbackServer::~LoopbackServer() { stop(std::chrono::seconds(1)); }

Result<void> LoopbackServer::bind(int port) {
  if (port_ > 0) return failf("server already bound");
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    // Zero means unbound, so a later bind can try again after this failure.
    port_ = 0;
    return failf("listen on 127.0.0.1:{}: cannot bind", port);
  }
  return {};
}

Result<void> LoopbackServer::start(int port) {
  if (listener_.joinable()) return failf("server already started");
  if (port_ <= 0) {
    if (auto r = bind(port); !r) return r;
  }
  listener_ = std::jthread([this] {
    server_.listen_after_bind();
    if (!stopping_ && options_.on_failure) options_.on_failure(Error("the accept loop ended"));
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  });
  // A stop before the accept loop runs would be lost, so return only once it does.
  std::unique_lock lock(mu_);
  while (!server_.is_running() && !done_) done_cv_.wait_for(lock, std::chrono::milliseconds(1));
  return {};
}

std::string LoopbackServer::address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string LoopbackServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void LoopbackServer::stop(std::chrono::milliseconds grace) {
  if (!listener_.joinable()) {
    ctx_.cancel();
    return;
  }
  // Set before the accept loop is told to end, or the listener thread would report this stop
  // through on_failure.
  stopping_ = true;
  server_.stop();
  {
    std::unique_lock lock(mu_);
    done_cv_.wait_for(lock, grace, [this] { return done_; });
  }
  // Handlers still running after the grace see their context end here. The join has no time limit,
  // so a handler that ignores the context holds up stop.
  ctx_.cancel();
  listener_.join();
}

GrowingPool::GrowingPool(size_t max) : max_(max == 0 ? 1 : max) {}

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  // jobs_ already holds the new job: with one idle thread, a single queued job wakes it (1 < 1 is
  // false), while a second one queued before it wakes starts another thread (1 < 2).
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void GrowingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    // Workers need mu_ to finish, so they are joined after it is released. A second call, as from
    // the destructor, finds an empty list.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t GrowingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void GrowingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
    idle_--;
    // Queued work is finished before a shutdown takes effect, as the library's own pool does.
    if (jobs_.empty()) return;
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace corvane::net
