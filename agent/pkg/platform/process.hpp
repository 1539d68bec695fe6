#pragma once
// A child program confined with everything it starts, so stopping it (or its ending by
// itself) leaves nothing of it running. Its standard output and standard error arrive
// together through one pipe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// A prepared, not yet started program.
struct ProcessSpec {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // after the program's own name
  std::string dir;                // working folder; empty: the caller's
  std::vector<std::string> env;   // the child's whole environment, name=value each
  // Another account to run as (its user and its group, and no other groups); only a program
  // with the administrator's rights can ask for that. Ignored where the system has no such ids.
  struct Account {
    unsigned uid = 0;
    unsigned gid = 0;
  };
  std::optional<Account> run_as;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0

  [[nodiscard]] bool success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed".
  [[nodiscard]] std::string text() const;
};

class ConfinedProcess {
 public:
  struct Impl;
  explicit ConfinedProcess(std::unique_ptr<Impl> impl);
  // Ends whatever is left of the run, as `release` does.
  ~ConfinedProcess();
  ConfinedProcess(const ConfinedProcess&) = delete;
  ConfinedProcess& operator=(const ConfinedProcess&) = delete;

  [[nodiscard]] int pid() const;

  // Why confinement failed, or nothing. The process runs either way; after a failure
  // `kill` ends only the process itself and `release` does nothing.
  [[nodiscard]] std::optional<Error> confine_error() const;

  // The next piece of output; 0 at its end. May run on its own thread beside `wait`,
  // `kill`, `close_output` and `release`.
  [[nodiscard]] Result<size_t> read_output(std::span<char> buf);

  // Ends `read_output` once it has taken what is already in the pipe, even while other
  // processes still hold the pipe open.
  void close_output();

  // Waits until the process has exited. When `ctx` ends first, stops it with `kill(grace)`.
  // An error means the process could not be waited for.
  [[nodiscard]] Result<ExitStatus> wait(const Context& ctx, std::chrono::milliseconds grace);

  // Asks the process and everything it started to end, and ends them for good once the
  // process has exited or `grace` has passed. Returns when the process has gone.
  void kill(std::chrono::milliseconds grace);

  // Ends whatever the run left behind. Safe to call more than once.
  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `spec` confined. The failure text names the program and the system's reason.
// Start it from a thread that outlives it: the child is ended when that thread ends, so an
// engine can never outlast the one that watches it. Call `wait`, `kill` and `release` from
// that same thread.
[[nodiscard]] Result<std::unique_ptr<ConfinedProcess>> start_confined(const ProcessSpec& spec);

}  // namespace corvane::platform
