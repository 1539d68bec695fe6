#include "desktop/app/app.hpp"
#include "desktop/app/app_impl.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <set>

#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/enrol/enrol.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/pipeline/pipeline.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::desktop {

using namespace std::chrono_literals;
using json::Json;

namespace {

constexpr const char* kDefaultEngineBase = "http://127.0.0.1:8010";
constexpr auto kHealthLimit = 4s;
constexpr auto kOwnerEvery = 2s;       // the owner's record and the attached window's look
constexpr auto kAskWait = 8s;          // how long Start or Stop waits for the owner to follow

// Staff's sentence when the service that ran recognition was stopped and nobody runs it now.
constexpr const char* kServiceStopped =
    "Recognition is stopped: an administrator stopped the Corvane service that runs it on this PC. "
    "Press Start to run it from this window instead.";

RecognitionRunner runnerOf(const pipeline::OwnerRecord& r) {
  return RecognitionRunner{.Here = false,
                           .Who = r.Service ? "service" : r.Program == pipeline::kProgramWindow ? "window" : "agent",
                           .Pid = r.Pid,
                           .CanControl = pipeline::MayAsk(r),
                           .Note = pipeline::MayAsk(r) ? std::string() : pipeline::WhoRuns(r)};
}

// The owner gave recognition up on purpose and was the service: its stop holds.
bool serviceStopped(const pipeline::Owner& o) {
  return !o.Held && o.Record && o.Record->Service && !o.Record->EndedAt.empty();
}

bool exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// --- records -----------------------------------------------------------------------------

json::Ordered ToJSON(const EngineStatus& s) {
  json::Ordered o;
  o["state"] = s.State;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["restarts"] = s.Restarts;
  o["reachable"] = s.Reachable;
  if (!s.Model.empty()) o["recognition_model"] = s.Model;
  if (!s.Cameras.empty()) o["cameras"] = s.Cameras;
  if (s.Progress) o["progress"] = json::Ordered{{"what", s.Progress->What}, {"percent", s.Progress->Percent}};
  if (!s.Since.empty()) o["since"] = s.Since;
  o["runner"] = json::Ordered{{"here", s.Runner.Here},
                              {"who", s.Runner.Who},
                              {"pid", s.Runner.Pid},
                              {"can_control", s.Runner.CanControl},
                              {"note", s.Runner.Note}};
  return o;
}

json::Ordered ToJSON(const PipelineStatus& s) {
  return json::Ordered{{"webhook_url", s.WebhookURL}, {"queued", s.Queued},         {"dropped", s.Dropped},
                       {"claimed", s.Claimed},        {"standalone", s.Standalone}, {"broker_up", s.BrokerUp},
                       {"accepted", s.Accepted},         {"attached", s.Attached}, {"last_delivery", s.LastDelivery},
                       {"images_not_sent", s.ImagesNotSent}};
}

json::Ordered ToJSON(const SessionInfo& s) {
  json::Ordered user;
  contract::headoffice::to_json(user, s.User);
  return json::Ordered{{"logged_in", s.LoggedIn},
                       {"user", user},
                       {"site_name", s.SiteName},
                       {"claimed", s.Claimed},
                       {"standalone", s.Standalone}};
}

json::Ordered ToJSON(const LiveSnapshot& s) {
  return json::Ordered{{"stats", s.Stats}, {"events", s.Events}, {"viewing", s.Viewing}};
}

// --- construction, start-up and shutdown --------------------------------------------------

App::App(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() {
  Shutdown(10s);
  // The closer joins the watch itself; it goes first so nothing else touches the watch meanwhile.
  impl_->closer = {};
  impl_->watch = {};
}

std::unique_ptr<App> App::NewApp(Options options) {
  std::unique_ptr<App> app(new App(std::move(options)));
  Impl& s = *app->impl_;
  // A file that fails to load still starts the program, on what could be read; it is never
  // written back from here (every save re-reads the file first).
  auto [loaded, err] = config::Load(s.cfgPath);
  if (err) logf(s.slog, "settings: {} (going on with defaults)", *err);
  s.cfg = loaded;
  s.last = platform::file_stamp(s.cfgPath);
  // One credentials holder for every engine client: fixed when known now, otherwise it follows
  // the file the engine writes on its first start.
  config::Config withCreds = loaded.WithEngineCredentials(paths::APICredentials());
  s.creds = std::make_shared<config::Creds>(paths::APICredentials(), withCreds.APIUser, withCreds.APIPassword);

  std::string cloudBase = platform::getenv("CORVANE_CLOUD");
  if (cloudBase.empty()) cloudBase = std::string(contract::headoffice::DefaultBase());
  s.cloud = std::make_unique<cloud::Client>(trim_right(cloudBase, '/'), net::ClientOptions{.timeout = 30s});
  std::string apiBase = loaded.APIBase.empty() ? std::string(kDefaultEngineBase) : loaded.APIBase;
  s.local = std::make_unique<local::Client>(apiBase, withCreds.APIUser, withCreds.APIPassword, s.creds);
  app->buildOps();
  return app;
}

void App::Startup(Context lifetime) {
  Impl& s = *impl_;
  Context ctx = lifetime.with_cancel();
  config::Config cfg;
  {
    std::unique_lock lock(s.mu);
    if (s.life) return;  // once
    s.life = ctx;
    cfg = s.cfg;
  }
  (void)paths::EnsureState();

  if (s.o.Relay) {
    if (auto r = s.o.Relay->start(s.local->Base(), s.creds); !r) {
      logf(s.slog, "camera relay unavailable, tiles will not load: {}", r.error());
    }
    cloud::Client* cloud = s.cloud.get();
    auto live = [cloud](const Context& c, std::string_view id, const cloud::LiveSink& sink) {
      return cloud->CameraLive(c, id, sink);
    };
    if (auto r = s.o.Relay->watchRemote(live); !r) logf(s.slog, "remote camera view unavailable: {}", r.error());
  }

  if (!cfg.SessionToken.empty()) {
    s.cloud->SetSession(cloud::Session{.Token = cfg.SessionToken,
                                       .RefreshToken = cfg.SessionRefresh,
                                       .User = cloud::User{.Email = cfg.SessionEmail}});
  }
  s.cloud->OnRefresh([this](const cloud::Session& session) { persistSession(session); });

  std::string exe = cfg.EngineExe;
  if (!exe.empty() && !platform::is_absolute(exe)) exe = platform::join(paths::InstallRoot(), exe);
  // On a shared install the engine is the one the administrator installed, whatever the
  // settings say; a problem with it is told when the engine starts.
  if (platform::engine_from_record()) {
    if (auto cmd = config::EngineCommandFor(cfg, paths::InstallRoot())) exe = cmd->program;
  }
  {
    std::unique_lock lock(s.mu);
    s.engineExe = exe;
  }


  engine::Options eo;
  eo.Command = [this](const Context&) -> Result<platform::ProcessSpec> {
    Impl& s = *impl_;
    config::Config now;
    {
      std::shared_lock lock(s.mu);
      now = s.cfg;
    }
    // Built at every start, so each start passes the webhook URL current then.
    auto cmd = config::EngineCommandFor(now, paths::InstallRoot(), [&s](std::string_view line) {
      if (!s.engineWarned.exchange(true)) logf(s.slog, "{}", line);
    });
    if (!cmd) return fail(cmd.error());
    return platform::ProcessSpec{.program = cmd->program, .args = cmd->args, .dir = cmd->dir, .env = engine::ChildEnv(webhookURL())};
  };
  // Opened by whichever process runs recognition (opening moves the previous log aside).
  eo.LogWriter = [this](std::string_view line) {
    std::shared_ptr<engine::LogSink> sink;
    {
      std::lock_guard lock(impl_->ownMu);
      sink = impl_->engineLog;
    }
    if (sink) sink->Write(line);
  };
  eo.Creds = s.creds;
  eo.HealthURL = s.local->Base() + std::string(contract::engine::kHealth);
  eo.StatsURL = s.local->Base() + std::string(contract::engine::kStats);
  eo.User = cfg.APIUser;
  eo.Password = cfg.APIPassword;
  eo.MaxRestarts = 0;
  eo.grace = s.o.EngineGrace;
  s.sup = engine::New(std::move(eo));

  // One process per state root runs recognition: a window opened beside a running agent or
  // service shows that one's engine and queue instead of starting its own. Nor does it start
  // one where an administrator stopped the service that ran it.
  auto owner = pipeline::LookAtOwner(paths::StateRoot());
  if (!serviceStopped(owner) && takeOwnership()) {
    restartPipeline();
  } else {
    s.attached = true;
    if (owner.Held && owner.Record) {
      logf(s.plog, "attached: {}", pipeline::WhoRuns(*owner.Record));
    } else {
      logf(s.plog, "attached: {}", kServiceStopped);
    }
  }

  auto every = s.o.WatchEvery > 0ms ? s.o.WatchEvery : std::chrono::milliseconds(10s);
  s.watch = std::jthread([this, ctx, every] {
    while (ctx.sleep(every)) checkConfig();
  });
  s.ownerWatch = std::jthread([this, ctx] {
    while (ctx.sleep(kOwnerEvery)) checkOwner();
  });

  if (s.attached) return;
  if (std::string missing = engineMissing(); missing.empty()) {
    s.sup->Start();
  } else {
    std::string path;
    {
      std::shared_lock lock(s.mu);
      path = s.engineExe;
    }
    logf(s.slog, "{} (looked for {})", missing, path);
  }
}

bool App::takeOwnership() {
  Impl& s = *impl_;
  auto took = pipeline::Ownership::TryTake(paths::StateRoot(), pipeline::kProgramWindow);
  if (!took) {
    // Without the lock this window can't tell whether another process runs recognition, so it
    // runs none itself and says why.
    std::string why = fmt::format("Recognition can't start on this PC: {}. Run corvane-setup again.", took.error());
    std::lock_guard lock(s.ownMu);
    if (why != s.ownErr) logf(s.slog, "{}", took.error());  // once, not at every look
    s.ownErr = why;
    return false;
  }
  if (!*took) return false;
  std::lock_guard lock(s.ownMu);
  s.ownErr.clear();
  s.owner = std::move(*took);
  if (!s.engineLog) {
    if (auto log = engine::LogFile(paths::EngineLog())) s.engineLog = *log;
  }
  s.attached = false;
  return true;
}

bool App::Attached() const { return impl_->attached.load(); }

void App::checkOwner() {
  Impl& s = *impl_;
  if (!s.attached) {
    // The owner's record, for windows attached to this one. No health probe: the engine's
    // health is asked of the engine by whoever shows it.
    std::shared_ptr<pipeline::Build> build;
    config::Config cfg;
    spool::Spool* queue = nullptr;
    {
      std::shared_lock lock(s.mu);
      build = s.build;
      cfg = s.cfg;
      queue = s.spool.get();
    }
    std::string missing = engineMissing();
    std::lock_guard lock(s.ownMu);
    if (!s.owner) return;
    pipeline::OwnerRecord r = pipeline::Describe(s.owner->Fresh(), *s.sup, cfg, queue, build.get(), s.webhook);
    if (!missing.empty()) r.EngineError = missing;
    s.owner->Publish(std::move(r));
    return;
  }
  auto o = pipeline::LookAtOwner(paths::StateRoot());
  if (o.Held || serviceStopped(o)) return;
  // The agent that ran recognition ended (or never was): this window takes over.
  if (!takeOwnership()) return;
  logf(s.plog, "{}", "taking over recognition on this PC");
  restartPipeline();
  if (engineMissing().empty()) s.sup->Start();
}

void App::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.closeMu);
    if (s.closed || s.closer.joinable()) return;
  }
  Context ctx = s.lifetime();
  ctx.cancel();
  // The steps run on a task of their own, so a piece that hangs cannot hold the program past
  // its deadline; the task is joined when the App goes.
  s.closer = std::jthread([this] {
    Impl& s = *impl_;
    if (s.o.Relay) s.o.Relay->stop();
    if (s.sup) s.sup->Stop();
    if (s.watch.joinable()) s.watch.join();
    if (s.ownerWatch.joinable()) s.ownerWatch.join();
    {
      std::lock_guard rebuild(s.rebuildMu);
      std::shared_ptr<pipeline::Build> build;
      {
        std::unique_lock lock(s.mu);
        build = s.build;
      }
      s.webhook.SetTarget(nullptr);
      if (build) build->Stop();
      s.webhook.Stop();
    }
    {
      // Last: the engine has gone, so whoever takes over finds its port free.
      std::lock_guard lock(s.ownMu);
      if (s.owner) {
        pipeline::OwnerRecord last = s.owner->Fresh();
        last.EngineState = "stopped";
        s.owner->Release(last);
        s.owner.reset();
      }
    }
    std::shared_ptr<engine::LogSink> engineLog;
    {
      std::lock_guard lock(s.ownMu);
      engineLog = s.engineLog;
    }
    if (engineLog) engineLog->Close();
    std::lock_guard lock(s.closeMu);
    s.closed = true;
    s.closeCv.notify_all();
  });
  std::unique_lock lock(s.closeMu);
  if (!s.closeCv.wait_for(lock, deadline, [&] { return s.closed; })) {
    logf(s.slog, "shutdown: still stopping after {} ms, leaving the rest to the process's end", deadline.count());
  }
}

