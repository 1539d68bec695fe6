#pragma once
// corvane-setup: installs the engine into a private Python environment below the state root,
// proves that it starts and answers, writes the start settings, and in a demo release opens
// the demo bundle, adds its cameras and links the PC to the demo shop.

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/demo/demo.hpp"
#include "agent/pkg/platform/process.hpp"

namespace corvane::setup {

// Where setup talks to its user. Tools it runs write to the real standard output and error.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Whether to wait for Enter before closing: where a double-clicked console window would
  // otherwise vanish with the result (Windows, with a person at the console).
  bool prompt = false;
};

// "  [ok] %-24s %s\n"
void step(Console& c, std::string_view name, std::string_view detail);
// "  [..] %-24s %s\n"
void progress(Console& c, std::string_view name, std::string_view detail);
// Waits for Enter, or for the end of the input, when the console asks for it.
void pause(Console& c);
// Whether this program's console asks for the closing Enter.
[[nodiscard]] bool wantsPrompt();

// The whole setup pass; the first failed step ends it.
[[nodiscard]] Result<void> run(Console& c);
// run, then the failure text and the closing pause; the exit status.
int Main(Console& c);

// --- Setup flow ---

// The release's engine source folder, made absolute.
[[nodiscard]] Result<std::string> engineSource();
// The file name of a running copy of the desktop program or the agent that works on this
// state root, or empty text.
[[nodiscard]] std::string corvaneRunning();
// Copies the release's engine settings below the state root, once.
[[nodiscard]] Result<std::string> seedConfig(const std::string& source);
// Runs the environment's interpreter with "-m corvane" and `args`, in the engine's environment.
[[nodiscard]] Result<void> runEngine(Console& c, const std::string& python, const std::vector<std::string>& args);
// The engine's command line for the environment interpreter `python`.
[[nodiscard]] config::EngineCommand engineCommand(const std::string& python);
// Points agent.json at the environment's engine; returns the engine's API base it names.
[[nodiscard]] Result<std::string> writeConfig(const std::string& python);
// Starts the engine and waits until it answers at `base` (at most 75 s), then adds `cameras`.
// The engine is always stopped, with everything it started, before this returns.
[[nodiscard]] Result<void> smokeTest(const std::string& python, const std::vector<demo::Camera>& cameras,
                                     const std::string& base,
                                     std::chrono::seconds answer_limit = std::chrono::seconds(75));
// The last `count` lines of `text`, each indented by four blanks.
[[nodiscard]] std::string tail(std::string_view text, size_t count);
// Runs `spec` attached to the console; "<label> failed: <cause>" when it fails.
[[nodiscard]] Result<void> stream(Console& c, const platform::ProcessSpec& spec, std::string_view label);

// --- The agent's system service ---

inline constexpr std::string_view kAgentService = "corvane-agent.service";

struct ServiceState {
  bool known = false;    // the service manager runs and has the service
  bool active = false;   // running or starting
  bool enabled = false;  // starts with the system
};
// The service as systemd (Windows: the service control manager) sees it; nothing known where
// neither runs.
[[nodiscard]] ServiceState agentService();
[[nodiscard]] Result<void> stopAgentService();
[[nodiscard]] Result<void> startAgentService();

// --- Python and engine installation ---

struct Cand {
  std::string exe;
  std::vector<std::string> args;
};

struct Python {
  std::string path;
  std::vector<std::string> args;
  std::string label;  // "Python 3.12"
  // The path and its arguments, separated by blanks, for display.
  [[nodiscard]] std::string command() const;
};

enum class VerClass { unparseable, too_old, supported, too_new };

inline constexpr int kMinMinor = 10, kMaxMinor = 14;

[[nodiscard]] std::vector<Cand> candidates();
[[nodiscard]] std::optional<std::pair<int, int>> parseVer(std::string_view text);
[[nodiscard]] VerClass classify(std::string_view version);
// Runs the version probe; the trimmed version text, or why the interpreter did not run.
[[nodiscard]] Result<std::string> probeVersion(const std::string& path, const std::vector<std::string>& args);
[[nodiscard]] Result<Python> findPython(const std::vector<Cand>& cands = candidates());

// The interpreter inside an environment folder.
[[nodiscard]] std::string venvPython(const std::string& venv);
struct VenvState {
  bool usable = false;
  std::string description;
};
[[nodiscard]] VenvState venvUsable(const std::string& venv);
[[nodiscard]] Result<void> makeVenv(Console& c, const Python& py, const std::string& venv);
// The folder of the interpreter an environment was made from (its pyvenv.cfg "home"), which
// the environment's own interpreter starts on Windows: for an engine installed for the whole PC,
// it must be the administrators' alone too.
[[nodiscard]] Result<void> checkBaseInterpreter(const std::string& venv);
[[nodiscard]] Result<void> pipInstall(Console& c, const std::string& python, const std::string& source);
[[nodiscard]] Result<void> copyTree(const std::string& source, const std::string& staging);

// --- Demo bundle, shop claim and cameras ---

inline constexpr std::string_view kBundleName = "demo-cameras.enc";

// The bundle's content, or nothing when the release has no bundle.
[[nodiscard]] Result<std::optional<demo::Payload>> unlockDemo(Console& c, const std::string& source);
// Links the PC to the shop; the shop's name.
[[nodiscard]] Result<std::string> claimShop(const std::string& code, const std::string& base);
[[nodiscard]] Result<void> addCameras(const std::vector<demo::Camera>& cameras, const std::string& base);
struct EngineUser {
  std::string user, password;
};
[[nodiscard]] Result<EngineUser> engineCredential();
[[nodiscard]] Result<void> markStandalone();

}  // namespace corvane::setup
