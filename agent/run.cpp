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
#include "agent/pkg/pipeline/owner.hpp"
#include "agent/pkg/pipeline/pipeline.hpp"
#include "agent/pkg/platform/filelock.hpp"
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

constexpr auto kTick = 2s;          // how often the owner's record and notes are looked at
constexpr auto kSettingsEvery = 10s;  // how often agent.json is looked at
constexpr auto kWaitStep = 500ms;     // how often a waiting agent tries the lock

// Waits until this process holds the state root's pipeline lock. While another process runs
// recognition, says once why it waits (to the log and the service manager) and stays alive
// for the manager's watchdog. Nothing when the run was stopped while waiting.
Result<std::optional<pipeline::Ownership>> waitForOwnership(const Context& ctx, Logger& log) {
  const std::string root = paths::StateRoot();
  bool told = false;
  auto every = platform::watchdog_interval();
  auto alive_at = std::chrono::steady_clock::now();
  for (;;) {
    auto took = pipeline::Ownership::TryTake(root, pipeline::kProgramAgent);
    if (!took) return fail(took.error());
    if (*took) {
      if (told) log.line("taking over recognition on this PC");
      return std::move(*took);
    }
    if (!told) {
      auto owner = pipeline::LookAtOwner(root);
      std::string why = "the Corvane window runs recognition on this PC; the agent takes over when it is closed";
      if (owner.Record && owner.Record->Program != pipeline::kProgramWindow) {
        why = fmt::format("another {} (process {}) runs recognition for {}; this one takes over when it ends",
                          pipeline::kProgramAgent, owner.Record->Pid, root);
      }
      log.line(why);
      platform::notify_ready(why);
      told = true;
    }
    if (every && std::chrono::steady_clock::now() >= alive_at) {
      platform::notify_alive();
      alive_at = std::chrono::steady_clock::now() + *every / 2;
    }
    if (!ctx.sleep(kWaitStep)) return std::optional<pipeline::Ownership>();
  }
}

}  // namespace

