// corvane-agent as a claimed, connected shop PC runs it, the engine simulator as its engine:
// resident memory and threads of the agent alone, its processor time over a quiet spell, and
// its processor time while head office watches one camera (15 pictures a second, 640 wide).
//
// CORVANE_BENCH_QUIET_SECONDS (default 60) and CORVANE_BENCH_LIVE_SECONDS (default 20) set the
// spells.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

struct Usage {
  double rss_mb = 0;
  int threads = 0;
  double cpu_seconds = 0;
};

Usage usage(int pid) {
  Usage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  u.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return u;
}

int seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  const int quiet = seconds("CORVANE_BENCH_QUIET_SECONDS", 60);
  const int live = seconds("CORVANE_BENCH_LIVE_SECONDS", 20);
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho;
  testutil::TempDir dir;
  std::string state = dir.file("state");
  ::mkdir(state.c_str(), 0700);
  int engine_port = testutil::free_port();
  nlohmann::json settings = {
      {"engine_exe", "/usr/bin/python3"},
      {"engine_args", {"-m", "corvane", "run"}},
      {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
      {"api_base", fmt::format("http://127.0.0.1:{}", engine_port)},
      {"client_id", "demo"},
      {"site_id", "demo-shop"},
      {"broker_url", broker.url()},
      {"cloud_base", ho.url()},
      {"agent_token", ho.token()},
  };
  testutil::write_text(state + "/agent.json", settings.dump());
  testutil::Child agent({CORVANE_AGENT_BIN, "run"},
                        {{"CORVANE_DATA_DIR", state},
                         {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
                         {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                         {"CORVANE_SIM_VISIT_SECONDS", "off"},
                         {"CORVANE_SIM_FRAME_SECONDS", "0.06"}});
  if (!agent.wait_for_output("broker pump running", 60s)) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", agent.output().c_str());
    return 1;
  }
  // A camera head office knows, which the reconciler adds to the engine.
  auto cams = ho.call("PUT", "/_sim/sites/demo-shop/cameras",
                      {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  std::string hq_id = cams["cameras"][0]["id"];
  std::this_thread::sleep_for(10s);  // start-up settles

  Usage a = usage(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(quiet));
  Usage b = usage(agent.pid());
  fmt::print("quiet shop PC: resident {:.1f} MB, {} threads; processor {:.2f}% of one core over {} s\n", b.rss_mb,
             b.threads, 100 * (b.cpu_seconds - a.cpu_seconds) / quiet, quiet);

  auto frames = [&] {
    auto f = ho.call("GET", "/_sim/frames");
    return f["cameras"].contains(hq_id) ? f["cameras"][hq_id]["count"].get<int>() : 0;
  };
  ho.call("PUT", "/_sim/live", {{"cameras", {hq_id}}});
  if (!testutil::eventually([&] { return frames() > 5; }, 60s)) {
    std::fprintf(stderr, "no live frames reached head office:\n%s\n", agent.output().c_str());
    return 1;
  }
  int f0 = frames();
  Usage c = usage(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(live));
  Usage d = usage(agent.pid());
  int f1 = frames();
  fmt::print("live, one camera: {:.1f} pictures/s reached head office; processor {:.2f}% of one core; resident {:.1f} MB, "
             "{} threads\n",
             static_cast<double>(f1 - f0) / live, 100 * (d.cpu_seconds - c.cpu_seconds) / live, d.rss_mb, d.threads);
  agent.signal(SIGINT);
  agent.wait();
  return 0;
}
