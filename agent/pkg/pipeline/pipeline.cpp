/*
 * Connects the engine's events to the head office. Webhook receives events over HTTP and hands
 * them to the bridge of the current Build, set with SetTarget, which queues them in the spool.
 * Build holds what depends on one configuration: the bridge, the camera tasks and the pump that
 * sends the queue to the broker. SetTarget can swap the bridge while the webhook keeps its
 * address, and Build::Stop ends a build's threads. Describe gathers the state of these parts into
 * an OwnerRecord.
 */
#include "agent/pkg/pipeline/pipeline.hpp"

#include <chrono>
#include <thread>

#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/cameras/live.hpp"
#include "agent/pkg/cameras/syncer.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/event_server.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::pipeline {

using namespace std::chrono_literals;

// A configured PC is not standalone even with the flag set, so being claimed wins.
bool Standalone(const config::Config& cfg) { return cfg.Standalone && !cfg.Configured(); }

bool RebuildNeeded(const config::Config& a, const config::Config& b) {
  return a.AgentToken != b.AgentToken || a.SiteID != b.SiteID || a.BrokerPassword != b.BrokerPassword ||
         a.CloudBase != b.CloudBase || a.Standalone != b.Standalone;
}

std::string TopicRoot(const config::Config& cfg) {
  // Empty when either ID is missing, so no topic is built with a gap in it.
  if (cfg.ClientID.empty() || cfg.SiteID.empty()) return {};
  return contract::headoffice::TopicRoot(cfg.ClientID, cfg.SiteID);
}

// --- webhook -----------------------------------------------------------------------------


Webhook::Webhook(Logger* log) : log_(log) {
  // 128 bits: no local process can guess its way to the webhook.
  if (auto key = platform::random_hex(16)) path_ = std::string(contract::engine::kWebhookPath) + "/" + *key;
}

Webhook::~Webhook() { Stop(); }

Result<void> Webhook::Listen() {
  std::lock_guard lock(mu_);
  // A repeated call keeps the running server and its URL.
  if (server_) return {};
  // The handler captures this, so the Webhook must stay at its address for as long as the server
  // can call it.
  auto server =
      bridge::ServeWebhook(path_, [this](const Context& ctx, const bridge::Event& e) { return deliver(ctx, e); }, log_);
  if (!server) return fail(server.error());
  // The address is known only once the server runs, so url_ stays empty until Listen has
  // succeeded.
  url_ = fmt::format("http://{}{}", (*server)->address(), path_);
  server_ = std::move(*server);
  return {};
}

std::string Webhook::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string Webhook::Shown() const { return bridge::MaskURL(URL()); }

