/*
 * Runs helper programs as child processes with their output in a file, and builds two simulators
 * on top of that. The end of a child is noticed in reap(), which records the exit status once;
 * wait(), stop() and wait_line() rely on it. Each simulator's constructor starts its program and
 * blocks in wait_line() until the program announces its address, which becomes url_, so a
 * constructed simulator is ready for use.
 */
#include "agent/pkg/testutil/sims.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace corvane::testutil {
namespace {

using namespace std::chrono_literals;

// The rest of the first line of `text` that starts with `marker`.
std::optional<std::string> line_after(const std::string& text, const std::string& marker) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(marker)) return line.substr(marker.size());
  }
  return std::nullopt;
}

}  // namespace

#ifndef _WIN32
Child::Child(const std::vector<std::string>& argv, const Env& env, std::string log) : log_(std::move(log)) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  if (log_.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    log_ = own_dir_->file("output");
  }
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["PYTHONDONTWRITEBYTECODE"] = "1";
  // Applied over the inherited environment: a value replaces the variable, while an entry without
  // one removes it.
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers refer to the strings' own buffers, so env_text must be complete before this loop;
  // growing it afterwards would leave them dangling. The same holds for argv_copy.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // O_TRUNC keeps wait_line() from finding a line of an earlier run in a reused log. O_CLOEXEC
  // closes this descriptor at exec, while the copies made by dup2 stay open.
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + log_);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // execve doesn't search PATH, so argv[0] has to be a path. If it fails, the child ends with
    // status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fd);
  pid_ = pid;
}

Child::~Child() { stop(); }

// waitpid reports a child's end only once, so the result is kept and a status_ of 0 or more means
// ended. Exit code 3 is stored as 3, and death by SIGKILL as 128 + 9 = 137.
bool Child::reap(bool block) {
  if (status_ >= 0) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

void Child::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent then.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

// Returns -1 on timeout, which can't be confused with a stored status, as those are never
// negative. The child is checked at least once, even with a limit of zero.
int Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

// Does nothing for a child that has already ended, so calling it before the destructor does is
// fine. SIGKILL can't be caught, so the blocking reap follows only when the child is sure to end.
void Child::stop() {
  if (pid_ <= 0 || reap(false)) return;
  kill(pid_, SIGTERM);
  if (wait(5s) < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

#endif

std::string Child::output() const { return read_text(log_); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, limit);
}

std::string Child::wait_line(const std::string& marker, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool ended = reap(false);
    // Read after reaping, so a line written just before the end is still seen.
    std::string out = output();
    if (auto rest = line_after(out, marker)) return *rest;
    if (ended) throw std::runtime_error("child exited before saying " + marker + ":\n" + out);
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("child did not say " + marker + " in time:\n" + out);
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace corvane::testutil

namespace corvane::testutil::sims {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> headoffice_argv(const std::vector<std::string>& flags) {
  // Port 0 lets the system pick a free port, so the real address is known only from the line the
  // simulator prints.
  std::vector<std::string> argv{python(), source_dir() + "/tools/headoffice-sim", "--port", "0", "--no-seed"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

Env engine_env(const std::string& data_dir, const EngineOptions& opts) {
  std::filesystem::create_directories(data_dir);
  // An empty webhook becomes an entry without a value, so a CORVANE_WEBHOOK_URL set in the
  // tester's own environment doesn't reach the engine.
  Env env{
      {"PYTHONPATH", source_dir() + "/tools/engine-sim"},
      {"CORVANE_DATA_DIR", unix_path(data_dir)},
      {"CORVANE_SIM_PORT", std::to_string(free_port())},
      {"CORVANE_SIM_VISIT_SECONDS", "off"},
      {"CORVANE_WEBHOOK_URL", opts.webhook.empty() ? std::nullopt : std::optional<std::string>(opts.webhook)},
  };
  // Comes last so that a test can override or remove any of the settings above.
  for (const auto& [k, v] : opts.env) env[k] = v;
  return env;
}

}  // namespace

std::string python() { return "/usr/bin/python3"; }

HeadOffice::HeadOffice(const std::vector<std::string>& flags)
    : child_(headoffice_argv(flags), {}, dir_.file("headoffice-sim.log")),
      http_(net::ClientOptions{.timeout = 10s}) {
  url_ = child_.wait_line("headoffice-sim listening on ");
}

const std::string& HeadOffice::token() {
  // Enrols on the first call and returns the stored token afterwards, so repeated calls don't
  // enrol again.
  if (token_.empty()) {
    token_ = call("POST", "/api/agent/enrol", {{"site_token", "DEMO-SHOP-1"}}).at("agent_token").get<std::string>();
  }
  return token_;
}

// Throws only when no response came back; unlike call(), it hands error statuses such as 404 to
// the test.
net::Response HeadOffice::raw(const std::string& method, const std::string& path, const std::string& body) {
  net::Request req{.method = method, .url = url_ + path, .body = body};
  auto r = http_.send(Context::background(), req, 16 << 20);
  if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().text());
  return *r;
}

json::Json HeadOffice::call(const std::string& method, const std::string& path, const json::Json& body) {
  net::Request req{.method = method, .url = url_ + path};
  if (!body.is_null()) {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
  }
  auto r = http_.send(Context::background(), req);
  if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().text());
  if (r->status >= 400) throw std::runtime_error(method + " " + path + ": " + r->status_line + ": " + r->body);
  // An empty body, as with status 204, gives a null value, since parsing an empty text would
  // throw.
  return r->body.empty() ? json::Json() : json::Json::parse(r->body);
}

std::vector<json::Json> HeadOffice::requests_to(const std::string& path) {
  std::vector<json::Json> out;
  auto all = call("GET", "/_sim/requests");
  // Accepts either a bare array or an object with the array under "requests"; an object without
  // that key counts as no requests.
  const json::Json& list = all.is_array() ? all : all.value("requests", json::Json::array());
  for (const auto& r : list) {
    if (r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

// Each initializer uses the one before it, so the class must declare own_dir_, data_dir_ and
// child_ in this order. That also stops the child before its temporary folder is removed.
Engine::Engine(const EngineOptions& opts)
    : own_dir_(opts.data_dir.empty() ? std::make_unique<TempDir>() : nullptr),
      data_dir_(own_dir_ ? own_dir_->path() : opts.data_dir),
      child_({python(), "-m", "corvane", "run"}, engine_env(data_dir_, opts), data_dir_ + "/engine-sim.log") {
  url_ = child_.wait_line("engine-sim listening on ");
}

}  // namespace corvane::testutil::sims
