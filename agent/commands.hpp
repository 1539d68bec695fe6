#pragma once
// The agent program's commands. Each takes the words after the command word.

#include <string>
#include <vector>

#include "agent/pkg/core/error.hpp"

namespace corvane::agent {

using Args = std::vector<std::string>;

[[nodiscard]] Result<void> cmdRun(const Args& args);
[[nodiscard]] Result<void> cmdClaim(const Args& args);
[[nodiscard]] Result<void> cmdStatus(const Args& args);
[[nodiscard]] Result<void> cmdPaths(const Args& args);
// Prints the report and gives the exit status: 0 when no check failed, 1 otherwise.
[[nodiscard]] int cmdDoctor(const Args& args);

// The whole program: parses the command line, runs the command, returns the exit status.
int agent_main(int argc, char** argv);

}  // namespace corvane::agent