std::string App::LogsDir() const { return platform::dir_of(paths::EngineLog()); }

std::string App::engineMissing() const {
  std::string path;
  {
    std::shared_lock lock(impl_->mu);
    path = impl_->engineExe;
  }
  if (path.empty()) return "The recognition engine is not set up on this computer yet.";
  if (exists(path)) return {};
  if (path.find("/AppTranslocation/") != std::string::npos) {
    return "macOS is running Corvane from a temporary read-only copy, because it was opened straight from Downloads. "
           "Move Corvane to your Applications folder and open it from there, then run corvane-setup.";
  }
  return "The recognition engine is not installed on this computer yet. Run corvane-setup from the folder you "
         "unzipped, then press Start.";
}

std::string App::webhookURL() const { return impl_->webhook.URL(); }

config::Config App::Settings() const {
  std::shared_lock lock(impl_->mu);
  return impl_->cfg;
}

// --- pipeline ----------------------------------------------------------------------------

void App::restartPipeline() {
  Impl& s = *impl_;
  std::lock_guard rebuild(s.rebuildMu);
  Context life = Context::background();
  {
    std::shared_lock lock(s.mu);
    if (!s.life || s.life->done()) return;  // not started yet, or shutting down
    life = *s.life;
  }
  if (s.attached) return;  // the owning process takes the new settings itself
  config::Config cfg = Settings();
  Logger* log = s.plog;

  std::shared_ptr<pipeline::Build> next;
  if (pipeline::Standalone(cfg)) {
    log->line("standalone: recognition runs locally, nothing is reported");
  } else if (!s.spool) {
    // Opened once for the program; a folder that failed before is tried again at the next build.
    auto opened = spool::Spool::Open(paths::SpoolDir(), static_cast<int>(std::min<int64_t>(cfg.SpoolMax, INT32_MAX)), log);
    if (!opened) {
      log->printf("spool unavailable, detections will not be recorded: {}", opened.error());
    } else {
      std::unique_lock lock(s.mu);
      s.spool = std::move(*opened);
    }
  }
  const bool runs = pipeline::Standalone(cfg) || s.spool != nullptr;
  if (runs) {
    next = std::make_shared<pipeline::Build>(
        life, cfg,
        pipeline::Shared{.Spool = pipeline::Standalone(cfg) ? nullptr : s.spool.get(),
                         .Waker = &s.waker,
                         .Creds = s.creds,
                         .Log = log,
                         .ImageRoot = paths::EngineData(),
                         .Heartbeat = [this](const Context& c) { return heartbeatWithin(c); },
                         .BrokerTimings = s.o.BrokerTimings});
  }
  // The new bridge takes the engine's events before the old build stops, so none arrives at a
  // bridge with the old shop's topic while the swap is under way.
  s.webhook.SetTarget(next ? next->Bridge() : nullptr);
  std::shared_ptr<pipeline::Build> old;
  {
    std::unique_lock lock(s.mu);
    old = s.build;
  }
  if (old) old->Stop();
  {
    std::unique_lock lock(s.mu);
    s.build = next;
  }
  if (next) {
    next->StartCameras();
    if (next->Bridge()) {
      const bool first = s.webhook.URL().empty();
      if (auto r = s.webhook.Listen(); !r) {
        log->printf("event bridge failed to start: {}", r.error());
      } else if (first) {
        log->printf("event bridge on {}", s.webhook.Shown());
      }
      if (cfg.Configured()) {
        if (auto err = next->StartDelivery()) log->printf("broker unavailable, queuing locally: {}", *err);
        if (next->HasBroker()) log->line("broker pump running");
      }
    }
  }
  rebuilds_++;
}

