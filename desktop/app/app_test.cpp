// App in-process, as the window shell drives it: the engine simulator as the real supervised
// child, the head-office simulator taking visits from a real Mosquitto broker.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "agent/pkg/pipeline/owner.hpp"
#include "desktop/app/app.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testutil::eventually;
using testutil::ScopedEnv;
using testutil::TempDir;

size_t countIn(const std::string& dir) { return testutil::list_dir(dir).size(); }
size_t threads() { return countIn("/proc/self/task"); }
size_t descriptors() { return countIn("/proc/self/fd"); }

// A relay that hands out recognisable URLs, for the stream operations.
class FakeRelay final : public StreamRelay {
 public:
  Result<void> start(const std::string& base, std::shared_ptr<config::Creds> creds) override {
    started_base = base;
    started_creds = std::move(creds);
    return {};
  }
  Result<void> watchRemote(LiveFn live) override {
    remote = std::move(live);
    return {};
  }
  std::string urlFor(std::string_view id, std::string_view file) override {
    if (id.find(' ') != std::string_view::npos) return {};
    return "http://127.0.0.1:1/k/" + std::string(id) + "/" + std::string(file);
  }
  void stop() override { stopped = true; }

  std::string started_base;
  std::shared_ptr<config::Creds> started_creds;
  LiveFn remote;
  std::atomic<bool> stopped{false};
};

