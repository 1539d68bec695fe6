// The real corvane-desktop on a private X display, driven through WebKitWebDriver.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/e2e/webdriver.hpp"

namespace corvane {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const net::HttpClient http(net::ClientOptions{.timeout = 60s});

bool alive(int pid) { return kill(pid, 0) == 0 && !testutil::read_text("/proc/" + std::to_string(pid) + "/stat").contains(") Z"); }

class Window : public ::testing::Test {
 protected:
  testutil::TempDir home, state, runtime;
  std::string program = testutil::build_dir() + "/desktop/shell/corvane-desktop";
  int engine_port = testutil::free_port();
  testutil::Env env;
  std::unique_ptr<e2e::Display> display;
  std::unique_ptr<e2e::Session> page;

  // This test's copies of the program (another test may run its own meanwhile).
  std::vector<int> ours() { return e2e::pidsOf(program, "CORVANE_DATA_DIR=" + state.path()); }

  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);
    std::string pidfile = state.file("engine-child.pid");
    // The engine simulator as this PC's engine, started by the program's own supervisor.
    Json cfg = {{"engine_exe", testutil::sims::python()},
                {"engine_args", {"-m", "corvane", "run"}},
                {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
    testutil::write_text(state.file("agent.json"), cfg.dump());
    env = {{"HOME", home.path()},
           {"XDG_RUNTIME_DIR", runtime.path()},
           {"XDG_DATA_HOME", home.file("data")},
           {"CORVANE_DATA_DIR", state.path()},
           {"CORVANE_MACHINE_KEY", home.file("machine.key")},
           {"CORVANE_CLOUD", "http://127.0.0.1:1"},
           {"CORVANE_NO_TRAY", "1"},
           {"CORVANE_TEST_AUTOMATION", "1"},
           {"CORVANE_SIM_PORT", std::to_string(engine_port)},
           {"CORVANE_SIM_VISIT_SECONDS", "off"},
           {"CORVANE_SIM_CHILD_PIDFILE", pidfile},
           {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"}};
    display = std::make_unique<e2e::Display>();
    env["DISPLAY"] = display->name();
    page = std::make_unique<e2e::Session>(*display, program, env, home.file("driver.log"));
  }

  void TearDown() override {
    page.reset();
    for (int pid : ours()) kill(pid, SIGKILL);
  }

  void open() {
    auto started = Clock::now();
    page->open();
    // First paint: the page's own script has run.
    ASSERT_TRUE(testutil::eventually([&] {
      auto v = page->runAsync("requestAnimationFrame(() => done(document.readyState));");
      return v == "complete";
    }, 30s));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::cerr << "figure: launch to first paint (with the driver's session) " << ms << " ms\n";
  }
};

TEST_F(Window, TitleSizeBridgeRefusalsSecondLaunchAndQuit) {
  open();
  EXPECT_EQ(page->value("GET", "/title"), "Corvane");
  Json rect = page->value("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1280) << rect.dump();
  EXPECT_EQ(rect.value("height", 0), 820) << rect.dump();
  EXPECT_TRUE(page->value("GET", "/url").get<std::string>().starts_with("corvane://app/"));
  // The page's files carry their type: under nosniff, a file without one is never run or styled.
  Json type = page->runAsync("fetch('./index.html').then(r => done(r.headers.get('content-type') || 'none'), "
                             "e => done('failed: ' + e));");
  EXPECT_EQ(type, "text/html; charset=utf-8") << type.dump();

  // A round trip through the bridge, and an operation's error reaching the page as its text.
  Json status = page->runAsync("window.corvaneApp.EngineStatus().then(done, e => done('failed: ' + e.message));");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_TRUE(status.contains("state"));
  Json refused = page->runAsync(
      "window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({op: 'rm -rf', args: []}))"
      ".then(r => done(JSON.parse(r)), e => done({thrown: String(e)}));");
  EXPECT_EQ(refused.value("error", ""), "unknown operation \"rm -rf\"") << refused.dump();
  Json failed = page->runAsync("window.corvaneApp.Footfall('x', 'y', 'z').then(r => done({ok: r}), e => done({error: e.message}));");
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_FALSE(failed.value("error", "").empty());
  EXPECT_TRUE(page->run("return Object.isFrozen(window.corvaneApp);").get<bool>());

  // Leaving for another address is refused.
  (void)page->runAsync("location.href = 'https://example.com/'; setTimeout(() => done(1), 500);");
  Json where = page->value("GET", "/url");
  EXPECT_TRUE(where.is_string() && where.get<std::string>().starts_with("corvane://app/")) << where.dump();
  EXPECT_EQ(page->run("return window.open('https://example.com/') === null;"), true);

  // Resident memory of the program with its web processes.
  auto pids = ours();
  ASSERT_EQ(pids.size(), 1u);
  int first = pids[0];
  std::cerr << "figure: resident memory with web processes " << e2e::usageOfTree(first).rss_kb / 1024 << " MB\n";

  // The engine runs under the program.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(state.file("engine-child.pid")); }, 30s));
  int engine_child = std::stoi(testutil::read_text(state.file("engine-child.pid")));
  EXPECT_TRUE(alive(engine_child));
  ASSERT_TRUE(page->waitText("Welcome to Corvane", 30s)) << page->text();
  display->screenshot("window_e2e_test", "window");

  // Closing the window only hides it: the program and its engine carry on.
  ASSERT_TRUE(display->windowShown("Corvane"));
  display->closeWindow("Corvane");
  ASSERT_TRUE(testutil::eventually([&] { return !display->windowShown("Corvane"); }, 10s));
  EXPECT_TRUE(page->waitFor("document.visibilityState === 'hidden'", 10s));
  EXPECT_EQ(ours(), std::vector<int>{first});
  EXPECT_TRUE(alive(engine_child));

  // A second launch asks the first to bring its window back and ends; nothing new starts.
  auto t0 = Clock::now();
  auto second = testutil::run_program(program, {}, {.env = env, .timeout = 20s});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(testutil::eventually([&] { return display->windowShown("Corvane"); }, 10s));
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::cerr << "figure: second launch to the window shown again " << ms << " ms\n";
  EXPECT_TRUE(page->waitFor("document.visibilityState === 'visible'", 10s));
  EXPECT_EQ(ours(), std::vector<int>{first});
  display->screenshot("window_e2e_test", "raised");

  // SIGTERM acts as Quit: the engine and everything it started end, then the program.
  page->abandon();
  kill(first, SIGTERM);
  EXPECT_TRUE(testutil::eventually([&] { return !alive(first); }, 30s));
  EXPECT_FALSE(alive(engine_child));
  auto probe = http.send(Context::background().with_timeout(2s),
                         {.url = "http://127.0.0.1:" + std::to_string(engine_port) + "/api/health"});
  EXPECT_FALSE(probe.has_value());
}

// The window hands the session's locale to the page, and the time zone comes with the process:
// the same moment reads the British way in one and the American way in the other.
TEST_F(Window, DatesFollowThePCsLocaleAndTimeZone) {
  page.reset();
  testutil::write_text(state.file("agent.json"), R"({"api_base": "http://127.0.0.1:1"})");
  // English messages with British dates is a common set-up; WebKit alone shows en-US for it.
  struct Case {
    const char* lang;
    std::optional<std::string> time;
    const char* tz;
    const char* language;
    const char* want;
  } cases[] = {
      {"en_US.UTF-8", "en_GB.UTF-8", "Europe/London", "en-GB", "16 Dec, 06:09"},
      {"en_US.UTF-8", std::nullopt, "America/New_York", "en-US", "Dec 16, 01:09 AM"},
  };
  for (const auto& c : cases) {
    testutil::Env e = env;
    e["LANG"] = c.lang;
    e["LC_ALL"] = std::nullopt;
    e["LC_TIME"] = c.time;
    e["TZ"] = c.tz;
    {
      e2e::Session s(*display, program, e, home.file(std::string("driver-") + c.language + ".log"));
      s.open();
      ASSERT_TRUE(s.waitFor("document.readyState === 'complete'", 30s)) << c.lang;
      // The page's own day-and-time format, with narrow and no-break spaces read as blanks.
      Json got = s.run(
          "return [navigator.language, new Date(Date.UTC(2026, 11, 16, 6, 9)).toLocaleString(undefined, "
          "{day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit'}).replace(/[\u202f\u00a0]/g, ' ')];");
      EXPECT_EQ(got, Json::array({c.language, c.want})) << c.lang;
    }
    // One copy at a time: the next launch would only knock on this one's door.
    for (int pid : ours()) kill(pid, SIGTERM);
    if (!testutil::eventually([&] { return ours().empty(); }, 30s)) {
      for (int pid : ours()) kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testutil::eventually([&] { return ours().empty(); }, 10s)) << "the window under " << c.lang << " did not end";
  }
}

}  // namespace
}  // namespace corvane
