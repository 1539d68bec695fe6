// The agent's system service (systemd's unit, or Windows' CorvaneAgent): setup stops it for
// the run and starts it again afterwards, since the service's engine holds the engine's port
// and the environment.

#include <filesystem>

#include <fmt/format.h>

#include "agent/cmd/corvane-setup/setup.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/service_control.hpp"

namespace corvane::setup {

#ifdef _WIN32

ServiceState agentService() {
  auto s = platform::query_service(platform::names::kServiceName);
  return {.known = s.known, .active = s.active, .enabled = s.automatic};
}

// The engine's own stop takes up to its grace period; the service reports running once its
// webhook listens.
Result<void> stopAgentService() { return platform::stop_service(platform::names::kServiceName, std::chrono::seconds(90)); }
Result<void> startAgentService() { return platform::start_service(platform::names::kServiceName, std::chrono::seconds(150)); }

#else

namespace {

using namespace std::chrono_literals;

// systemd's own test for a system it manages.
bool systemdRuns() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

Result<platform::Captured> systemctl(std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto exe = platform::look_path("systemctl");
  if (!exe) return failf("systemctl is missing");
  // A pager or a password prompt would wait for nobody.
  auto env = platform::merge_env(platform::environment(), {"SYSTEMD_PAGER=", "SYSTEMD_ASK_PASSWORD=0"});
  args.insert(args.begin(), "--no-ask-password");
  return platform::run_captured({.program = *exe, .args = std::move(args), .env = std::move(env)}, limit);
}

std::string lastLine(std::string text) {
  text = std::string(trim_right(text, '\n'));
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

Result<void> serviceAction(std::string_view action, std::chrono::milliseconds limit) {
  auto r = systemctl({std::string(action), std::string(kAgentService)}, limit);
  if (!r) return fail(wrapf(r.error(), "systemctl {} {}: {}", action, kAgentService, r.error()));
  if (!r->status.success()) {
    std::string why = trim_right(lastLine(r->err), '.');
    return failf("systemctl {} {} failed: {}", action, kAgentService, why.empty() ? r->status.text() : why);
  }
  return {};
}

}  // namespace

ServiceState agentService() {
  ServiceState s;
  if (!systemdRuns()) return s;
  auto r = systemctl({"show", "--property=LoadState,ActiveState,UnitFileState", std::string(kAgentService)}, 15s);
  if (!r || !r->status.success()) return s;
  for (std::string_view rest = r->out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") s.known = value == "loaded";
    if (key == "ActiveState") s.active = value == "active" || value == "activating" || value == "reloading";
    if (key == "UnitFileState") s.enabled = value == "enabled";
  }
  if (!s.known) s = {};
  return s;
}

Result<void> stopAgentService() { return serviceAction("stop", 90s); }

// The service tells systemd when it is ready, which may wait for the broker for a while.
Result<void> startAgentService() { return serviceAction("start", 150s); }

#endif

}  // namespace corvane::setup
