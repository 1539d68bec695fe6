#pragma once
// Programs run to their end, one after the other: attached to this program's console, or
// with their output captured. Nothing here confines them; see process.hpp for that.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/platform/process.hpp"

namespace corvane::platform {

namespace names {
// The system's Python launcher, or empty where there is none (Windows: "py").
#ifdef _WIN32
inline constexpr std::string_view kPythonLauncher = "py";
#else
inline constexpr std::string_view kPythonLauncher = "";
#endif
}  // namespace names

// Whether this program's standard input is a terminal (a console on Windows), so a person
// may be there to answer.
[[nodiscard]] bool stdin_is_terminal();

// This program's environment, name=value each.
[[nodiscard]] std::vector<std::string> environment();

// `base` (name=value each) with every variable of `set` in place of the one of that name, or added.
// Names compare as the system compares them: on Windows "Path" and "PATH" are one variable.
[[nodiscard]] std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& set);

// The first executable file of that name in PATH; a name with a separator is taken as a
// path. Nothing when none is found.
[[nodiscard]] std::optional<std::string> look_path(std::string_view name);

// Runs `spec` with this program's standard output and error, so the user sees what it writes
// as it writes it; its standard input is empty. Returns how it ended, or why it could not start.
[[nodiscard]] Result<ExitStatus> run_attached(const ProcessSpec& spec);

struct Captured {
  ExitStatus status;
  std::string out;  // standard output, at most the limit given
  std::string err;  // standard error, at most the limit given
};

// Runs `spec` with both output streams captured (each up to `max_out` bytes; the rest is read
// and dropped). A program still running after `limit` is killed and the run fails.
[[nodiscard]] Result<Captured> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                            size_t max_out = 64 * 1024);

}  // namespace corvane::platform
