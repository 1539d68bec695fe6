#pragma once
// Test-only: the simulators of tools/ as child processes on free loopback ports.
// (A candidate for testutil: nothing here is particular to the bridge.)

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::bridge::sims {

// A program running in the background with both output streams in one file. It dies with
// the test process, and is stopped (SIGTERM, then SIGKILL after 5 s) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        std::string log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for an output line that starts with `marker` and returns the rest of it; throws
  // std::runtime_error (with the output) when the program exits or `limit` passes first.
  std::string wait_line(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string output() const;
  void stop();

 private:
  std::string log_;
  int pid_ = -1;
};

// tools/headoffice-sim on a free port, with its switches (such as "--no-upload-url").
class HeadOffice {
 public:
  explicit HeadOffice(const std::vector<std::string>& flags = {});
  const std::string& url() const { return url_; }

  // Claims with the reusable demo code; returns the agent token.
  std::string agent_token();
  // A JSON request to the simulator; throws when it fails or answers 400 or more.
  json::Json call(const std::string& method, const std::string& path, const json::Json& body = nullptr);
  // What /_sim/requests logged for `path`.
  std::vector<json::Json> requests_to(const std::string& path);

 private:
  testutil::TempDir dir_;
  Child child_;
  std::string url_;
  net::HttpClient http_;
};

// tools/engine-sim serving on a free port, writing below `data_dir` and posting visits to
// `webhook` (when not empty).
class Engine {
 public:
  Engine(const std::string& data_dir, const std::string& webhook,
         const std::map<std::string, std::optional<std::string>>& extra_env = {});
  const std::string& url() const { return url_; }
  Child& child() { return child_; }

 private:
  Child child_;
  std::string url_;
};

// The interpreter the simulators run on.
std::string python();

}  // namespace corvane::bridge::sims
