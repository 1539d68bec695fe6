#include "agent/run.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/commands.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/pipeline/pipeline.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/service.hpp"
#include "agent/pkg/platform/signals.hpp"

namespace corvane::agent {

using namespace std::chrono_literals;

std::string heartbeat(spool::Spool& spool, const engine::Supervisor* supervisor) {
  json::Json body = {
      {"sent_at", format_rfc3339(std::chrono::system_clock::now())},
      {"agent_version", kAgentVersion},
      {"queued", spool.Len()},
      {"dropped", spool.Dropped()},
  };
  if (supervisor != nullptr) {
    body["engine_state"] = std::string(engine::to_string(supervisor->State().state));
    Context probes = Context::background().with_timeout(4s);
    if (auto health = supervisor->Health(probes)) {
      body["recognition_model"] = health->RecognitionModel;
      body["cameras"] = health->Cameras;
    }
    if (auto stats = supervisor->Stats(probes)) {
      if (auto [worst, any] = stats->WorstBelowGate(); any) body["fraction_below_gate"] = worst;
    }
  }
  return json::dump(body);
}

namespace {

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Runs the stop operations in reverse order of arrangement when `run` returns.
class Deferred {
 public:
  ~Deferred() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

Result<void> cmdRun(const Args&) {
  Logger log(stdout, Logger::Zone::utc);

  if (auto r = paths::EnsureState(); !r) return r;
  auto [loaded, load_err] = config::Load(paths::AgentConfig());
  if (load_err) return fail(*load_err);
  config::Config cfg = loaded.WithEngineCredentials(paths::APICredentials());
  auto creds = std::make_shared<config::Creds>(paths::APICredentials(), cfg.APIUser, cfg.APIPassword);

  auto opened = spool::Spool::Open(paths::SpoolDir(), static_cast<int>(std::min<int64_t>(cfg.SpoolMax, INT32_MAX)), &log);
  if (!opened) return fail(wrap(opened.error(), "spool"));
  spool::Spool& queue = **opened;

  auto engine_log = engine::LogFile(paths::EngineLog());
  if (!engine_log) return fail(engine_log.error());

  const std::string api_base = trim_right(cfg.APIBase, '/');
  const std::string install_root = paths::InstallRoot();
  // Set before the supervisor starts, so the first engine start already sees it.
  std::string webhook_url;
  std::once_flag warned;
  auto warn_once = [&](std::string_view line) { std::call_once(warned, [&] { log.line(line); }); };
  auto command = config::EngineCommandFor(cfg, install_root, warn_once);

  engine::Options eo;
  // Worked out again at every start, so a repaired install is picked up without a restart.
  eo.Command = [&](const Context&) -> Result<platform::ProcessSpec> {
    auto cmd = config::EngineCommandFor(cfg, install_root, warn_once);
    if (!cmd) return fail(cmd.error());
    return platform::ProcessSpec{.program = cmd->program, .args = cmd->args, .dir = cmd->dir, .env = engine::ChildEnv(webhook_url)};
  };
  eo.LogWriter = engine::LogSink::Writer(*engine_log);
  eo.Creds = creds;
  eo.HealthURL = api_base + std::string(contract::engine::kHealth);
  eo.StatsURL = api_base + std::string(contract::engine::kStats);
  eo.User = cfg.APIUser;
  eo.Password = cfg.APIPassword;
  eo.MaxRestarts = 0;
  auto supervisor = engine::New(std::move(eo));

  Context ctx = Context::background().with_cancel();
  auto signals = std::make_unique<platform::StopSignals>(ctx);

  mqtt::Waker waker;
  pipeline::Webhook webhook(&log);
  pipeline::Build build(ctx, cfg,
                        pipeline::Shared{.Spool = &queue,
                                         .Waker = &waker,
                                         .Creds = creds,
                                         .Log = &log,
                                         .ImageRoot = paths::EngineData(),
                                         .Heartbeat = [&queue, sup = supervisor.get()](const Context&) { return heartbeat(queue, sup); }});
  // Camera services, in every mode: the engine's cameras follow head office's list, and the
  // cameras someone at head office watches stream there.
  build.StartCameras();

  // Declared after everything its steps use, so they run while those still exist.
  Deferred deferred;
  deferred.add([sink = *engine_log] { sink->Close(); });
  deferred.add([&signals] { signals.reset(); });
  // An early return still ends the run's context and joins the build's threads.
  deferred.add([ctx, &build] {
    ctx.cancel();
    build.Stop();
  });

  if (pipeline::Standalone(cfg)) {
    log.line("standalone: recognition runs locally, nothing is reported");
  } else {
    if (auto listening = webhook.Listen(); !listening) return fail(wrap(listening.error(), "event bridge"));
    webhook.SetTarget(build.Bridge());
    deferred.add([&webhook] { webhook.Stop(); });
    webhook_url = webhook.URL();
    log.printf("event bridge listening on {}", webhook.Shown());
  }

  if (command) {
    log.printf("starting engine: {} {}", command->program, join_words(command->args));
  } else {
    log.printf("engine: {}", command.error());
  }
  supervisor->Start();

  if (cfg.Configured()) {
    log.printf("tenant {} / site {}; broker {}", cfg.ClientID, cfg.SiteID, cfg.BrokerURL);
    if (auto err = build.StartDelivery()) log.printf("broker unavailable, queuing locally: {}", *err);
    if (build.HasBroker()) log.line("broker pump running");
  }
  if (!cfg.Configured()) log.line("not claimed by a tenant yet - recording locally only");

  // Ready once the webhook listens and, when claimed, the pump runs.
  platform::notify_ready(!cfg.Configured()     ? "not claimed - recording locally only"
                         : build.HasBroker()   ? "delivering to head office"
                                               : "broker unavailable, queuing locally");
  if (auto every = platform::watchdog_interval()) {
    // Alive for the service manager's watchdog at half its interval, from this loop, so a run
    // that hangs stops saying so.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*every / 2);
    do {
      platform::notify_alive();
    } while (ctx.sleep(half));
  } else {
    std::mutex mu;
    CondVar cv;
    std::unique_lock lock(mu);
    ctx.wait(lock, cv, [] { return false; });
  }
  platform::notify_stopping();

  log.line("stopping engine");
  supervisor->Stop();
  build.Stop();
  return {};
}

}  // namespace corvane::agent
