#pragma once
// Test-only: background programs, and the simulators of tools/ as such programs on free
// loopback ports.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#ifdef _WIN32
#include "agent/pkg/testutil/wine.hpp"
#endif

namespace corvane::testutil {

// Variables set on top of the test's own environment; nullopt unsets one.
using Env = std::map<std::string, std::optional<std::string>>;

// A program running in the background with both output streams in one file (`log`, or one
// of its own when empty). It dies with the test process, and is stopped (SIGTERM, then
// SIGKILL after 5 s) when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const Env& env = {}, std::string log = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // The exit status (or 128 + signal), or -1 when it hasn't ended within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void stop();

  // Everything it wrote so far.
  std::string output() const;
  // Waits until its output holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits for an output line that starts with `marker` and returns the rest of it; throws
  // std::runtime_error (with the output) when the program ends or `limit` passes first.
  std::string wait_line(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  // Collects the exit status once the program has ended; true when it has.
  bool reap(bool block);

  std::unique_ptr<TempDir> own_dir_;
  std::string log_;
  int pid_ = -1;
  int status_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // a Windows program's handle; a Linux one reports through the file
  void* job_ = nullptr;      // ends a Windows program with the test
  std::string status_file_;
#endif
};

}  // namespace corvane::testutil

namespace corvane::testutil::sims {

// The interpreter the simulators run on.
std::string python();

// tools/headoffice-sim without seed data, with its switches (such as "--no-upload-url").
class HeadOffice {
 public:
  explicit HeadOffice(const std::vector<std::string>& flags = {});
  const std::string& url() const { return url_; }

  // The agent token of a claim with the reusable demo code, made on first use.
  const std::string& token();
  // A JSON request; throws when it fails or answers 400 or more.
  json::Json call(const std::string& method, const std::string& path, const json::Json& body = nullptr);
  // The answer to a request as it came, whatever its status; throws only when it fails.
  net::Response raw(const std::string& method, const std::string& path, const std::string& body = "");
  // What /_sim/requests logged for `path`.
  std::vector<json::Json> requests_to(const std::string& path);

 private:
  TempDir dir_;
  Child child_;
  std::string url_;
  std::string token_;
  net::HttpClient http_;
};

struct EngineOptions {
  std::string data_dir;  // empty: a fresh folder of its own
  std::string webhook;   // where visits are posted; empty: nowhere
  Env env;               // simulator switches; visits are off unless asked for
};

// tools/engine-sim serving on a free port; its output goes to engine-sim.log in the data folder.
class Engine {
 public:
  explicit Engine(const EngineOptions& opts = {});
  const std::string& url() const { return url_; }
  const std::string& data_dir() const { return data_dir_; }
  // The engine's credentials file.
  std::string creds_file() const { return data_dir_ + "/data/api_credentials.txt"; }
  Child& child() { return child_; }

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string data_dir_;
  Child child_;
  std::string url_;
};

}  // namespace corvane::testutil::sims
