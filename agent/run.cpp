#include "agent/run.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "agent/commands.hpp"
#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/bridge/embeddings.hpp"
#include "agent/pkg/bridge/upload.hpp"
#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/cameras/live.hpp"
#include "agent/pkg/cameras/syncer.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/mqtt/client.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/platform.hpp"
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

std::string resolveEngineProgram(const std::string& engine_exe, const std::string& install_root) {
  if (!engine_exe.empty() && engine_exe.front() == '/') return engine_exe;
  return platform::join(install_root, engine_exe);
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
  const std::string topic_root =
      cfg.ClientID.empty() || cfg.SiteID.empty() ? std::string() : contract::headoffice::TopicRoot(cfg.ClientID, cfg.SiteID);
  const std::string install_root = paths::InstallRoot();
  const std::string program = resolveEngineProgram(cfg.EngineExe, install_root);
  const std::vector<std::string> engine_args = cfg.EngineArgs.value_or(std::vector<std::string>{});
  // Set before the supervisor starts, so the first engine start already sees it.
  std::string webhook_url;

  engine::Options eo;
  eo.Command = [&](const Context&) -> Result<platform::ProcessSpec> {
    return platform::ProcessSpec{.program = program,
                                 .args = engine_args,
                                 .dir = cfg.EngineDir.empty() ? install_root : cfg.EngineDir,
                                 .env = engine::ChildEnv(webhook_url)};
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
  bridge::EngineEmbeddings embeddings(api_base, cfg.APIUser, cfg.APIPassword);
  // On a PC whose engine has not written its credentials yet, follow the file as it appears.
  embeddings.Creds = creds;
  bridge::SpacesUploader uploader(cfg.CloudBase, cfg.AgentToken);
  bridge::SpoolQueue bridge_queue(queue);
  bridge::Bridge events(bridge::Bridge::Options{.queue = &bridge_queue,
                                                .embeddings = &embeddings,
                                                .TopicPrefix = topic_root,
                                                .Log = &log,
                                                .uploader = &uploader,
                                                .Wake = [&waker] { waker.Wake(); },
                                                .ImageRoot = paths::EngineData()});
  // Camera services, in every mode: the engine's cameras follow head office's list, and the
  // cameras someone at head office watches stream there. Until the PC has an agent token
  // their passes fail with "not claimed" and try again later.
  auto cloud = cameras::NewCloudClient(trim_right(cfg.CloudBase, '/'), cfg.AgentToken);
  auto snapshot_uploader = std::make_shared<bridge::SpacesUploader>(cfg.CloudBase, cfg.AgentToken);
  cloud->Upload = [snapshot_uploader](const Context& c, std::string_view jpeg) {
    return snapshot_uploader->UploadBytes(c, jpeg);
  };
  auto camera_engine = cameras::NewEngineClient(api_base, cfg.APIUser, cfg.APIPassword);
  camera_engine->Creds = creds;
  auto reconciler = cameras::New(camera_engine, cloud, &log);
  std::jthread reconciler_thread([&reconciler, ctx] { reconciler->Run(ctx); });
  auto live = cameras::NewLive(camera_engine, cloud, &log);
  std::jthread live_thread([&live, ctx] { live->Run(ctx); });

  // Declared after everything its steps use, so they run while those still exist.
  Deferred deferred;
  deferred.add([sink = *engine_log] { sink->Close(); });
  deferred.add([&signals] { signals.reset(); });
  // An early return still ends the run's context, so the camera services' thread can end.
  deferred.add([ctx] { ctx.cancel(); });

  if (cfg.Standalone && !cfg.Configured()) {
    log.line("standalone: recognition runs locally, nothing is reported");
  } else {
    auto listening = events.Listen(ctx);
    if (!listening) return fail(wrap(listening.error(), "event bridge"));
    deferred.add([stop = listening->stop] { stop(); });
    webhook_url = listening->url;
    log.printf("event bridge listening on {}", listening->shown);
  }

  log.printf("starting engine: {} {}", program, join_words(engine_args));
  supervisor->Start();

  std::unique_ptr<mqtt::Client> broker;
  std::optional<mqtt::QueueOf<spool::Spool>> pump_queue;
  mqtt::Pump pump;
  std::jthread pump_thread;
  if (cfg.Configured()) {
    log.printf("tenant {} / site {}; broker {}", cfg.ClientID, cfg.SiteID, cfg.BrokerURL);
    auto made = mqtt::NewClient(mqtt::ClientOptions{.BrokerURL = cfg.BrokerURL,
                                                    .ClientID = cfg.MQTTClientID(),
                                                    .Username = cfg.BrokerUsername,
                                                    .Password = cfg.BrokerPassword,
                                                    .CAFile = cfg.BrokerCAFile,
                                                    .Log = &log});
    if (made.err) log.printf("broker unavailable, queuing locally: {}", *made.err);
    // The client keeps reconnecting by itself, so a broker that comes up later (a PC that
    // booted before its network) still gets the queue without a restart.
    if (made.client) {
      broker = std::move(made.client);
      pump_queue.emplace(queue);
      pump.queue = &*pump_queue;
      pump.publisher = broker.get();
      pump.Log = &log;
      pump.Wake = &waker;
      pump.HeartbeatTopic = topic_root + std::string(contract::headoffice::kHeartbeatSuffix);
      pump.HeartbeatPayload = [&queue, sup = supervisor.get()] { return heartbeat(queue, sup); };
      pump_thread = std::jthread([&pump, ctx] { pump.Run(ctx); });
      log.line("broker pump running");
    }
  }
  if (!cfg.Configured()) log.line("not claimed by a tenant yet - recording locally only");

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.wait(lock, cv, [] { return false; });
  }

  log.line("stopping engine");
  supervisor->Stop();
  if (pump_thread.joinable()) pump_thread.join();
  if (reconciler_thread.joinable()) reconciler_thread.join();
  if (live_thread.joinable()) live_thread.join();
  if (broker) broker->Close();
  return {};
}

}  // namespace corvane::agent