void App::checkConfig() {
  Impl& s = *impl_;
  platform::FileStamp stamp = platform::file_stamp(s.cfgPath);
  {
    std::shared_lock lock(s.mu);
    if (!stamp.exists || stamp == s.last) return;
  }
  auto [loaded, err] = config::Load(s.cfgPath);
  bool changed = false;
  {
    std::unique_lock lock(s.mu);
    s.last = stamp;  // a bad file is read again only after it changes again
    if (err) return;
    changed = pipeline::RebuildNeeded(loaded, s.cfg);
    if (changed) {
      s.cfg = loaded;
      if (loaded.SessionToken.empty()) s.cloud->Clear();
    }
  }
  if (changed) restartPipeline();
}

PipelineStatus App::Pipeline() const {
  Impl& s = *impl_;
  PipelineStatus p;
  std::shared_ptr<pipeline::Build> build;
  config::Config cfg;
  spool::Spool* queue = nullptr;
  {
    std::shared_lock lock(s.mu);
    build = s.build;
    cfg = s.cfg;
    queue = s.spool.get();  // opened once, never closed while the App lives
  }
  // The key stays with the engine: the page sees the address with the key masked.
  if (!s.webhook.URL().empty()) p.WebhookURL = s.webhook.Shown();
  if (queue != nullptr) {
    p.Queued = static_cast<int64_t>(queue->Len());
    p.Dropped = queue->Dropped();
  }
  p.Claimed = cfg.Configured();
  p.Standalone = pipeline::Standalone(cfg);
  if (build) {
    p.BrokerUp = build->BrokerUp();
    if (auto bridge = build->Bridge()) {
      p.Accepted = bridge->Accepted();
      p.ImagesNotSent = bridge->ImagesNotSent();
    }
    if (auto at = build->LastDelivery()) p.LastDelivery = format_rfc3339(*at);
  }
  if (s.attached) {
    // What only the owning process knows, as it last wrote it.
    p.Attached = true;
    auto o = pipeline::LookAtOwner(paths::StateRoot());
    if (o.Held && o.Record) {
      p.WebhookURL = o.Record->Webhook;
      p.Queued = o.Record->Queued;
      p.Dropped = o.Record->Dropped;
      p.BrokerUp = o.Record->BrokerUp;
      p.Accepted = o.Record->Accepted;
      p.LastDelivery = o.Record->LastDelivery;
      p.ImagesNotSent = o.Record->ImagesNotSent;
    } else {
      p.BrokerUp = false;
    }
  }
  return p;
}

