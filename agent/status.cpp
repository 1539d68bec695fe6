// corvane-agent status: what this PC is, as indented JSON.

#include <cerrno>
#include <cstdio>

#include "agent/commands.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::agent {

namespace {

// Gathers a one-shot report from three places: the loaded configuration, the spool on disk and a
// live health probe of the engine. A configuration or spool that cannot be opened ends the command
// with an error and prints nothing. A failed probe is an ordinary answer, reported inside the JSON
// as an unreachable engine. The constant below bounds how long that probe may hold the command up.
constexpr std::chrono::seconds kProbeLimit{5};

// The camera map starts as an explicit object, so an engine with no cameras reports {} and not
// null.
json::Json healthJSON(const engine::Health& h) {
  json::Json cameras = json::Json::object();
  for (const auto& [id, connected] : h.Cameras) cameras[id] = connected;
  return {{"status", h.Status},
          {"recognition_model", h.RecognitionModel},
          {"cameras", cameras},
          {"paths",
           {{"frozen", h.Paths.Frozen},
            {"install_root", h.Paths.InstallRoot},
            {"state_root", h.Paths.StateRoot},
            {"config", h.Paths.Config},
            {"data_dir", h.Paths.DataDir},
            {"models_dir", h.Paths.ModelsDir}}}};
}

}  // namespace

Result<void> cmdStatus(const Args&) {
  auto [loaded, load_err] = config::Load(paths::AgentConfig());
  if (load_err) return fail(*load_err);
  const config::Config cfg = loaded.WithEngineCredentials(paths::APICredentials());
  auto creds = std::make_shared<config::Creds>(paths::APICredentials(), cfg.APIUser, cfg.APIPassword);

  // The 64-bit limit is capped before it narrows to int: 3000000000 becomes 2147483647 where a
  // plain cast would change its value.
  auto queue = spool::Spool::Open(paths::SpoolDir(), static_cast<int>(std::min<int64_t>(cfg.SpoolMax, INT32_MAX)));
  if (!queue) return fail(queue.error());

  // Never started: only its health probe is used.
  const std::string api_base = trim_right(cfg.APIBase, '/');
  engine::Options eo;
  // Options needs a command, so this one returns an error and no process to launch.
  eo.Command = [](const Context&) -> Result<platform::ProcessSpec> { return failf("status starts no engine"); };
  eo.Creds = creds;
  eo.HealthURL = api_base + std::string(contract::engine::kHealth);
  eo.StatsURL = api_base + std::string(contract::engine::kStats);
  eo.User = cfg.APIUser;
  eo.Password = cfg.APIPassword;
  auto supervisor = engine::New(std::move(eo));

  auto health = supervisor->Health(Context::background().with_timeout(kProbeLimit));
  json::Json report = {
      {"version", CORVANE_VERSION},
      {"configured", cfg.Configured()},
      {"secrets_protected", true},
      {"queued", (*queue)->Len()},
      {"dropped", (*queue)->Dropped()},
      {"engine", health ? healthJSON(*health)
                        : json::Json{{"reachable", false}, {"error", health.error().text()}}},
  };
  std::string out = json::dump(report, 2) + "\n";
  // stdout is buffered, so a full disk or closed pipe may show up only at the flush; both results
  // decide success.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return failf("write status: {}", system_error(errno));
  }
  return {};
}

}  // namespace corvane::agent