Result<void> cmdRun(const Args&) {
  Logger log(stdout, Logger::Zone::utc);

  if (auto r = paths::EnsureState(); !r) return r;
  auto [loaded, load_err] = config::Load(paths::AgentConfig());
  if (load_err) return fail(*load_err);

  Context ctx = Context::background().with_cancel();
  auto signals = std::make_unique<platform::StopSignals>(ctx);

  // One process per state root runs the engine, the webhook and the pump.
  auto owned = waitForOwnership(ctx, log);
  if (!owned) return fail(owned.error());
  if (!*owned) return {};  // stopped while another process ran recognition
  pipeline::Ownership& owner = **owned;

  // Settings as the pipeline uses them; replaced as a whole when one of the five fields
  // changes in the file. Guarded by `mu`, since the engine's command reads them at each start.
  std::mutex mu;
  config::Config cfg = loaded.WithEngineCredentials(paths::APICredentials());
  auto creds = std::make_shared<config::Creds>(paths::APICredentials(), cfg.APIUser, cfg.APIPassword);
  auto current = [&] {
    std::lock_guard lock(mu);
    return cfg;
  };

  auto opened = spool::Spool::Open(paths::SpoolDir(), static_cast<int>(std::min<int64_t>(cfg.SpoolMax, INT32_MAX)), &log);
  if (!opened) return fail(wrap(opened.error(), "spool"));
  spool::Spool& queue = **opened;

  auto engine_log = engine::LogFile(paths::EngineLog());
  if (!engine_log) return fail(engine_log.error());

  const std::string api_base = trim_right(cfg.APIBase, '/');
  const std::string install_root = paths::InstallRoot();
  pipeline::Webhook webhook(&log);
  std::once_flag warned;
  auto warn_once = [&](std::string_view line) { std::call_once(warned, [&] { log.line(line); }); };
  auto command = config::EngineCommandFor(cfg, install_root, warn_once);

  engine::Options eo;
  // Worked out again at every start, so a repaired install is picked up without a restart,
  // and each start passes the webhook's address as it is then.
  eo.Command = [&](const Context&) -> Result<platform::ProcessSpec> {
    auto cmd = config::EngineCommandFor(current(), install_root, warn_once);
    if (!cmd) return fail(cmd.error());
    return platform::ProcessSpec{.program = cmd->program, .args = cmd->args, .dir = cmd->dir, .env = engine::ChildEnv(webhook.URL())};
  };
  eo.LogWriter = engine::LogSink::Writer(*engine_log);
  eo.Creds = creds;
  eo.HealthURL = api_base + std::string(contract::engine::kHealth);
  eo.StatsURL = api_base + std::string(contract::engine::kStats);
  eo.User = cfg.APIUser;
  eo.Password = cfg.APIPassword;
  eo.MaxRestarts = 0;
  auto supervisor = engine::New(std::move(eo));

  mqtt::Waker waker;
  const pipeline::Shared shared{.Spool = &queue,
                                .Waker = &waker,
                                .Creds = creds,
                                .Log = &log,
                                .ImageRoot = paths::EngineData(),
                                .Heartbeat = [&queue, sup = supervisor.get()](const Context&) { return heartbeat(queue, sup); }};
  std::shared_ptr<pipeline::Build> build;

  // Makes the pipeline from `c` and puts it in place of the previous one; the webhook stays,
  // so an engine started earlier keeps reaching it. Only the first build's webhook failure
  // ends the run.
  auto rebuild = [&](const config::Config& c, bool first) -> Result<void> {
    auto next = std::make_shared<pipeline::Build>(ctx, c, shared);
    // Camera services, in every mode: the engine's cameras follow head office's list, and the
    // cameras someone at head office watches stream there.
    next->StartCameras();
    if (pipeline::Standalone(c)) {
      log.line("standalone: recognition runs locally, nothing is reported");
    } else if (webhook.URL().empty()) {
      if (auto listening = webhook.Listen(); !listening) {
        if (first) {
          next->Stop();
          return fail(wrap(listening.error(), "event bridge"));
        }
        log.printf("event bridge failed to start: {}", listening.error());
      } else {
        log.printf("event bridge listening on {}", webhook.Shown());
      }
    }
    // The new bridge takes the engine's events before the old build stops.
    webhook.SetTarget(next->Bridge());
    if (build) build->Stop();
    build = next;
    if (c.Configured()) {
      log.printf("tenant {} / site {}; broker {}", c.ClientID, c.SiteID, c.BrokerURL);
      if (auto err = next->StartDelivery()) log.printf("broker unavailable, queuing locally: {}", *err);
      if (next->HasBroker()) log.line("broker pump running");
    } else {
      log.line("not claimed by a tenant yet - recording locally only");
    }
    return {};
  };

  // The record windows read: what only this process knows.
  auto record = [&] { return pipeline::Describe(owner.Fresh(), *supervisor, current(), &queue, build.get(), webhook); };

  // Ends in order however the run ends: the engine first, so whoever takes over next finds
  // its port free, then the pipeline, and the lock last.
  auto finish = [&] {
    ctx.cancel();
    supervisor->Stop();
    webhook.SetTarget(nullptr);
    if (build) build->Stop();
    webhook.Stop();
    owner.Release(record());
    (*engine_log)->Close();
  };

  if (auto r = rebuild(cfg, true); !r) {
    finish();
    return r;
  }

  if (command) {
    log.printf("starting engine: {} {}", command->program, join_words(command->args));
  } else {
    log.printf("engine: {}", command.error());
  }
  supervisor->Start();

  // Ready once the webhook listens and, when claimed, the pump runs.
  platform::notify_ready(!cfg.Configured()  ? "not claimed - recording locally only"
                         : build->HasBroker() ? "delivering to head office"
                                              : "broker unavailable, queuing locally");

  // The run's own loop: alive for the service manager's watchdog at half its interval (so a
  // run that hangs stops saying so), the owner's record kept current, a window's start or stop
  // note followed, and the settings file looked at as the desktop program does.
  auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
  if (auto every = platform::watchdog_interval()) {
    tick = std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(*every / 2));
  }
  platform::FileStamp last = platform::file_stamp(paths::AgentConfig());
  auto next_look = std::chrono::steady_clock::now() + kSettingsEvery;
  owner.Publish(record());
  while (ctx.sleep(tick)) {
    platform::notify_alive();
    if (auto asked = owner.TakeRequest()) {
      log.printf("engine {} asked for from the Corvane window", *asked == "stop" ? "stop" : "start");
      if (*asked == "stop") {
        supervisor->Stop();
      } else {
        supervisor->Start();
      }
    }
    if (std::chrono::steady_clock::now() >= next_look) {
      next_look = std::chrono::steady_clock::now() + kSettingsEvery;
      platform::FileStamp stamp = platform::file_stamp(paths::AgentConfig());
      if (stamp.exists && stamp != last) {
        last = stamp;  // a bad file is read again only after it changes again
        auto [fresh, err] = config::Load(paths::AgentConfig());
        if (!err) {
          config::Config next = fresh.WithEngineCredentials(paths::APICredentials());
          if (pipeline::RebuildNeeded(next, current())) {
            log.line("settings changed: rebuilding the pipeline");
            {
              std::lock_guard lock(mu);
              cfg = next;
            }
            (void)rebuild(next, false);
          }
        }
      }
    }
    owner.Publish(record());
  }
  platform::notify_stopping();

  log.line("stopping engine");
  finish();
  return {};
}

}  // namespace corvane::agent
