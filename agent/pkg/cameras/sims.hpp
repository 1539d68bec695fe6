#pragma once
// Test-only: the engine and head-office simulators as child processes on free loopback ports.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras::sims {

using Env = std::map<std::string, std::optional<std::string>>;

// A background program with both output streams in one file; it dies with the test process
// and is stopped (SIGTERM, SIGKILL after 5 s) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        std::string log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The rest of the first output line starting with `marker`; throws when the program ends
  // or `limit` passes first.
  std::string wait_line(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string output() const;

 private:
  std::string log_;
  int pid_ = -1;
};

// tools/headoffice-sim without seed data, claimed once with the demo code.
class HeadOffice {
 public:
  HeadOffice();
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  // A JSON request; throws when it fails or answers 400 or more.
  json::Json call(const std::string& method, const std::string& path, const json::Json& body = nullptr);
  // The raw answer to a request of the inspection API.
  net::Response raw(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  testutil::TempDir dir_;
  Child child_;
  std::string url_;
  std::string token_;
  net::HttpClient http_;
};

// tools/engine-sim with its data below a fresh folder and no visits posted.
class EngineSim {
 public:
  explicit EngineSim(const Env& extra_env = {});
  const std::string& url() const { return url_; }
  std::string data_dir() const { return dir_.path(); }
  // The engine's credentials file.
  std::string creds_file() const { return dir_.path() + "/data/api_credentials.txt"; }

 private:
  testutil::TempDir dir_;
  Child child_;
  std::string url_;
};

}  // namespace corvane::cameras::sims