std::string App::heartbeat() const { return heartbeatWithin(impl_->lifetime()); }

std::string App::heartbeatWithin(const Context& ctx) const {
  Impl& s = *impl_;
  Json body = Json::object();
  body["sent_at"] = format_rfc3339(std::chrono::system_clock::now());
  spool::Spool* queue = nullptr;
  {
    std::shared_lock lock(s.mu);
    queue = s.spool.get();
  }
  if (queue != nullptr) {
    body["queued"] = queue->Len();
    body["dropped"] = queue->Dropped();
  }
  EngineStatus st = Status(ctx);
  body["engine_state"] = st.State;
  if (!st.Model.empty()) body["recognition_model"] = st.Model;
  if (st.Reachable) body["cameras"] = st.Cameras;
  return json::dump(body);
}

// --- session, claim and standalone --------------------------------------------------------

SessionInfo App::Session() const {
  Impl& s = *impl_;
  std::shared_lock lock(s.mu);
  return SessionInfo{.LoggedIn = s.cloud->LoggedIn(),
                     .User = s.cloud->User(),
                     .SiteName = s.cfg.SiteName,
                     .Claimed = s.cfg.Configured(),
                     .Standalone = pipeline::Standalone(s.cfg)};
}

void App::persistSession(const cloud::Session& session) {
  Impl& s = *impl_;
  std::lock_guard save(s.saveMu);
  std::string token, refresh, email;
  {
    std::unique_lock lock(s.mu);
    s.cfg.SessionToken = session.Token;
    s.cfg.SessionRefresh = session.RefreshToken;
    if (!session.User.Email.empty()) s.cfg.SessionEmail = session.User.Email;
    token = s.cfg.SessionToken;
    refresh = s.cfg.SessionRefresh;
    email = s.cfg.SessionEmail;
  }
  // Only the sign-in fields change in the file; a file that can't be read keeps them in memory.
  (void)config::Update(s.cfgPath, [&](config::Config& c) -> Result<void> {
    c.SessionToken = token;
    c.SessionRefresh = refresh;
    c.SessionEmail = email;
    return {};
  });
}

