#pragma once
// A loopback-only HTTP server over cpp-httplib.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::net {

class LoopbackServer {
 public:
  struct Options {
    size_t threads = 64;  // long streaming answers each hold one
    std::chrono::seconds read_timeout{10};
    std::chrono::seconds keep_alive{2};
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before `start`.
  httplib::Server& http() { return server_; }

  // Binds 127.0.0.1 on `port` (0: any free one) and serves on background threads.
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
};

}  // namespace corvane::net