void Webhook::SetTarget(std::shared_ptr<bridge::Bridge> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

// Returns a shared_ptr by value, so a caller's bridge object survives a SetTarget that replaces it
// in the meantime.
std::shared_ptr<bridge::Bridge> Webhook::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

void Webhook::Stop() {
  net::EventServer* server = nullptr;
  {
    std::lock_guard lock(mu_);
    // The plain pointer stays usable after the lock is released because server_ is set once and
    // not reset in this code.
    server = server_.get();
  }
  // Not under the lock: requests in progress take it to find their target.
  if (server != nullptr) server->stop(bridge::kStopGrace);
}

Result<void> Webhook::deliver(const Context& ctx, const bridge::Event& event) {
  // The bridge of the build current now; it stays alive until this request is done with it.
  auto target = Target();
  if (!target) return {};  // standalone or no spool: nothing is recorded
  return target->Handle(ctx, event);
}

// --- build -------------------------------------------------------------------------------

Build::Build(const Context& parent, const config::Config& cfg, const Shared& shared)
    : cfg_(cfg), shared_(shared), ctx_(parent.with_cancel()) {
  // Without a bridge, the constructor leaves only the configuration and a cancellable context. A
  // PC that is unclaimed but not marked standalone does get a bridge, so its events are already
  // queued before it has a broker.
  if (Standalone(cfg_) || shared_.Spool == nullptr) return;
  const std::string api_base = trim_right(cfg_.APIBase, '/');
  embeddings_ = std::make_unique<bridge::EngineEmbeddings>(api_base, cfg_.APIUser, cfg_.APIPassword);
  // On a PC whose engine has not written its credentials yet, follow the file as it appears.
  embeddings_->Creds = shared_.Creds;
  uploader_ = std::make_unique<bridge::SpacesUploader>(cfg_.CloudBase, cfg_.AgentToken);
  queue_ = std::make_unique<bridge::SpoolQueue>(*shared_.Spool);
  mqtt::Waker* waker = shared_.Waker;
  // The queue, embeddings and uploader go in as plain pointers; Build keeps ownership of them.
  bridge_ = std::make_shared<bridge::Bridge>(bridge::Bridge::Options{
      .queue = queue_.get(),
      .embeddings = embeddings_.get(),
      .TopicPrefix = TopicRoot(cfg_),
      .Log = shared_.Log,
      .uploader = uploader_.get(),
      .Wake = [waker] {
        if (waker != nullptr) waker->Wake();
      },
      .ImageRoot = shared_.ImageRoot});
}

Build::~Build() { Stop(); }

// Runs the two camera loops on threads of their own, regardless of whether a spool or bridge
// exists.
void Build::StartCameras() {
  // Until the PC has an agent token the passes fail with "not claimed" and try again later.
  auto cloud = cameras::NewCloudClient(trim_right(cfg_.CloudBase, '/'), cfg_.AgentToken);
  // A separate uploader, because uploader_ is not made for a standalone PC or one without a spool.
  // The lambda below shares ownership, so it lives as long as the upload callback does.
  auto snapshots = std::make_shared<bridge::SpacesUploader>(cfg_.CloudBase, cfg_.AgentToken);
  cloud->Upload = [snapshots](const Context& c, std::string_view jpeg) { return snapshots->UploadBytes(c, jpeg); };
  auto engine = cameras::NewEngineClient(trim_right(cfg_.APIBase, '/'), cfg_.APIUser, cfg_.APIPassword);
  engine->Creds = shared_.Creds;
  std::shared_ptr<cameras::Syncer> reconciler = cameras::New(engine, cloud, shared_.Log);
  std::shared_ptr<cameras::Live> live = cameras::NewLive(engine, cloud, shared_.Log);
  Context ctx = ctx_;
  // Each task holds its own shared_ptr and context, so the objects made here outlive this
  // function.
  tasks_.emplace_back([live, ctx] { live->Run(ctx); });
  tasks_.emplace_back([reconciler, ctx] { reconciler->Run(ctx); });
}

// An error doesn't mean that nothing runs: a client can come back together with an error, and then
// the pump is started all the same. HasBroker tells whether a client was kept.
std::optional<Error> Build::StartDelivery() {
  // Having nothing to deliver to, or from, is no error.
  if (!cfg_.Configured() || shared_.Spool == nullptr) return std::nullopt;
  auto made = mqtt::NewClient(mqtt::ClientOptions{.BrokerURL = cfg_.BrokerURL,
                                                  .ClientID = cfg_.MQTTClientID(),
                                                  .Username = cfg_.BrokerUsername,
                                                  .Password = cfg_.BrokerPassword,
                                                  .CAFile = cfg_.BrokerCAFile,
                                                  .Log = shared_.Log},
                              shared_.BrokerTimings);
  // The client keeps reconnecting by itself, so a broker that comes up later still gets the
  // queue without another build.
  if (made.client) {
    // The context may have been cancelled while the client was being made; then the client is
    // closed and no pump thread starts.
    if (ctx_.done()) {
      made.client->Close();
      return made.err;
    }
    // The pump is set up completely before its thread starts below, since these fields are written
    // without a lock.
    pump_queue_.emplace(*shared_.Spool);
    pump_.queue = &*pump_queue_;
    pump_.publisher = made.client.get();
    pump_.Log = shared_.Log;
    pump_.Wake = shared_.Waker;
    pump_.HeartbeatTopic = TopicRoot(cfg_) + std::string(contract::headoffice::kHeartbeatSuffix);
    if (shared_.Heartbeat) {
      pump_.HeartbeatPayload = [heartbeat = shared_.Heartbeat, ctx = ctx_] { return heartbeat(ctx); };
    }
    {
      std::lock_guard lock(mu_);
      // Moving the owning pointer doesn't move the client itself, so pump_.publisher still points
      // at it. The lock is for HasBroker and BrokerUp, which may be called from other threads.
      broker_ = std::move(made.client);
    }
    Context ctx = ctx_;
    // Uses this, so the Build must not go away before Stop has joined the thread.
    tasks_.emplace_back([this, ctx] { pump_.Run(ctx); });
  }
  return made.err;
}

bool Build::HasBroker() const {
  std::lock_guard lock(mu_);
  return broker_ != nullptr;
}

bool Build::BrokerUp() const {
  std::lock_guard lock(mu_);
  return broker_ != nullptr && broker_->Up();
}

std::optional<SysTime> Build::LastDelivery() const {
  // Relaxed order is enough because the time stands alone and no other data is read on the
  // strength of it.
  const int64_t ms = pump_.flight->last_ack_ms.load(std::memory_order_relaxed);
  // Zero means no acknowledgement yet. Other values count milliseconds from the clock's epoch, so
  // 1500 is one and a half seconds after it.
  if (ms == 0) return std::nullopt;
  return SysTime(std::chrono::milliseconds(ms));
}

// The order matters: cancel first so the loops end, then join, then close the broker, because the
// pump publishes through that client until its thread is done. Must not be called from one of the
// tasks, which would then join itself. A second call, such as the destructor's after an explicit
// Stop, does nothing.
void Build::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ctx_.cancel();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  mqtt::Client* broker = nullptr;
  {
    std::lock_guard lock(mu_);
    broker = broker_.get();
  }
  // Outside the lock: closing gives messages in flight a moment, and readers need not wait.
  if (broker != nullptr) broker->Close();
}

}  // namespace corvane::pipeline