Result<SessionInfo> App::Login(const Context& ctx, std::string_view email, std::string_view password) {
  auto session = impl_->cloud->Login(ctx.with_timeout(30s), email, password);
  if (!session) return fail(session.error());
  persistSession(*session);
  return Session();
}

SessionInfo App::Logout(const Context& ctx) {
  Impl& s = *impl_;
  (void)s.cloud->Logout(ctx.with_timeout(10s));
  {
    std::lock_guard save(s.saveMu);
    {
      std::unique_lock lock(s.mu);
      s.cfg.SessionToken.clear();
      s.cfg.SessionRefresh.clear();
      s.cfg.SessionEmail.clear();
    }
    (void)config::Update(s.cfgPath, [](config::Config& c) -> Result<void> {
      c.SessionToken.clear();
      c.SessionRefresh.clear();
      c.SessionEmail.clear();
      return {};
    });
  }
  return Session();
}

Result<SessionInfo> App::Claim(const Context& ctx, std::string_view code) {
  Impl& s = *impl_;
  std::string trimmed(trim_space(code));
  if (trimmed.empty()) return failf("type the installation code you were given");
  // The enrolment route takes no bearer token and its answer is checked for completeness.
  const std::string base = s.cloud->Base();
  auto boot = enrol::Claim(ctx.with_timeout(30s), base, trimmed);
  if (!boot) return fail(boot.error());
  {
    std::lock_guard save(s.saveMu);
    // The claim is applied to a copy and written (certificate and settings together) before
    // the program takes it over.
    auto stored = enrol::StoreClaim(Settings(), *boot, base, s.cfgPath, paths::BrokerCA());
    if (!stored) return fail(stored.error());
    std::unique_lock lock(s.mu);
    s.cfg = *stored;
    s.cfg.path = s.cfgPath;
    s.cloud->Clear();
  }
  restartPipeline();
  return Session();
}

