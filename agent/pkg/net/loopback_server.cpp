#include "agent/pkg/net/loopback_server.hpp"

#include <fmt/format.h>

namespace corvane::net {

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : options_(options), ctx_(Context::background().with_cancel()) {
  size_t n = options_.threads;
  server_.new_task_queue = [n] { return new httplib::ThreadPool(n); };
  server_.set_read_timeout(options_.read_timeout.count(), 0);
  server_.set_keep_alive_timeout(options_.keep_alive.count());
}

LoopbackServer::~LoopbackServer() { stop(std::chrono::seconds(1)); }

Result<void> LoopbackServer::start(int port) {
  if (listener_.joinable()) return failf("server already started");
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    return failf("listen on 127.0.0.1:{}: cannot bind", port);
  }
  listener_ = std::jthread([this] {
    server_.listen_after_bind();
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
  server_.stop();
  {
    std::unique_lock lock(mu_);
    done_cv_.wait_for(lock, grace, [this] { return done_; });
  }
  ctx_.cancel();
  listener_.join();
}

}  // namespace corvane::net
