// One shop PC, two programs: the agent (as the service runs it) and the Corvane window on the
// same state folder, with the real engine and head-office simulators and a real broker. Only
// one of them may run the engine and send visits; the other shows what it does.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/e2e/webdriver.hpp"

namespace corvane {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTest = "one_pipeline_e2e_test";

class OnePipeline : public ::testing::Test {
 protected:
  testutil::TempDir home, state, runtime;
  std::string window_program = testutil::build_dir() + "/desktop/shell/corvane-desktop";
  std::string agent_program = testutil::build_dir() + "/agent/corvane-agent";
  int engine_port = testutil::free_port();
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho{{"--mqtt-url", broker.url(), "--mqtt-subscribe"}};
  testutil::Subscriber sub{broker, "cv/#"};
  std::unique_ptr<e2e::Display> display;
  std::unique_ptr<e2e::Session> page;

  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);
    chmod(state.path().c_str(), 0700);
    ho.call("POST", "/_sim/reset", {{"seed", true}});
    Json cfg = {{"engine_exe", testutil::sims::python()},
                {"engine_args", {"-m", "corvane", "run"}},
                {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
    testutil::write_text(state.file("agent.json"), cfg.dump());
    // One camera in the engine and the same one in head office's list, so visits flow.
    mkdir(state.file("data").c_str(), 0700);
    testutil::write_text(state.file("data/cameras.json"), R"([{"id":"door","label":"Door","host":"10.0.0.5"}])");
    ho.call("PUT", "/_sim/sites/demo-shop/cameras",
            {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  }

  void TearDown() override {
    page.reset();
    for (int pid : e2e::pidsOf(window_program, "CORVANE_DATA_DIR=" + state.path())) kill(pid, SIGKILL);
  }

  testutil::Env env() const {
    return {{"HOME", home.path()},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_DATA_HOME", home.file("data")},
            {"CORVANE_DATA_DIR", state.path()},
            {"CORVANE_MACHINE_KEY", home.file("machine.key")},
            {"CORVANE_CLOUD", ho.url()},
            {"CORVANE_NO_TRAY", "1"},
            {"CORVANE_TEST_AUTOMATION", "1"},
            {"CORVANE_SIM_PORT", std::to_string(engine_port)},
            {"CORVANE_SIM_VISIT_SECONDS", "2"},
            {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"},
            {"INVOCATION_ID", std::nullopt}};
  }

  std::unique_ptr<testutil::Child> agent() {
    return std::make_unique<testutil::Child>(std::vector<std::string>{agent_program, "run"}, env());
  }

  void openWindow() {
    display = std::make_unique<e2e::Display>(1400, 900);
    page = std::make_unique<e2e::Session>(*display, window_program, env(), home.file("driver.log"));
    page->open();
  }

  // An operation of the window's page, called as the page calls it.
  Json op(const std::string& name, const Json& args = Json::array()) {
    return page->runAsync(fmt::format("corvaneApp.{}(...arguments[0]).then((r) => done(r), (e) => done({{error: e.message}}));", name),
                          Json::array({args}));
  }

  // Engine processes started for this state folder, whoever started them.
  std::vector<int> engines() const {
    std::vector<int> out;
    const std::string mark = "CORVANE_DATA_DIR=" + state.path();
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string base = std::string("/proc/") + e->d_name;
      std::string cmd = testutil::read_text(base + "/cmdline");
      std::string environ = testutil::read_text(base + "/environ");
      for (char& c : cmd) c = c == '\0' ? ' ' : c;
      if (cmd.find("-m corvane run") == std::string::npos) continue;
      if (environ.find(std::string("\0", 1) + mark + std::string("\0", 1)) == std::string::npos &&
          !environ.starts_with(mark + std::string("\0", 1))) {
        continue;
      }
      out.push_back(pid);
    }
    closedir(d);
    return out;
  }

  // Visit messages at the broker by event id.
  std::map<std::string, int> visits() {
    std::map<std::string, int> seen;
    for (const auto& m : sub.messages()) {
      if (!m.topic.ends_with("/visit")) continue;
      auto v = Json::parse(m.payload, nullptr, false);
      if (v.is_object()) seen[v.value("event_id", "")]++;
    }
    return seen;
  }

  // True once the engine answers on its port, whatever it says.
  bool engineAnswers() {
    net::HttpClient http(net::ClientOptions{.timeout = 1s, .connect_timeout = 1s});
    auto r = http.send(Context::background(), net::Request{.url = fmt::format("http://127.0.0.1:{}/health", engine_port)});
    return r.has_value();
  }

  std::string engineLog() { return testutil::read_text(state.file("engine.log")); }
};

// The agent runs recognition; the window opened beside it shows its engine, cameras and queue,
// and a claim made in the window reaches the agent without a restart. Through a broker outage
// nothing is sent twice and nobody starts a second engine.
TEST_F(OnePipeline, WindowBesideTheAgentAttachesAndTheAgentTakesItsClaim) {
  auto runner = agent();
  ASSERT_TRUE(runner->wait_for_output("event bridge listening", 60s)) << runner->output();
  ASSERT_TRUE(testutil::eventually([&] { return engineAnswers(); }, 60s)) << runner->output();

  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(page->waitText("Welcome to Corvane", 30s)) << page->text();

  Json st = op("EngineStatus");
  ASSERT_TRUE(st.is_object()) << st.dump();
  EXPECT_EQ(st["runner"]["here"], false) << st.dump();
  EXPECT_EQ(st["runner"]["who"], "agent") << st.dump();
  EXPECT_EQ(st["runner"]["can_control"], true) << st.dump();
  EXPECT_EQ(st["runner"]["pid"], runner->pid()) << st.dump();
  EXPECT_TRUE(testutil::eventually([&] { return op("EngineStatus").value("state", "") == "running"; }, 20s)) << op("EngineStatus").dump();
  Json pipe = op("PipelineStatus");
  EXPECT_EQ(pipe["attached"], true) << pipe.dump();

  // Linked from the window: the agent sees the new settings by itself and delivers.
  Json claimed = op("Claim", Json::array({"DEMO-SHOP-1"}));
  ASSERT_FALSE(claimed.contains("error")) << claimed.dump();
  Json login = op("Login", Json::array({"manager@example.com", "corvane"}));
  ASSERT_FALSE(login.contains("error")) << login.dump();
  (void)page->run("location.reload(); return 1;");
  ASSERT_TRUE(page->waitText("Signed in", 30s)) << page->text();
  ASSERT_TRUE(runner->wait_for_output("settings changed: rebuilding the pipeline", 30s)) << runner->output();
  ASSERT_TRUE(runner->wait_for_output("broker pump running", 30s)) << runner->output();
  ASSERT_TRUE(testutil::eventually([&] { return visits().size() >= 2; }, 60s)) << runner->output();
  EXPECT_TRUE(testutil::eventually([&] { return op("PipelineStatus").value("broker_up", false); }, 20s))
      << op("PipelineStatus").dump();
  EXPECT_TRUE(op("EngineStatus").value("reachable", false)) << op("EngineStatus").dump();

  // Head office's broker goes away for a while: the window says so and the queue grows.
  broker.stop();
  EXPECT_TRUE(testutil::eventually(
      [&] {
        Json p = op("PipelineStatus");
        return !p.value("broker_up", true) && p.value("queued", 0) > 0;
      },
      40s))
      << op("PipelineStatus").dump();
  EXPECT_TRUE(page->waitText("waiting to send", 20s, "main")) << page->text("main");
  display->screenshot(kTest, "attached-broker-down");
  const std::size_t before = visits().size();
  broker.start();
  EXPECT_TRUE(testutil::eventually([&] { return op("PipelineStatus").value("queued", -1) == 0; }, 60s))
      << op("PipelineStatus").dump() << runner->output();
  EXPECT_TRUE(testutil::eventually([&] { return visits().size() > before; }, 30s));
  EXPECT_TRUE(page->waitText("Sending to head office", 20s, "main")) << page->text("main");
  display->screenshot(kTest, "attached");

  for (const auto& [id, n] : visits()) EXPECT_EQ(n, 1) << "visit " << id << " arrived " << n << " times";
  EXPECT_EQ(engines().size(), 1u);
  EXPECT_EQ(broker.log().find("already connected"), std::string::npos) << broker.log();
  EXPECT_EQ(engineLog().find("already in use"), std::string::npos) << engineLog();

  // Stop and Start from the window act on the agent's engine.
  Json stopped = op("StopEngine");
  EXPECT_EQ(stopped.value("state", ""), "stopped") << stopped.dump() << runner->output();
  EXPECT_TRUE(testutil::eventually([&] { return engines().empty(); }, 20s));
  Json started = op("StartEngine");
  EXPECT_NE(started.value("state", ""), "stopped") << started.dump() << runner->output();
  EXPECT_TRUE(testutil::eventually([&] { return engines().size() == 1; }, 20s));

  // Check this PC names who runs recognition.
  Json check = op("CheckPC");
  EXPECT_NE(check.value("text", "").find(fmt::format("corvane-agent run (process {})", runner->pid())), std::string::npos)
      << check.value("text", "");
  EXPECT_NE(check.value("text", "").find("runs recognition"), std::string::npos) << check.value("text", "");
}

// The window runs recognition; an agent started beside it waits, and takes over when the
// window quits, and visits go on arriving.
TEST_F(OnePipeline, AgentWaitsForTheWindowAndTakesOverWhenItQuits) {
  auto claim = testutil::run_program(agent_program, {"claim", "DEMO-SHOP-1"}, testutil::ProgramOptions{.env = env()});
  ASSERT_EQ(claim.status, 0) << claim.out << claim.err;

  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(testutil::eventually([&] { return engineAnswers(); }, 60s));
  Json st = op("EngineStatus");
  EXPECT_EQ(st["runner"]["here"], true) << st.dump();

  auto runner = agent();
  ASSERT_TRUE(runner->wait_for_output(
      "the Corvane window runs recognition on this PC; the agent takes over when it is closed", 30s))
      << runner->output();
  ASSERT_TRUE(testutil::eventually([&] { return visits().size() >= 2; }, 60s));
  EXPECT_EQ(engines().size(), 1u);
  EXPECT_EQ(runner->output().find("starting engine"), std::string::npos) << runner->output();

  // Quit, as the tray's Quit does.
  auto windows = e2e::pidsOf(window_program, "CORVANE_DATA_DIR=" + state.path());
  ASSERT_EQ(windows.size(), 1u);
  page->abandon();
  const auto quit = Clock::now();
  kill(windows[0], SIGTERM);
  ASSERT_TRUE(runner->wait_for_output("taking over recognition on this PC", 30s)) << runner->output();
  ASSERT_TRUE(testutil::eventually([&] { return engineAnswers(); }, 60s)) << runner->output();
  const auto handed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit);
  std::cout << "hand-over: window quit to the agent's engine answering in " << handed.count() << " ms\n";

  const std::size_t before = visits().size();
  EXPECT_TRUE(testutil::eventually([&] { return visits().size() >= before + 2; }, 60s)) << runner->output();
  EXPECT_EQ(engines().size(), 1u);
  for (const auto& [id, n] : visits()) EXPECT_EQ(n, 1) << "visit " << id << " arrived " << n << " times";
  EXPECT_EQ(engineLog().find("already in use"), std::string::npos) << engineLog();
}

}  // namespace
}  // namespace corvane