Result<SessionInfo> App::RunStandalone() {
  Impl& s = *impl_;
  std::lock_guard save(s.saveMu);
  {
    std::unique_lock lock(s.mu);
    s.cfg.Standalone = true;
  }
  auto saved = config::Update(s.cfgPath, [](config::Config& c) -> Result<void> {
    c.Standalone = true;
    return {};
  });
  if (!saved) return fail(wrapf(saved.error(), "could not save this choice: {}", saved.error()));
  return Session();
}

// --- engine ------------------------------------------------------------------------------

EngineStatus App::Status(const Context& ctx) const {
  Impl& s = *impl_;
  EngineStatus st;
  if (!s.sup) return st;
  if (s.attached) {
    // The engine's state as its owner last wrote it; its health from the engine itself.
    auto o = pipeline::LookAtOwner(paths::StateRoot());
    if (o.Held && o.Record) {
      st.State = o.Record->EngineState;
      st.Error = o.Record->EngineError;
      st.Restarts = o.Record->Restarts;
      st.Since = o.Record->EngineSince;
      if (!o.Record->ProgressWhat.empty()) st.Progress = engine::Progress{o.Record->ProgressWhat, o.Record->ProgressPercent};
      st.Runner = runnerOf(*o.Record);
    } else {
      std::string why;
      {
        std::lock_guard lock(s.ownMu);
        why = s.ownErr;
      }
      st.Runner = RecognitionRunner{.Here = false, .Who = "", .Pid = 0, .CanControl = true, .Note = why.empty() ? kServiceStopped : why};
    }
  } else {
    auto report = s.sup->State();
    st.State = std::string(engine::to_string(report.state));
    if (report.err) st.Error = report.err->text();
    st.Restarts = s.sup->Restarts();
    if (auto p = s.sup->Progress(); !p.What.empty()) st.Progress = p;
    if (std::string missing = engineMissing(); !missing.empty()) st.Error = missing;
    st.Runner.Pid = platform::current_pid();
    std::lock_guard lock(s.ownMu);
    if (s.owner) st.Since = s.owner->Since(st.State);
  }
  if (auto health = s.sup->Health(ctx.with_timeout(kHealthLimit))) {
    st.Reachable = true;
    st.Model = health->RecognitionModel;
    st.Cameras = health->Cameras;
  }
  return st;
}

