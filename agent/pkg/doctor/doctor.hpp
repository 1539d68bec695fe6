#pragma once
// Every question support asks about a shop's PC, answered in one go: the settings, the agent,
// the engine and its cameras, the queue and the disk, the broker and head office. It only
// looks: no file is written, nothing is queued or published, and a running agent's broker
// session is left alone.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/time.hpp"

namespace corvane::doctor {

enum class Verdict { Ok, Warning, Failed, Skipped };

// "ok", "warning", "failed", "skipped".
[[nodiscard]] std::string_view to_string(Verdict v);

struct Check {
  std::string Name;
  doctor::Verdict Verdict = Verdict::Skipped;
  std::string Found;   // what was found, or why the check was skipped
  std::string Advice;  // for anything not ok and not skipped: what shop staff can do
};

struct Report {
  SysTime At;
  std::vector<Check> Checks;  // always the same checks, in the same order

  // True when a check failed.
  [[nodiscard]] bool Failed() const;
  // The same checks with the failed ones first, then warnings, then the rest.
  [[nodiscard]] std::vector<Check> Worst() const;
  // One line per check, with the advice on the line below anything not ok.
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] json::Ordered JSON() const;
};

struct Options {
  std::string ConfigPath;
  std::string StateRoot;
  std::string InstallRoot;
  std::string SpoolDir;
  std::string EngineLog;
  std::string EngineCredentials;
  // The limit of each step that waits on the network; the checks run side by side, so the
  // whole run takes about two of them at most.
  std::chrono::milliseconds StepLimit{4000};
  // Set by the desktop, whose own process runs the pipeline: the agent check counts it.
  bool HostsPipeline = false;
};

// This PC's own places.
[[nodiscard]] Options DefaultOptions();

// Runs every check. Ending `ctx` ends the waits early; the checks not finished fail.
[[nodiscard]] Report Run(const Context& ctx, const Options& options);

// The time an HTTP Date header names ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing when it isn't one.
[[nodiscard]] std::optional<SysTime> parseHTTPDate(std::string_view text);

}  // namespace corvane::doctor