class Desktop : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string state = tmp.file("state");
  int engine_port = testutil::free_port();
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho{{"--mqtt-url", broker.url(), "--mqtt-subscribe", "--no-seed"}};
  ScopedEnv data{"CORVANE_DATA_DIR", state};
  ScopedEnv key{"CORVANE_MACHINE_KEY", tmp.file("machine.key")};
  ScopedEnv cloud{"CORVANE_CLOUD", ho.url() + "//"};
  ScopedEnv port{"CORVANE_SIM_PORT", std::to_string(engine_port)};
  ScopedEnv visits{"CORVANE_SIM_VISIT_SECONDS", "0.5"};
  ScopedEnv delay{"CORVANE_SIM_ANSWER_DELAY", std::nullopt};
  std::string config_path = state + "/agent.json";
  Logger quiet{[this](std::string_view line) { log_lines += std::string(line); }, Logger::Zone::local};
  std::string log_lines;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::unique_ptr<App> app;

  // The settings of a PC whose engine is the simulator; nothing about head office.
  nlohmann::json engineSettings() {
    return {{"engine_exe", testutil::sims::python()},
            {"engine_args", {"-m", "corvane", "run"}},
            {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
            {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
  }
  void writeSettings(const nlohmann::json& s) {
    mkdir(state.c_str(), 0700);
    testutil::write_text(config_path, s.dump(2));
  }
  // One camera in the engine and the same one in head office's list, so visits flow.
  void oneCamera() {
    mkdir(state.c_str(), 0700);
    mkdir((state + "/data").c_str(), 0700);
    testutil::write_text(state + "/data/cameras.json", R"([{"id":"door","label":"Door","host":"10.0.0.5"}])");
    ho.call("PUT", "/_sim/sites/demo-shop/cameras",
            {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  }
  void start(Options o = {}) {
    o.PipelineLog = &quiet;
    o.StartupLog = &quiet;
    if (!o.Relay) o.Relay = relay;
    if (o.WatchEvery == 0ms) o.WatchEvery = 200ms;
    o.EngineGrace = 3s;
    app = App::NewApp(o);
    app->Startup(Context::background());
  }
  void TearDown() override {
    if (app) app->Shutdown(15s);
    app.reset();
  }
  Result<Json> call(const std::string& op, Json args = Json::array()) {
    auto it = app->Operations().find(op);
    if (it == app->Operations().end()) return failf("no operation {}", op);
    return it->second(Context::background(), args);
  }
  Json ok(const std::string& op, Json args = Json::array()) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().text());
    return r ? *r : Json();
  }
  bool engineReachable(std::chrono::seconds limit = 60s) {
    return eventually([&] { return ok("EngineStatus").value("reachable", false); }, limit);
  }
  config::Config onDisk() { return config::Load(config_path).config; }
  std::vector<std::string> visitIDs() {
    std::vector<std::string> ids;
    for (const auto& v : ho.call("GET", "/_sim/visits")) ids.push_back(v.value("event_id", ""));
    return ids;
  }
};

// A fresh PC: no claim, no credentials until the engine writes them. It records locally, then a
// claim turns it into a reporting shop without restarting the engine and without losing a visit.
TEST_F(Desktop, FreshPcThenClaimDeliversEveryVisitWithoutEngineRestart) {
  writeSettings(engineSettings());
  oneCamera();
  start();

  // The engine writes its credentials only now; the shared holder follows them.
  ASSERT_TRUE(engineReachable()) << log_lines;
  Json pipe = ok("PipelineStatus");
  EXPECT_EQ(pipe["claimed"], false);
  EXPECT_EQ(pipe["standalone"], false);
  EXPECT_EQ(pipe["broker_up"], false);
  const std::string shown = pipe["webhook_url"];
  EXPECT_TRUE(shown.starts_with("http://127.0.0.1:")) << shown;
  EXPECT_EQ(shown.find(app->webhookURL().substr(app->webhookURL().rfind('/') + 1)), std::string::npos)
      << "the page never sees the webhook key";
  Json session = ok("Session");
  EXPECT_EQ(session["logged_in"], false);
  EXPECT_EQ(session["claimed"], false);

  auto claimErr = call("Claim", Json::array({"  \n"}));
  ASSERT_FALSE(claimErr);
  EXPECT_EQ(claimErr.error().text(), "type the installation code you were given");

  const auto t0 = std::chrono::steady_clock::now();
  Json claimed = ok("Claim", Json::array({" DEMO-SHOP-1\n"}));
  EXPECT_EQ(claimed["claimed"], true);
  EXPECT_EQ(claimed["standalone"], false);
  EXPECT_EQ(claimed["logged_in"], false);
  EXPECT_EQ(claimed["site_name"], "Demo Shop");
  const double afterClaim =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  ASSERT_TRUE(eventually([&] { return !visitIDs().empty(); }, 60s)) << log_lines;
  const double firstVisit = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("figure: claim to first visit at head office: %.2f s\n", firstVisit);

  auto file = onDisk();
  EXPECT_TRUE(file.Configured());
  EXPECT_EQ(file.CloudBase, ho.url());
  EXPECT_EQ(file.APIUser, "") << "credentials read from the engine's file are not pinned in agent.json";
  EXPECT_EQ(file.APIPassword, "");
  EXPECT_TRUE(ok("PipelineStatus")["broker_up"].get<bool>());

  // Every visit the engine posted after the claim reached head office.
  std::this_thread::sleep_for(3s);
  net::HttpClient http;
  auto who = config::EngineCredentials(state + "/data/api_credentials.txt");
  auto events = http.send(Context::background().with_timeout(10s),
                          net::Request{.url = "http://127.0.0.1:" + std::to_string(engine_port) + "/api/events?limit=500",
                                       .basic = net::BasicAuth{who.user, who.password}});
  ASSERT_TRUE(events && events->status == 200);
  nlohmann::json posted = nlohmann::json::parse(events->body);
  std::vector<std::string> want;
  for (const auto& e : posted) {
    double ts = e.value("ts", 0.0);
    if (ts <= afterClaim) continue;
    want.push_back(bridge::eventID("cv/demo.demo-shop", e.value("camera_id", ""),
                                   e["data"].value("identity_id", int64_t{0}), ts));
  }
  ASSERT_GE(want.size(), 3u);
  std::vector<std::string> missing;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = visitIDs();
        missing.clear();
        for (const auto& id : want) {
          if (std::find(got.begin(), got.end(), id) == got.end()) missing.push_back(id);
        }
        return missing.empty();
      },
      30s))
      << missing.size() << " of " << want.size() << " visits missing, first " << missing.front();
  Json engine = ok("EngineStatus");
  EXPECT_EQ(engine["state"], "running");
  EXPECT_EQ(engine["restarts"], 0);

  // The desktop heartbeat: no agent version, the spool's counts and the engine's state.
  auto beat = nlohmann::json::parse(app->heartbeat());
  std::vector<std::string> keys;
  for (const auto& [k, v] : beat.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cameras", "dropped", "engine_state", "queued", "recognition_model",
                                            "sent_at"}))
      << beat.dump();
  EXPECT_EQ(beat["engine_state"], "running");
  EXPECT_TRUE(beat["sent_at"].get<std::string>().ends_with("Z"));
}