EngineStatus App::StartEngine(const Context& ctx) {
  Impl& s = *impl_;
  if (s.attached) {
    auto o = pipeline::LookAtOwner(paths::StateRoot());
    if (o.Held) return askOwner(ctx, "start");
    // Nobody runs recognition (the service was stopped): staff chose to run it here.
    if (takeOwnership()) {
      logf(s.plog, "{}", "taking over recognition on this PC");
      restartPipeline();
    } else {
      return Status(ctx);
    }
  }
  if (std::string missing = engineMissing(); !missing.empty()) {
    EngineStatus st = Status(ctx);
    st.Error = missing;
    return st;
  }
  if (impl_->sup) impl_->sup->Start();
  return Status(ctx);
}

EngineStatus App::StopEngine(const Context& ctx) {
  if (impl_->attached) return askOwner(ctx, "stop");
  if (impl_->sup) impl_->sup->Stop();
  return Status(ctx);
}

EngineStatus App::askOwner(const Context& ctx, std::string_view what) {
  const std::string root = paths::StateRoot();
  auto o = pipeline::LookAtOwner(root);
  if (!o.Held || !o.Record || !pipeline::MayAsk(*o.Record)) return Status(ctx);
  if (auto r = pipeline::Ask(root, what); !r) {
    EngineStatus st = Status(ctx);
    st.Error = fmt::format("could not ask {} to {} recognition: {}", pipeline::WhoRuns(*o.Record), what, r.error());
    return st;
  }
  // The owner looks for notes every two seconds and rewrites its record when its state moves.
  const bool stop = what == "stop";
  Context limit = ctx.with_timeout(kAskWait);
  do {
    auto now = pipeline::LookAtOwner(root);
    if (!now.Held || !now.Record) break;
    if ((now.Record->EngineState == "stopped") == stop) break;
  } while (limit.sleep(250ms));
  return Status(ctx);
}

// --- live view ---------------------------------------------------------------------------

Result<LiveSnapshot> App::liveFromCloud(const Context& ctx) {
  Impl& s = *impl_;
  auto sites = s.cloud->Sites(ctx);
  if (!sites) return fail(sites.error());
  auto arrivals = s.cloud->Arrivals(ctx, 40);
  if (!arrivals) return fail(arrivals.error());
  int64_t up = 0, total = 0;
  double worst = 0;
  for (const auto& site : *sites) {
    up += site.CamerasUp;
    total += site.CamerasTotal;
    if (site.FractionBelowGate > worst) worst = site.FractionBelowGate;
  }
  std::set<std::string> visitors;
  Json events = Json::array();
  for (const auto& a : *arrivals) {
    if (!a.VisitorID.empty()) visitors.insert(a.VisitorID);
    events.push_back(Json{{"type", a.IsNewVisitor ? "person.new" : "person.seen"},
                          {"ts", a.OccurredAt},
                          {"camera_id", a.CameraID},
                          {"data", Json{{"label", a.Label},
                                        {"ref", a.Ref},
                                        {"site", a.Site},
                                        {"similarity", a.Similarity},
                                        {"attributes", a.Attributes.is_object() ? a.Attributes : Json(nullptr)}}}});
  }
  LiveSnapshot snap;
  snap.Stats = Json{{"cameras", Json::array()},
                    {"gallery", Json{{"identities", visitors.size()}, {"sightings", arrivals->size()}}},
                    {"cameras_up", up},
                    {"cameras_total", total},
                    {"fraction_below_gate", worst}};
  snap.Events = std::move(events);
  snap.Viewing = true;
  return snap;
}

Result<LiveSnapshot> App::Live(const Context& ctx) {
  Impl& s = *impl_;
  Context limit = ctx.with_timeout(15s);
  auto stats = s.local->Stats(limit);
  Result<Json> events = stats ? s.local->Events(limit, 40) : Result<Json>(fail(stats.error()));
  if (stats && events) {
    return LiveSnapshot{.Stats = std::move(*stats), .Events = std::move(*events), .Viewing = false};
  }
  if (s.cloud->LoggedIn()) return liveFromCloud(limit);
  return fail(events.error());
}

std::string App::StreamURL(std::string_view id) const {
  // Only the relay's address: a direct engine address would need the engine's credentials,
  // which never go to the page, so without the relay there is no stream.
  if (!impl_->o.Relay) return {};
  return impl_->o.Relay->urlFor(id, "stream.mjpeg");
}

std::string App::RemoteStreamURL(std::string_view id) const {
  if (!impl_->o.Relay || !impl_->cloud->LoggedIn()) return {};
  return impl_->o.Relay->urlFor(id, "live.mjpeg");
}

}  // namespace corvane::desktop