namespace corvane::pipeline {

// The base supplies the identity fields, and values not set here pass through from it. That
// includes EngineSince, which Ownership::Publish works out. queue and build may be null; their
// counters then keep the base's values.
OwnerRecord Describe(OwnerRecord base, const engine::Supervisor& engine, const config::Config& cfg, spool::Spool* queue,
                     const Build* build, const Webhook& webhook) {
  OwnerRecord r = std::move(base);
  // Taken once, so the state and its error come from the same report.
  auto report = engine.State();
  r.EngineState = std::string(engine::to_string(report.state));
  r.EngineError = report.err ? report.err->text() : std::string();
  r.Restarts = engine.Restarts();
  auto progress = engine.Progress();
  r.ProgressWhat = progress.What;
  r.ProgressPercent = progress.Percent;
  r.Claimed = cfg.Configured();
  r.Standalone = Standalone(cfg);
  if (queue != nullptr) {
    r.Queued = static_cast<int64_t>(queue->Len());
    r.Dropped = queue->Dropped();
  }
  if (build != nullptr) {
    r.BrokerUp = build->BrokerUp();
    // A standalone build, or one without a spool, has no bridge.
    if (auto bridge = build->Bridge()) {
      r.Accepted = bridge->Accepted();
      r.ImagesNotSent = bridge->ImagesNotSent();
    }
    if (auto at = build->LastDelivery()) r.LastDelivery = format_rfc3339(*at);
  }
  // The URL contains the key that callers of the webhook need, and the record is a file other
  // processes read, so only the masked form goes in.
  if (!webhook.URL().empty()) r.Webhook = webhook.Shown();
  return r;
}

}  // namespace corvane::pipeline
