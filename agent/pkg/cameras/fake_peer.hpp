#pragma once
// Test-only: an in-process HTTP peer that records every request and answers through a
// handler the test sets.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/net/loopback_server.hpp"

namespace corvane::cameras::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent, escapes kept
  std::string body;
  std::string auth;  // the Authorization header
  std::string content_type;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakePeer {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  FakePeer() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.target, req.body, req.get_header_value("Authorization"),
             req.get_header_value("Content-Type")};
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        h = handler_;
      }
      Answer a = h ? h(s) : Answer{};
      res.status = a.status;
      res.set_content(a.body, a.content_type);
    };
    server_.http().Get(".*", serve);
    server_.http().Post(".*", serve);
    server_.http().Put(".*", serve);
    server_.http().Patch(".*", serve);
    server_.http().Delete(".*", serve);
    EXPECT_TRUE(server_.start());
    // A stop before the listener runs would go unnoticed by the server, so wait for it.
    while (!server_.http().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePeer() { server_.stop(std::chrono::milliseconds(200)); }

  std::string url() const { return server_.url(); }
  void answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::LoopbackServer server_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

}  // namespace corvane::cameras::testing