// Sign-in, refresh and sign-out are stored; a `corvane-agent claim` made meanwhile survives the
// desktop's own saves, and the settings watch takes it over.
TEST_F(Desktop, SessionSavesKeepAClaimMadeByTheAgentMeanwhile) {
  writeSettings(engineSettings());
  // The watch looks only when the test says, so a session save lands between the agent's
  // claim and the watch's next look, as it can within the watch's 10 seconds.
  start(Options{.WatchEvery = 1h});
  auto bad = call("Login", Json::array({"manager@example.com", "wrong"}));
  ASSERT_FALSE(bad);
  Json in = ok("Login", Json::array({"manager@example.com", "corvane"}));
  EXPECT_EQ(in["logged_in"], true);
  EXPECT_EQ(in["user"]["email"], "manager@example.com");
  auto file = onDisk();
  EXPECT_FALSE(file.SessionToken.empty());
  EXPECT_EQ(file.SessionEmail, "manager@example.com");

  // Head office's reports pass through while signed in.
  EXPECT_TRUE(ok("Footfall", {"2026-01-01", "2026-01-07", "day"}).contains("points"));
  EXPECT_TRUE(ok("Sales", {"2026-01-01", "2026-01-07"}).contains("currency"));
  EXPECT_TRUE(ok("Customers", {"", 0}).is_array());
  EXPECT_TRUE(ok("Sites").is_array());
  EXPECT_TRUE(ok("RecentArrivals", {0}).is_array());
  // Somebody head office does not know: null, so the page keeps its warning before saving.
  EXPECT_TRUE(ok("VisitorProfile", Json::array({"vis-999"})).is_null());
  EXPECT_TRUE(ok("Ask", Json::array({Json::array({{{"role", "user"}, {"text", "How busy was today?"}}})})).contains("text"));
  EXPECT_FALSE(call("Footfall", {1, 2, 3}));

  // The console agent claims the PC while the desktop runs.
  auto r = testutil::run_program(CORVANE_AGENT_BIN, {"claim", "DEMO-SHOP-1"},
                                 {.env = {{"CORVANE_CLOUD", ho.url()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(onDisk().Configured());

  // Head office expires the token; the next request refreshes it and the desktop stores it.
  const std::string before = file.SessionToken;
  ho.call("POST", "/_sim/tokens/expire");
  ok("Sites");
  ASSERT_TRUE(eventually([&] {
    auto now = onDisk();
    return !now.SessionToken.empty() && now.SessionToken != before;
  }));
  file = onDisk();
  EXPECT_TRUE(file.Configured()) << "the session save kept the agent's claim";
  EXPECT_EQ(file.SiteID, "demo-shop");

  EXPECT_EQ(file.SessionEmail, "manager@example.com");

  // The watch sees the claim and rebuilds into the claimed pipeline, still signed in.
  EXPECT_EQ(ok("PipelineStatus")["claimed"], false);
  app->checkConfig();
  EXPECT_EQ(ok("PipelineStatus")["claimed"], true) << log_lines;
  EXPECT_TRUE(eventually([&] { return ok("PipelineStatus")["broker_up"].get<bool>(); }, 30s));
  EXPECT_EQ(ok("Session")["logged_in"], true);

  Json out = ok("Logout");
  EXPECT_EQ(out["logged_in"], false);
  file = onDisk();
  EXPECT_EQ(file.SessionToken, "");
  EXPECT_EQ(file.SessionRefresh, "");
  EXPECT_EQ(file.SessionEmail, "");
  EXPECT_TRUE(file.Configured());

  // A restart restores a stored session with only the e-mail address known.
  ok("Login", Json::array({"manager@example.com", "corvane"}));
  app->Shutdown(15s);
  app.reset();
  start();
  Json restored = ok("Session");
  EXPECT_EQ(restored["logged_in"], true);
  EXPECT_EQ(restored["user"]["email"], "manager@example.com");
  EXPECT_EQ(restored["claimed"], true);
}

// A settings file that fails to load is never written from memory; a change the old
// time-only watch would miss (same time, same size) is seen.
TEST_F(Desktop, SettingsFileFaults) {
  nlohmann::json broken = engineSettings();
  broken["client_id"] = "acme";
  broken["spool_max"] = "lots";
  writeSettings(broken);
  const std::string text = testutil::read_text(config_path);
  start();
  ok("Login", Json::array({"manager@example.com", "corvane"}));
  EXPECT_EQ(ok("Session")["logged_in"], true);
  ok("Logout");
  auto standalone = call("RunStandalone");
  ASSERT_FALSE(standalone);
  EXPECT_TRUE(standalone.error().text().starts_with("could not save this choice: config ")) << standalone.error().text();
  EXPECT_EQ(testutil::read_text(config_path), text) << "the broken file was left as it was";

  // Now a good file; then another one of the same size written within the same time stamp.
  nlohmann::json good = engineSettings();
  good["agent_token"] = "token-aaaa";
  good["install_id"] = "0a1b2c3d";  // so loading it does not rewrite it
  writeSettings(good);
  ASSERT_TRUE(eventually([&] { return app->Settings().AgentToken == "token-aaaa"; }, 10s));
  struct stat first{};
  ASSERT_EQ(stat(config_path.c_str(), &first), 0);
  const uint64_t rebuilds = app->Rebuilds();
  good["agent_token"] = "token-bbbb";
  testutil::write_text(config_path + ".new", good.dump(2));
  struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (config_path + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(std::rename((config_path + ".new").c_str(), config_path.c_str()), 0);
  struct stat second{};
  ASSERT_EQ(stat(config_path.c_str(), &second), 0);
  ASSERT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  ASSERT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  ASSERT_EQ(second.st_size, first.st_size);
  EXPECT_TRUE(eventually([&] { return app->Settings().AgentToken == "token-bbbb"; }, 10s));
  // The new settings are taken before the rebuild they cause is counted.
  EXPECT_TRUE(eventually([&] { return app->Rebuilds() > rebuilds; }, 10s)) << app->Rebuilds() << " vs " << rebuilds;
}

// Twenty rebuilds leave the thread and descriptor counts where they were: every build's tasks
// are stopped and joined, and the readers see whole builds meanwhile.
TEST_F(Desktop, RebuildsLeaveNothingBehind) {
  nlohmann::json s = engineSettings();
  writeSettings(s);
  ASSERT_TRUE(testutil::run_program(CORVANE_AGENT_BIN, {"claim", "DEMO-SHOP-1"}, {.env = {{"CORVANE_CLOUD", ho.url()}}})
                  .status == 0);
  start();
  ASSERT_TRUE(eventually([&] { return ok("PipelineStatus")["broker_up"].get<bool>(); }, 30s)) << log_lines;
  ASSERT_TRUE(engineReachable());
  std::this_thread::sleep_for(2s);
  const size_t threadsBefore = threads();
  const size_t fdsBefore = descriptors();

  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  std::jthread reader([&] {
    while (reading) {
      Json p = ok("PipelineStatus");
      EXPECT_EQ(p["claimed"], true);
      reads++;
    }
  });
  // Rebuilds from two sides at once: page calls and settings changes.
  std::jthread other([&] {
    for (int i = 0; i < 10; i++) app->restartPipeline();
  });
  for (int i = 0; i < 10; i++) app->restartPipeline();
  other.join();
  reading = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(app->Rebuilds(), 21u);
  ASSERT_TRUE(eventually([&] { return ok("PipelineStatus")["broker_up"].get<bool>(); }, 30s));
  // Threads of the HTTP pools settle; allow them a moment. A few connections the HTTP clients
  // keep for their next request may be open now and not before (the count doesn't grow with the
  // number of rebuilds).
  EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore + 2; }, 20s))
      << threads() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(eventually([&] { return descriptors() <= fdsBefore + 4; }, 20s))
      << descriptors() << " descriptors, " << fdsBefore << " before";
}

// Every engine, camera and live operation of the page against the simulators.
TEST_F(Desktop, EngineCameraAndLiveOperations) {
  writeSettings(engineSettings());
  start();
  ASSERT_TRUE(engineReachable()) << log_lines;
  EXPECT_EQ(relay->started_base, "http://127.0.0.1:" + std::to_string(engine_port));
  EXPECT_NE(relay->started_creds, nullptr);
  EXPECT_TRUE(relay->remote);

  struct Case {
    std::string op;
    Json args;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"SaveCamera", {"", {{"id", "front door"}, {"label", "Front"}, {"host", "10.0.0.9"}}},
       [](const Json& r) { EXPECT_EQ(r["id"], "front door"); }},
      {"SaveCamera", {"front door", {{"label", "Front door"}}}, [](const Json& r) { EXPECT_EQ(r["label"], "Front door"); }},
      {"Cameras", Json::array(),
       [](const Json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["id"], "front door");
       }},
      {"TestCamera", {{{"host", "refused.local"}}}, [](const Json& r) { EXPECT_EQ(r["ok"], false); }},
      {"DiscoverCameras", Json::array(), [](const Json& r) { EXPECT_TRUE(r.contains("cameras")); }},
      {"StartPlacementCheck", {"front door", 20}, [](const Json& r) { EXPECT_TRUE(r.is_object()); }},
      {"PlacementResult", {"front door"}, [](const Json& r) { EXPECT_TRUE(r.contains("running")); }},
      {"Live", Json::array(),
       [](const Json& r) {
         EXPECT_EQ(r["viewing"], false);
         EXPECT_TRUE(r["stats"].contains("cameras"));
         EXPECT_LE(r["events"].size(), 40u);
       }},
      {"LocalIdentities", {0}, [](const Json& r) { EXPECT_TRUE(r.is_array()); }},
      {"LocalSightings", {3}, [](const Json& r) { EXPECT_TRUE(r.is_array()); }},
      {"StreamURL", {"door"}, [](const Json& r) { EXPECT_EQ(r, "http://127.0.0.1:1/k/door/stream.mjpeg"); }},
      {"StreamURL", {"front door"}, [](const Json& r) { EXPECT_EQ(r, "") << "no direct engine URL"; }},
      {"RemoteStreamURL", {"door"}, [](const Json& r) { EXPECT_EQ(r, ""); }},
      {"DeleteCamera", {"front door"}, [](const Json& r) { EXPECT_TRUE(r.is_null()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    c.check(ok(c.op, c.args));
  }
  auto gone = call("DeleteCamera", {"front door"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("engine DELETE /api/cameras/front%20door: 404 Not Found")) << gone.error().text();
  EXPECT_FALSE(call("TestCamera", {"not an object"}));

  // The page's polling mix: session, engine status, pipeline status and live view at once.
  std::vector<double> times;
  std::mutex timesMu;
  {
    std::vector<std::jthread> pollers;
    for (std::string op : {"Session", "EngineStatus", "PipelineStatus", "Live"}) {
      pollers.emplace_back([&, op] {
        for (int i = 0; i < 40; i++) {
          auto t = std::chrono::steady_clock::now();
          auto r = call(op);
          double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
          EXPECT_TRUE(r) << op;
          std::lock_guard lock(timesMu);
          times.push_back(ms);
        }
      });
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("figure: page operations under the polling mix: p95 %.1f ms, p50 %.1f ms over %zu calls\n",
              times[times.size() * 95 / 100], times[times.size() / 2], times.size());

  // Signed in with the engine down: head office stands in.
  ok("Login", Json::array({"manager@example.com", "corvane"}));
  EXPECT_EQ(ok("RemoteStreamURL", {"door"}), "http://127.0.0.1:1/k/door/live.mjpeg");
  Json stopped = ok("StopEngine");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["reachable"], false);
  Json remote = ok("Cameras");
  ASSERT_TRUE(remote.is_array());
  for (const auto& c : remote) EXPECT_EQ(c["remote"], true);
  Json live = ok("Live");
  EXPECT_EQ(live["viewing"], true);
  EXPECT_EQ(live["stats"]["cameras"], Json::array());
  ok("Logout");
  auto down = call("Live");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("engine not reachable at ")) << down.error().text();

  // A hung engine: the status answers within its limit.
  {
    ScopedEnv hang{"CORVANE_SIM_ANSWER_DELAY", "30"};
    Json started = ok("StartEngine");
    EXPECT_NE(started["state"], "stopped");
    std::this_thread::sleep_for(2s);
    auto t = std::chrono::steady_clock::now();
    Json hung = ok("EngineStatus");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("figure: EngineStatus with the engine hung: %.2f s\n", s);
    EXPECT_EQ(hung["reachable"], false);
    EXPECT_LT(s, 10.0);
  }
  Json stoppedAgain = ok("StopEngine");
  EXPECT_EQ(stoppedAgain["state"], "stopped");

  app->Shutdown(15s);
  EXPECT_TRUE(relay->stopped);
}

// Standalone: no bridge, no webhook for the engine; a missing engine is reported, not started.
TEST_F(Desktop, StandaloneAndMissingEngine) {
  nlohmann::json s = engineSettings();
  s["standalone"] = true;
  s["engine_exe"] = tmp.file("nowhere/corvane");
  writeSettings(s);
  start();
  Json pipe = ok("PipelineStatus");
  EXPECT_EQ(pipe["standalone"], true);
  EXPECT_EQ(pipe["webhook_url"], "");
  EXPECT_EQ(pipe["queued"], 0);
  EXPECT_EQ(app->webhookURL(), "");
  const std::string sentence =
      "The recognition engine is not installed on this computer yet. Run corvane-setup from the folder you "
      "unzipped, then press Start.";
  Json st = ok("StartEngine");
  EXPECT_EQ(st["state"], "stopped");
  EXPECT_EQ(st["error"], sentence);
  EXPECT_NE(log_lines.find(sentence + " (looked for " + tmp.file("nowhere/corvane") + ")"), std::string::npos)
      << log_lines;
  EXPECT_NE(log_lines.find("standalone: recognition runs locally, nothing is reported"), std::string::npos);
  EXPECT_EQ(ok("Session")["standalone"], true);
  EXPECT_FALSE(app->LogsDir().empty());
  // Every operation of the page's index is in the table.
  for (const char* name : {"PipelineStatus", "Session", "Login", "Logout", "Claim", "RunStandalone", "EngineStatus",
                           "StartEngine", "StopEngine", "Cameras", "DiscoverCameras", "TestCamera", "SaveCamera",
                           "DeleteCamera", "StartPlacementCheck", "PlacementResult", "Live", "LocalIdentities",
                           "LocalSightings", "StreamURL", "RemoteStreamURL", "Footfall", "Sales", "Customers", "Sites",
                           "Ask", "VisitorHistory", "VisitorPhoto", "ForgetCustomer", "SaveProfile", "VisitorProfile", "RecentArrivals", "RecordPurchase",
                           "CheckPC"}) {
    EXPECT_TRUE(app->Operations().contains(name)) << name;
  }
  EXPECT_EQ(app->Operations().size(), 34u);
}

// Another process runs recognition (its lock taken and its record written here, as it would):
// the window starts nothing and shows that process's engine and queue. When it goes, the
// window takes over, unless it was the service, whose stop holds until staff press Start.
TEST_F(Desktop, AttachesWhileAnotherProcessRunsRecognition) {
  writeSettings(engineSettings());
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "the service" : "an agent");
    std::optional<ScopedEnv> invocation;
    invocation.emplace("INVOCATION_ID", service ? std::optional<std::string>("0123456789abcdef") : std::nullopt);
    auto other = pipeline::Ownership::TryTake(state, pipeline::kProgramAgent);
    ASSERT_TRUE(other && *other);
    invocation.reset();
    pipeline::OwnerRecord r = (*other)->Fresh();
    r.EngineState = "running";
    r.Queued = 5;
    r.BrokerUp = true;
    r.LastDelivery = "2026-12-17T10:00:00Z";
    (*other)->Publish(r);

    start();
    EXPECT_TRUE(app->Attached());
    EngineStatus st = app->Status(Context::background());
    EXPECT_EQ(st.State, "running");
    EXPECT_FALSE(st.Runner.Here);
    EXPECT_EQ(st.Runner.Who, service ? "service" : "agent");
    EXPECT_EQ(st.Runner.CanControl, !service);
    EXPECT_EQ(st.Runner.Note.empty(), !service) << st.Runner.Note;
    PipelineStatus p = app->Pipeline();
    EXPECT_TRUE(p.Attached);
    EXPECT_EQ(p.Queued, 5);
    EXPECT_TRUE(p.BrokerUp);
    EXPECT_EQ(p.LastDelivery, "2026-12-17T10:00:00Z");
    EXPECT_TRUE(app->webhookURL().empty()) << "an attached window listened for the engine";

    (*other)->Release(r);
    app->checkOwner();
    if (service) {
      EXPECT_TRUE(app->Attached());
      st = app->Status(Context::background());
      EXPECT_EQ(st.State, "stopped");
      EXPECT_NE(st.Runner.Note.find("an administrator stopped the Corvane service"), std::string::npos) << st.Runner.Note;
      st = app->StartEngine(Context::background());
    }
    EXPECT_FALSE(app->Attached());
    EXPECT_TRUE(eventually([&] { return app->Status(Context::background()).Reachable; }, 30s)) << log_lines;
    EXPECT_TRUE(app->Status(Context::background()).Runner.Here);
    EXPECT_FALSE(app->webhookURL().empty());
    app->Shutdown(15s);
    app.reset();
    auto after = pipeline::LookAtOwner(state);
    EXPECT_FALSE(after.Held);
    ASSERT_TRUE(after.Record);
    EXPECT_EQ(after.Record->Program, pipeline::kProgramWindow);
    EXPECT_FALSE(after.Record->EndedAt.empty());
  }
}

}  // namespace
}  // namespace corvane::desktop
