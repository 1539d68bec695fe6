#pragma once
// The shop-PC pipeline both programs build from agent.json: the engine's event webhook, the
// event bridge over the spool, the camera services, and on a claimed PC the broker client with
// its pump. The console agent builds it once; the desktop program rebuilds it when its
// settings change, so a build can be stopped and replaced while the webhook stays.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/bridge/embeddings.hpp"
#include "agent/pkg/bridge/upload.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/mqtt/client.hpp"
#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/pipeline/owner.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::net {
class EventServer;
}

namespace corvane::pipeline {

// "standalone" on a PC that is not claimed: no bridge, nothing recorded or sent.
[[nodiscard]] bool Standalone(const config::Config& cfg);
// True when `a` and `b` differ in one of the five fields whose change rebuilds the pipeline
// (agent token, site, broker password, head office's address, standalone).
[[nodiscard]] bool RebuildNeeded(const config::Config& a, const config::Config& b);
// "cv/<client>.<site>" when both are set, else empty.
[[nodiscard]] std::string TopicRoot(const config::Config& cfg);

// The engine's event webhook for the whole life of a program: one loopback port and one
// secret key, whatever the pipeline is rebuilt into, so an engine started before a rebuild
// keeps reaching it. Each event goes to the bridge that is the target at that moment; while
// there is none the event is answered and not recorded.
class Webhook {
 public:
  explicit Webhook(Logger* log = nullptr);
  ~Webhook();
  Webhook(const Webhook&) = delete;
  Webhook& operator=(const Webhook&) = delete;

  // Starts listening on 127.0.0.1 at a free port; once listening, does nothing.
  [[nodiscard]] Result<void> Listen();
  // http://127.0.0.1:<port>/events/<key>, for the engine only; empty before Listen.
  [[nodiscard]] std::string URL() const;
  // The URL with its key masked, for logs and screens.
  [[nodiscard]] std::string Shown() const;
  void SetTarget(std::shared_ptr<bridge::Bridge> target);
  [[nodiscard]] std::shared_ptr<bridge::Bridge> Target() const;
  // Stops accepting and waits a little for requests in progress. Safe to call twice.
  void Stop();

 private:
  // Hands one event to the current build's bridge.
  Result<void> deliver(const Context& ctx, const bridge::Event& event);

  Logger* log_;
  std::string path_;  // "/events/<key>"
  mutable std::mutex mu_;
  std::unique_ptr<net::EventServer> server_;
  std::string url_;
  std::shared_ptr<bridge::Bridge> target_;
};

// What every build of one program shares.
struct Shared {
  spool::Spool* Spool = nullptr;          // opened once for the program; null: nothing is recorded
  mqtt::Waker* Waker = nullptr;           // the pump's wake-up, one for the program
  std::shared_ptr<config::Creds> Creds;   // the engine's credentials, followed after a rejection
  Logger* Log = nullptr;
  std::string ImageRoot;                  // where the engine saves face images
  // The pump's heartbeat body; given the build's context, which ends when the build stops.
  std::function<std::string(const Context&)> Heartbeat;
  mqtt::Timings BrokerTimings;
};

// One build from one copy of the settings. Its tasks run under a context of their own, ended
// and joined by Stop, so a rebuild never leaves two of anything running.
class Build {
 public:
  // Makes the bridge (none in standalone mode or without a spool); starts nothing.
  Build(const Context& parent, const config::Config& cfg, const Shared& shared);
  ~Build();
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

  [[nodiscard]] const config::Config& Settings() const { return cfg_; }
  [[nodiscard]] std::shared_ptr<bridge::Bridge> Bridge() const { return bridge_; }

  // The camera reconciler and the live-frame pusher, each on a thread of its own.
  void StartCameras();
  // On a claimed PC: the broker client (waiting for its first connection) and the pump on a
  // thread of its own. The error says why the broker is not up yet; the client keeps trying
  // and the pump runs whenever a client could be made.
  [[nodiscard]] std::optional<Error> StartDelivery();
  [[nodiscard]] bool HasBroker() const;
  [[nodiscard]] bool BrokerUp() const;
  // When the broker last acknowledged a message of this build; nothing before the first.
  [[nodiscard]] std::optional<SysTime> LastDelivery() const;
  // Ends the build's context, joins its tasks and closes the broker client.
  void Stop();

 private:
  const config::Config cfg_;
  const Shared shared_;
  Context ctx_;
  std::unique_ptr<bridge::EngineEmbeddings> embeddings_;
  std::unique_ptr<bridge::SpacesUploader> uploader_;
  std::unique_ptr<bridge::SpoolQueue> queue_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::optional<mqtt::QueueOf<spool::Spool>> pump_queue_;
  mqtt::Pump pump_;
  mutable std::mutex mu_;  // guards broker_ against readers on other threads
  std::unique_ptr<mqtt::Client> broker_;
  std::vector<std::jthread> tasks_;
  bool stopped_ = false;
};

// The owner's record of what this process runs now, on `base` (who it is).
[[nodiscard]] OwnerRecord Describe(OwnerRecord base, const engine::Supervisor& engine, const config::Config& cfg,
                                   spool::Spool* queue, const Build* build, const Webhook& webhook);

}  // namespace corvane::pipeline
