// Wall time of `corvane-agent doctor` as shop staff run it (the command's own limits): on a
// healthy claimed PC whose agent runs, and on one whose broker and head office take the
// connection but never answer. Goals: under 3 s and under 12 s.
//
// CORVANE_BENCH_RUNS (default 5) sets how many runs each figure is the median of.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// A port that takes connections (the system completes them) and never says a word.
class Silent {
 public:
  // `a` starts zeroed, so sin_port is 0 and bind lets the kernel pick a free port. getsockname
  // then overwrites `a` with the bound address, which is the one place the chosen number can be
  // read from.
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The chain stops at the first call that fails, and each call needs the one before it. Nothing
    // here calls accept, so finished connections stay in the listen queue, and its 64 places have
    // to hold those of all the runs together.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Times are in seconds; status stays -1 until a run has finished.
struct Figure {
  double median = 0, min = 0, max = 0;
  int status = -1;
};

// Runs the command `runs` times, one after another, against one state directory. `runs` must be at
// least 1, because the figures are read from `took` without a check for an empty list.
Figure timeDoctor(const std::string& state, const std::string& key, int runs) {
  std::vector<double> took;
  Figure f;
  for (int i = 0; i < runs; i++) {
    testutil::ProgramOptions po;
    po.env["CORVANE_DATA_DIR"] = state;
    po.env["CORVANE_MACHINE_KEY"] = key;
    // The clock covers starting the process and collecting its output as well as the checks
    // themselves, since that is the wait a person sees.
    auto start = std::chrono::steady_clock::now();
    auto r = testutil::run_program(CORVANE_AGENT_BIN, {"doctor"}, po);
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Each run overwrites the status, so the exit code in the summary is the last run's.
    f.status = r.status;
    if (i == 0) std::fputs(r.out.c_str(), stdout);
  }
  std::sort(took.begin(), took.end());
  // With 5 runs this is index 2, the third fastest; with 4 runs it is also index 2, the slower of
  // the two middle ones.
  f.median = took[took.size() / 2];
  f.min = took.front();
  f.max = took.back();
  return f;
}

}  // namespace

int main() {
  const char* env_runs = std::getenv("CORVANE_BENCH_RUNS");
  // atoi gives 0 for text that is not a number, so that, zero and negative values all fall back to
  // 5, which keeps timeDoctor's list from being empty.
  const int runs = env_runs != nullptr && std::atoi(env_runs) > 0 ? std::atoi(env_runs) : 5;
  testutil::TempDir dir;
  const std::string key = dir.file("machine.key");
  // Both Save calls below run in this process, while the agent and doctor are children that get
  // the variable through their own environment; all of them must name the same key file.
  testutil::ScopedEnv machine("CORVANE_MACHINE_KEY", key);
  testutil::MosquittoBroker broker({.tls = true, .cert_days = 400, .username = "shop", .password = "shop-pw"});
  testutil::sims::HeadOffice ho;
  const int engine_port = testutil::free_port();

  config::Config c = config::Defaults();
  c.ClientID = "demo";
  c.SiteID = "demo-shop";
  c.BrokerURL = broker.url();
  c.BrokerUsername = "shop";
  c.BrokerPassword = "shop-pw";
  c.BrokerCAFile = broker.ca_file();
  c.EngineExe = "/usr/bin/python3";
  c.EngineArgs = std::vector<std::string>{"-m", "corvane", "run"};
  c.EngineDir = testutil::source_dir() + "/tools/engine-sim";
  c.APIBase = fmt::format("http://127.0.0.1:{}", engine_port);
  c.CloudBase = ho.url();
  c.AgentToken = ho.token();

  const std::string healthy = dir.file("healthy");
  std::filesystem::create_directories(healthy + "/data");
  testutil::write_text(healthy + "/data/cameras.json", R"([{"id":"door","label":"Door","host":"10.0.0.5"}])");
  if (!c.Save(healthy + "/agent.json")) return 1;
  // The agent lives until main returns, so it is still running during both sets of timings.
  testutil::Child agent({CORVANE_AGENT_BIN, "run"}, {{"CORVANE_DATA_DIR", healthy},
                                                      {"CORVANE_MACHINE_KEY", key},
                                                      {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                                                      {"CORVANE_SIM_VISIT_SECONDS", "off"}});
  if (!agent.wait_for_output("broker pump running", 60s)) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", agent.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the engine comes up and takes its camera

  Silent silent_broker, silent_office;
  const std::string cut_off = dir.file("cut-off");
  // Only the two remote addresses differ from the healthy setup. The engine address is unchanged,
  // so the engine can still be reached in the second case.
  config::Config d = c;
  d.BrokerURL = fmt::format("tls://127.0.0.1:{}", silent_broker.port());
  d.CloudBase = fmt::format("http://127.0.0.1:{}", silent_office.port());
  if (!d.Save(cut_off + "/agent.json")) return 1;
  std::filesystem::create_directories(cut_off + "/data");
  // Nothing in main writes this file, so the copy has to wait until the agent and its engine have
  // been up; copy_file throws if the file is missing.
  std::filesystem::copy_file(healthy + "/data/api_credentials.txt", cut_off + "/data/api_credentials.txt");

  Figure a = timeDoctor(healthy, key, runs);
  Figure b = timeDoctor(cut_off, key, runs);
  fmt::print("doctor, healthy PC:                           median {:.2f} s (min {:.2f}, max {:.2f}) over {} runs, exit {}\n",
             a.median, a.min, a.max, runs, a.status);
  fmt::print("doctor, broker and head office not answering: median {:.2f} s (min {:.2f}, max {:.2f}) over {} runs, exit {}\n",
             b.median, b.min, b.max, runs, b.status);
  return 0;
}
