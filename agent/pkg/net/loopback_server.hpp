#pragma once
// A loopback-only HTTP server over cpp-httplib.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include <httplib.h>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::net {

class LoopbackServer {
 public:
  struct Options {
    // The most requests served at once (a kept-alive connection or a long streaming answer holds
    // one). Threads are started as requests need them, so a quiet server costs few.
    size_t threads = 64;
    std::chrono::seconds read_timeout{10};
    std::chrono::seconds keep_alive{2};
    size_t keep_alive_requests = 100;  // requests on one connection before it is closed
    // Called when the server stops serving without `stop` having been asked.
    std::function<void(const Error&)> on_failure;
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before `start`.
  httplib::Server& http() { return server_; }

  // Binds 127.0.0.1 on `port` (0: any free one) without serving yet, so handlers can learn
  // the address before the first request.
  [[nodiscard]] Result<void> bind(int port = 0);
  // Binds (unless `bind` did) and serves on background threads.
  [[nodiscard]] Result<void> start(int port = 0);
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const;  // 127.0.0.1:port
  [[nodiscard]] std::string url() const;      // http://127.0.0.1:port

  // Ends when `stop` runs out of patience; long-running handlers (streams) watch it.
  [[nodiscard]] Context context() const { return ctx_; }

  // Stops accepting, lets requests in progress finish for up to `grace`, then ends `context`
  // so streams give up, and waits for the workers. Safe to call more than once.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Options options_;
  httplib::Server server_;
  Context ctx_;
  int port_ = 0;
  std::jthread listener_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> stopping_{false};
};

// A task queue that starts a thread only when every thread it has is busy, up to `max`.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max);
  ~GrowingPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;
  [[nodiscard]] size_t threads() const;

 private:
  void work();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace corvane::net
