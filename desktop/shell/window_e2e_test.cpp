// The real corvane-desktop under Xvfb, driven through WebKitWebDriver.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const net::HttpClient http(net::ClientOptions{.timeout = 60s});

// Process ids whose program is `exe`.
std::vector<int> pidsOf(const std::string& exe) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmd = testutil::read_text((e.path() / "cmdline").string());
    if (cmd.substr(0, cmd.find('\0')) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(int pid) { return kill(pid, 0) == 0 && !testutil::read_text("/proc/" + std::to_string(pid) + "/stat").contains(") Z"); }

class Window : public ::testing::Test {
 protected:
  testutil::TempDir home, state, runtime;
  std::string program = testutil::build_dir() + "/desktop/shell/corvane-desktop";
  int engine_port = testutil::free_port();
  testutil::Env env;
  std::unique_ptr<testutil::Child> driver;
  std::string base, session;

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
    int port = testutil::free_port();
    testutil::Env denv = env;
    driver = std::make_unique<testutil::Child>(
        std::vector<std::string>{"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "/usr/bin/WebKitWebDriver",
                                 "--port=" + std::to_string(port)},
        denv, home.file("driver.log"));
    base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(testutil::eventually([&] { return http.send(Context::background(), {.url = base + "/status"}).has_value(); }, 30s))
        << driver->output();
  }

  void TearDown() override {
    if (!session.empty()) (void)http.send(Context::background(), {.method = "DELETE", .url = base + "/session/" + session});
    for (int pid : pidsOf(program)) kill(pid, SIGKILL);
  }

  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = http.send(Context::background(), {.method = method,
                                                .url = base + path,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump()},
                       64 << 20);
    if (!r) throw std::runtime_error(r.error().text());
    return Json::parse(r->body);
  }
  Json value(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return call(method, "/session/" + session + path, body).at("value");
  }
  Json script(const std::string& js) {
    return value("POST", "/execute/async", {{"script", js}, {"args", Json::array()}});
  }

  void open() {
    auto started = Clock::now();
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", Json::array()}}}}}}}};
    Json r = call("POST", "/session", caps);
    ASSERT_TRUE(r.at("value").contains("sessionId")) << r.dump() << driver->output();
    session = r["value"]["sessionId"];
    // First paint: the page's own script has run and filled in the engine line.
    ASSERT_TRUE(testutil::eventually([&] {
      auto v = script("const done = arguments[0]; requestAnimationFrame(() => done(document.readyState));");
      return v == "complete";
    }, 30s));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::cerr << "figure: launch to first paint (with the driver's session) " << ms << " ms\n";
  }
};

TEST_F(Window, TitleSizeBridgeRefusalsSecondLaunchAndQuit) {
  open();
  EXPECT_EQ(value("GET", "/title"), "Corvane");
  Json rect = value("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1280) << rect.dump();
  EXPECT_EQ(rect.value("height", 0), 820) << rect.dump();
  EXPECT_TRUE(value("GET", "/url").get<std::string>().starts_with("corvane://app/"));
  // The page's files carry their type: under nosniff, a file without one is never run or styled.
  Json type = script("fetch('./index.html').then(r => arguments[0](r.headers.get('content-type') || 'none'), "
                     "e => arguments[0]('failed: ' + e));");
  EXPECT_EQ(type, "text/html; charset=utf-8") << type.dump();

  // A round trip through the bridge, and an operation's error reaching the page as its text.
  Json status = script("window.corvaneApp.EngineStatus().then(arguments[0], e => arguments[0]('failed: ' + e.message));");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_TRUE(status.contains("state"));
  Json refused = script(
      "window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({op: 'rm -rf', args: []}))"
      ".then(r => arguments[0](JSON.parse(r)), e => arguments[0]({thrown: String(e)}));");
  EXPECT_EQ(refused.value("error", ""), "unknown operation \"rm -rf\"") << refused.dump();
  Json failed = script("window.corvaneApp.Footfall('x', 'y', 'z').then(r => arguments[0]({ok: r}), e => arguments[0]({error: e.message}));");
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_FALSE(failed.value("error", "").empty());
  EXPECT_TRUE(script("arguments[0](Object.isFrozen(window.corvaneApp));").get<bool>());

  // Leaving for another address is refused.
  (void)script("location.href = 'https://example.com/'; setTimeout(() => arguments[0](1), 500);");
  Json where = value("GET", "/url");
  EXPECT_TRUE(where.is_string() && where.get<std::string>().starts_with("corvane://app/")) << where.dump();
  EXPECT_EQ(script("arguments[0](window.open('https://example.com/') === null);"), true);

  // Resident memory of the program with its web processes.
  auto pids = pidsOf(program);
  ASSERT_EQ(pids.size(), 1u);
  int first = pids[0];
  long rss_kb = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = testutil::read_text((e.path() / "status").string());
    bool ours = e.path().filename() == std::to_string(first) || stat.contains("PPid:\t" + std::to_string(first) + "\n");
    if (!ours) continue;
    auto at = stat.find("VmRSS:");
    if (at != std::string::npos) rss_kb += std::stol(stat.substr(at + 6));
  }
  std::cerr << "figure: resident memory with web processes " << rss_kb / 1024 << " MB\n";

  // The engine runs under the program.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(state.file("engine-child.pid")); }, 30s));
  int engine_child = std::stoi(testutil::read_text(state.file("engine-child.pid")));
  EXPECT_TRUE(alive(engine_child));

  // A second launch asks the first to come forward and ends; nothing new starts.
  auto t0 = Clock::now();
  auto second = testutil::run_program(program, {}, {.env = env, .timeout = 20s});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::cerr << "figure: second launch raising the window " << ms << " ms\n";
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(pidsOf(program), std::vector<int>{first});

  // SIGTERM acts as Quit: the engine and everything it started end, then the program.
  session.clear();
  kill(first, SIGTERM);
  EXPECT_TRUE(testutil::eventually([&] { return !alive(first); }, 30s));
  EXPECT_FALSE(alive(engine_child));
  auto probe = http.send(Context::background().with_timeout(2s),
                         {.url = "http://127.0.0.1:" + std::to_string(engine_port) + "/api/health"});
  EXPECT_FALSE(probe.has_value());
}

}  // namespace
}  // namespace corvane
