// corvane-agent as a claimed, connected shop PC runs it, the engine simulator as its engine:
// resident memory and threads of the agent alone, its processor time over a quiet spell, and
// its processor time while head office watches one camera (15 pictures a second, 640 wide).
//
// CORVANE_BENCH_QUIET_SECONDS (default 60) and CORVANE_BENCH_LIVE_SECONDS (default 20) set the
// spells; CORVANE_BENCH_AGENT names another build of the agent to measure. After the quiet spell
// a table shows where the resident memory goes, mapping by mapping (from /proc/<pid>/smaps).

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <vector>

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

// Starts a broker, a head office simulator and the agent, then measures the agent from outside
// through /proc. Processor time there is a running total, so each spell is bracketed by two
// samples and only their difference counts, while memory and threads come from the later sample.
// The camera is registered before the quiet spell, and live viewing is requested only after it, so
// the first figures hold no picture traffic. The order of the steps in main is therefore part of
// the measurement.
struct Usage {
  double rss_mb = 0;
  int threads = 0;
  double cpu_seconds = 0;
};

// Reads one sample for a process. VmRSS is given in kB, so 20480 becomes 20 MB.
Usage usage(int pid) {
  Usage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or brackets, so the split starts after
  // the last ')'. Skipping two characters lands on field 3, the process state.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // The counter follows the field numbers of /proc/<pid>/stat, which start at 1. Stopping at 15
  // leaves out the next two fields, the time of children already waited for, so the engine's time
  // is not added to the agent's.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  // Ticks become seconds through the system's tick rate: 150 ticks at 100 a second are 1.5 s.
  u.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return u;
}

// Resident memory by mapping: shared libraries and the program by file name, the rest by kind.
void memoryTable(int pid) {
  struct Row {
    long rss = 0, shared = 0, priv_clean = 0, priv_dirty = 0;
  };
  // Keyed by display name, so the several mappings of one library (code, constants, data) add up
  // in a single row.
  std::map<std::string, Row> rows;
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  // Points at the row that the following attribute lines belong to. Inserting into a std::map does
  // not move its elements, so the pointer stays valid as rows are added.
  Row* cur = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    // A mapping's header line begins with an address range such as 7f10-7f20, while attribute
    // lines begin with a name ending in a colon. Both tests are needed to keep an attribute name
    // with a hyphen from counting as a header.
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, path;
      in >> perms >> offset >> dev >> inode;
      // Takes the rest of the line and not one word, because a path may contain spaces. The
      // padding before it is cut next, which leaves an empty string for a mapping without a name.
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      std::string name = path.empty() ? "[anonymous: heap arenas, thread stacks]" : path;
      if (name.starts_with("/")) name = name.substr(name.rfind('/') + 1);
      if (name == "[heap]") name = "[heap: main arena]";
      cur = &rows[name];
      continue;
    }
    // Stays 0 when the value is not a number, as on the VmFlags line.
    long kb = 0;
    in >> kb;
    if (cur == nullptr) continue;
    if (first == "Rss:") cur->rss += kb;
    if (first == "Shared_Clean:" || first == "Shared_Dirty:") cur->shared += kb;
    if (first == "Private_Clean:") cur->priv_clean += kb;
    if (first == "Private_Dirty:") cur->priv_dirty += kb;
  }
  std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  Row total, other;
  fmt::print("{:<40} {:>8} {:>8} {:>8} {:>8}\n", "resident memory, KB", "total", "shared", "private", "dirty");
  int shown = 0;
  for (const auto& [name, r] : sorted) {
    // Totals are added before a row is shown or folded away, so the "all" line covers both groups.
    total.rss += r.rss;
    total.shared += r.shared;
    total.priv_clean += r.priv_clean;
    total.priv_dirty += r.priv_dirty;
    // Rows come largest first. The size test runs before the counter moves, so at most 24 rows of
    // 64 KB or more are printed and the others are summed into "(the rest)".
    if (r.rss >= 64 && shown++ < 24) {
      fmt::print("{:<40} {:>8} {:>8} {:>8} {:>8}\n", name.substr(0, 40), r.rss, r.shared, r.priv_clean + r.priv_dirty, r.priv_dirty);
    } else {
      other.rss += r.rss;
      other.shared += r.shared;
      other.priv_clean += r.priv_clean;
      other.priv_dirty += r.priv_dirty;
    }
  }
  fmt::print("{:<40} {:>8} {:>8} {:>8} {:>8}\n", "(the rest)", other.rss, other.shared, other.priv_clean + other.priv_dirty,
             other.priv_dirty);
  fmt::print("{:<40} {:>8} {:>8} {:>8} {:>8}\n", "all", total.rss, total.shared, total.priv_clean + total.priv_dirty,
             total.priv_dirty);
}

// An unset, non-numeric, zero or negative value gives the fallback, so callers can divide by the
// result.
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
  // The same port goes into api_base and into the simulator's environment below; the agent finds
  // its engine only if the two agree.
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
  const char* bin = std::getenv("CORVANE_BENCH_AGENT");
  testutil::Child agent({bin != nullptr ? bin : CORVANE_AGENT_BIN, "run"},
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
  // Head office answers with its own id for the camera. The live request and the frame count below
  // use this one, not the "door" that was sent.
  std::string hq_id = cams["cameras"][0]["id"];
  std::this_thread::sleep_for(10s);  // start-up settles

  // The first sample only supplies the starting processor time: 0.3 s more after 60 s would print
  // as 0.50%.
  Usage a = usage(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(quiet));
  Usage b = usage(agent.pid());
  fmt::print("quiet shop PC: resident {:.1f} MB, {} threads; processor {:.2f}% of one core over {} s\n", b.rss_mb,
             b.threads, 100 * (b.cpu_seconds - a.cpu_seconds) / quiet, quiet);
  memoryTable(agent.pid());

  // Until the first picture arrives the camera has no entry, which counts as 0.
  auto frames = [&] {
    auto f = ho.call("GET", "/_sim/frames");
    return f["cameras"].contains(hq_id) ? f["cameras"][hq_id]["count"].get<int>() : 0;
  };
  ho.call("PUT", "/_sim/live", {{"cameras", {hq_id}}});
  // Waiting for more than five pictures keeps the start of the stream out of the timed spell.
  if (!testutil::eventually([&] { return frames() > 5; }, 60s)) {
    std::fprintf(stderr, "no live frames reached head office:\n%s\n", agent.output().c_str());
    return 1;
  }
  // Counts the pictures already received, so only the growth is divided by the spell: 300 more in
  // 20 s give 15.0 a second.
  int f0 = frames();
  Usage c = usage(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(live));
  Usage d = usage(agent.pid());
  int f1 = frames();
  fmt::print("live, one camera: {:.1f} pictures/s reached head office; processor {:.2f}% of one core; resident {:.1f} MB, "
             "{} threads\n",
             static_cast<double>(f1 - f0) / live, 100 * (d.cpu_seconds - c.cpu_seconds) / live, d.rss_mb, d.threads);
  // The agent is stopped and waited for while the broker, head office and state folder it uses
  // still exist.
  agent.signal(SIGINT);
  agent.wait();
  return 0;
}
