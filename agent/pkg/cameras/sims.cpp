/*
 * Starts the simulators for tests and talks to them. Child forks a program with a merged
 * environment and sends its output to a log file; wait_line polls that file for the line that
 * tells the address. HeadOffice and EngineSim build on this: their constructors return once that
 * line has appeared, and HeadOffice also enrols to get its token. The log's folder is made before
 * the child and removed after it has stopped, because of the order of the members.
 */
#include "agent/pkg/cameras/sims.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::cameras::sims {
namespace {

using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";

}  // namespace

// Starts from this process's environment and lays env over it: a value replaces the variable,
// nullopt removes it. Throws if the log can't be created or the fork fails; a program that can't
// be executed shows up later, in wait_line.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
             std::string log)
    : log_(std::move(log)) {
  // Everything is built before fork: the child only makes async-signal-safe calls.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["PYTHONDONTWRITEBYTECODE"] = "1";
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
  // Pointers are taken only once env_text is complete; a later push_back could move the strings
  // and leave them dangling. execve needs both arrays to end in a null pointer.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // The child's copy of this descriptor closes at exec, while the duplicates made by dup2 don't
  // inherit the close-on-exec flag and stay open as its output.
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + log_);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, not just the process, so a Child
    // must be created on a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // id reveals that.
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  close(fd);
  pid_ = pid;
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 5s;
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      // Waits without a limit, since SIGKILL can't be ignored, and collects the child so that no
      // zombie is left.
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string Child::output() const { return testutil::read_text(log_); }

// Reads the whole log again every 20 ms, so a line printed before the call is found as well.
std::string Child::wait_line(const std::string& marker, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream lines(output());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(marker)) return line.substr(marker.size());
    }
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been collected and its pid may be reused, so the destructor must not signal
      // it.
      pid_ = -1;
      throw std::runtime_error("child exited before saying " + marker + ":\n" + output());
    }
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("child did not say " + marker + " in time:\n" + output());
    }
    std::this_thread::sleep_for(20ms);
  }
}

HeadOffice::HeadOffice()
    : child_({kPython, testutil::source_dir() + "/tools/headoffice-sim", "--port", "0", "--no-seed"}, {},
             dir_.file("headoffice-sim.log")),
      http_(net::ClientOptions{.timeout = 10s}) {
  url_ = child_.wait_line("headoffice-sim listening on ");
  // Needs url_, which call puts in front of the path.
  token_ = call("POST", "/api/agent/enrol", {{"site_token", "DEMO-SHOP-1"}}).at("agent_token").get<std::string>();
}

// Unlike call, hands back answers of 400 and above, so a test can look at the status itself; it
// throws only when no answer came.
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
  // An answer without a body becomes a null value, as there is nothing to parse.
  return r->body.empty() ? json::Json() : json::Json::parse(r->body);
}

EngineSim::EngineSim(const Env& extra_env)
    : child_({kPython, "-m", "corvane", "run"},
             [&] {
               std::map<std::string, std::optional<std::string>> env{
                   {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"},
                   {"CORVANE_DATA_DIR", dir_.path()},
                   {"CORVANE_SIM_PORT", std::to_string(testutil::free_port())},
                   {"CORVANE_SIM_VISIT_SECONDS", "off"},
                   {"CORVANE_WEBHOOK_URL", std::nullopt},
               };
               // Applied last, so a test can override a default above or, with nullopt, unset it.
               for (const auto& [k, v] : extra_env) env[k] = v;
               return env;
             }(),
             dir_.file("engine-sim.log")) {
  url_ = child_.wait_line("engine-sim listening on ");
}

}  // namespace corvane::cameras::sims
