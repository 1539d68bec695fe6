#pragma once
// Which programs run on this machine right now.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/time.hpp"

namespace corvane::platform {

struct RunningProcess {
  int pid = 0;
  std::string name;  // the name it matched
};

// Processes of other programs whose file name is one of `names`, in the order of `names`.
// The calling process is never among them.
[[nodiscard]] std::vector<RunningProcess> running_programs(std::span<const std::string_view> names);

// The first of `names` that runs (the calling process left out), or empty text.
[[nodiscard]] std::string running_program(std::span<const std::string_view> names);

// A variable of another process's environment as it was started: nothing when the
// environment can't be read, empty text when the variable isn't set.
[[nodiscard]] std::optional<std::string> process_env(int pid, std::string_view name);

// What can be known of another process: its arguments, when it started and under which
// account. Fields stay empty where the system won't say (another account's process, or a
// system that doesn't offer it); nothing when the process is gone.
struct ProcessInfo {
  std::vector<std::string> args;
  std::optional<SysTime> started;
  std::string account;
};
[[nodiscard]] std::optional<ProcessInfo> process_info(int pid);
// The ids of `pid`'s child processes (not their children).
[[nodiscard]] std::vector<int> child_processes(int pid);
// The calling process's own id.
[[nodiscard]] int current_pid();

}  // namespace corvane::platform
