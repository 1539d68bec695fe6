// The page in the release corvane-desktop on a claimed, signed-in shop PC with two cameras:
// launch to the first meaningful screen, idle CPU of the program and its web processes with the
// Live view open and with the two camera streams on the Cameras tab, and resident memory after
// a long stay on the Live view against after one minute.
//
// CORVANE_BENCH_SOAK_SECONDS sets the stay (default 600; the goal is stated for 1800),
// CORVANE_BENCH_IDLE_SECONDS each CPU sample (default 60) and CORVANE_BENCH_VISIT_SECONDS the
// time between recognitions at each camera (default 20).

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/e2e/webdriver.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

const std::string kProgram = CORVANE_DESKTOP_PROGRAM;

// Each figure is written out at once: the soak runs for many minutes.
template <typename... A>
void figure(fmt::format_string<A...> f, A&&... a) {
  fmt::print(f, std::forward<A>(a)...);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "page_soak_bench: {}\n", why);
  std::exit(1);
}

long seconds(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1) fail(fmt::format("{} must be a whole number of seconds, not {}", name, v));
  return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU of the program and its web processes (the engine simulator left out) over `span`, as a
// share of one core.
double cpuShare(int pid, const std::string& engine, std::chrono::seconds span) {
  static const long hz = sysconf(_SC_CLK_TCK);
  auto before = e2e::usageOfTree(pid, engine);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  auto after = e2e::usageOfTree(pid, engine);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(after.ticks - before.ticks) / static_cast<double>(hz) / wall;
}

}  // namespace

int main() {
  const long soak = seconds("CORVANE_BENCH_SOAK_SECONDS", 600);
  const auto idle = std::chrono::seconds(seconds("CORVANE_BENCH_IDLE_SECONDS", 60));
  // A busy shop: someone recognised at each camera every 20 seconds or so.
  const long visits = seconds("CORVANE_BENCH_VISIT_SECONDS", 20);
  const std::string engine = testutil::sims::python();

  testutil::TempDir home, state, runtime;
  chmod(runtime.path().c_str(), 0700);
  chmod(state.path().c_str(), 0700);
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho({"--mqtt-url", broker.url(), "--mqtt-subscribe"});
  ho.call("POST", "/_sim/reset", {{"seed", true}});
  int engine_port = testutil::free_port();
  Json cfg = {{"engine_exe", engine},
              {"engine_args", {"-m", "corvane", "run"}},
              {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
  testutil::write_text(state.file("agent.json"), cfg.dump());
  std::filesystem::create_directories(state.file("data"));
  testutil::write_text(state.file("data/cameras.json"),
                       R"([{"id": "door", "label": "Front door", "host": "192.168.1.64"},
                           {"id": "till", "label": "Till", "host": "192.168.1.65"}])");
  testutil::Env env = {{"HOME", home.path()},
                       {"XDG_RUNTIME_DIR", runtime.path()},
                       {"XDG_DATA_HOME", home.file("data")},
                       {"CORVANE_DATA_DIR", state.path()},
                       {"CORVANE_MACHINE_KEY", home.file("machine.key")},
                       {"CORVANE_CLOUD", ho.url()},
                       {"CORVANE_NO_TRAY", "1"},
                       {"CORVANE_TEST_AUTOMATION", "1"},
                       {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                       {"CORVANE_SIM_VISIT_SECONDS", std::to_string(visits)},
                       {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"}};
  e2e::Display display;
  // Only this run's program, whatever else runs on the machine.
  const std::string mark = "CORVANE_DATA_DIR=" + state.path();

  // First launch: the first-run screen. The PC then joins the shop and the manager signs in.
  {
    e2e::Session page(display, kProgram, env, home.file("driver-1.log"));
    auto t0 = Clock::now();
    page.open();
    if (!page.waitText("Welcome to Corvane", 60s)) fail("no first-run screen: " + page.text());
    figure("figure: launch to the first-run screen {:.0f} ms (WebDriver session included)\n", ms(Clock::now() - t0));
    Json r = page.runAsync("corvaneApp.Claim('DEMO-SHOP-1').then(() => corvaneApp.Login('manager@example.com', 'corvane'))"
                           ".then(() => done('ok'), (e) => done(e.message));");
    if (r != "ok") fail("claim and sign-in: " + r.dump());
  }
  for (int pid : e2e::pidsOf(kProgram, mark)) kill(pid, SIGTERM);
  if (!testutil::eventually([&] { return e2e::pidsOf(kProgram, mark).empty(); }, 60s)) fail("the first launch did not end");

  // Every later launch: straight to the Live view of the signed-in shop.
  e2e::Session page(display, kProgram, env, home.file("driver-2.log"));
  auto t0 = Clock::now();
  page.open();
  if (!page.waitText("Who just walked in", 60s)) fail("no Live view: " + page.text());
  figure("figure: launch to the Live view of a signed-in shop {:.0f} ms (WebDriver session included)\n",
             ms(Clock::now() - t0));
  if (!page.waitFor("document.querySelectorAll('.arrival').length > 0", 120s)) fail("no arrivals: " + page.text());
  if (!page.waitText("Watching 2 cameras", 60s)) fail("the engine is not watching both cameras: " + page.text());
  auto pids = e2e::pidsOf(kProgram, mark);
  if (pids.size() != 1) fail("expected one corvane-desktop");
  const int pid = pids[0];
  auto started = Clock::now();

  double live = cpuShare(pid, engine, idle);
  figure("figure: CPU with the Live view open and two cameras recognising (one visit per {} s each) {:.1f}% of one core over {} s\n",
             visits, live * 100, idle.count());
  Json tab = page.run("const b = findButton('Cameras', 'nav'); b.click(); return !!b;");
  if (tab != true || !page.waitFor("document.querySelectorAll('.camera-card img').length >= 2", 30s)) {
    fail("no camera tiles: " + page.text());
  }
  double streams = cpuShare(pid, engine, idle);
  figure("figure: CPU with the Cameras tab showing two live streams {:.1f}% of one core over {} s\n",
             streams * 100, idle.count());
  (void)page.run("findButton('Live', 'nav').click(); return 1;");
  if (!page.waitText("Who just walked in", 30s)) fail("no Live view again");

  // Memory: after one minute on the Live view, then after the whole stay.
  std::this_thread::sleep_until(started + 60s);
  auto first = e2e::usageOfTree(pid, engine);
  figure("figure: resident memory after 1 min {} MB ({} processes)\n", first.rss_kb / 1024, first.processes);
  long peak = first.rss_kb;
  // The trend every five minutes shows a plateau apart from a leak.
  int minute = 1;
  while (Clock::now() < started + std::chrono::seconds(soak)) {
    std::this_thread::sleep_for(std::min<Clock::duration>(60s, started + std::chrono::seconds(soak) - Clock::now()));
    long rss = e2e::usageOfTree(pid, engine).rss_kb;
    peak = std::max(peak, rss);
    if (++minute % 5 == 0) figure("        resident memory after {} min {} MB\n", minute, rss / 1024);
  }
  auto last = e2e::usageOfTree(pid, engine);
  long arrivals = page.run("return document.querySelectorAll('.arrival').length;").get<long>();
  figure("figure: resident memory after {} s {} MB (growth {:+} MB, peak {} MB; {} arrival cards shown)\n", soak,
             last.rss_kb / 1024, (last.rss_kb - first.rss_kb) / 1024, peak / 1024, arrivals);
  for (int p : e2e::pidsOf(kProgram, mark)) kill(p, SIGTERM);
  return 0;
}
