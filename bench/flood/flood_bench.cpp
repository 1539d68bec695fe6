// The loopback servers while another process holds 0, 500 and 2,000 slow connections to them
// without the key (slow_clients: half drip a request line, half a header after a keyless
// request line; each connection closed by the server is opened again half a second later).
//   1. corvane-agent run, claimed, with the engine simulator as its engine: the latency of the
//      engine's keyed visit posts (every other one on a kept-alive connection), and the agent's
//      threads, resident memory and open files;
//   2. the stream proxy, hosted here as the desktop program hosts it, relaying the engine
//      simulator's stream at 25 pictures a second: the time from a viewer's request to its
//      first whole picture, and this process's threads, resident memory and open files.
// Each figure under a flood is also given as a ratio to the same figure without one.
//
// CORVANE_BENCH_POSTS (default 200) and CORVANE_BENCH_VIEWERS (default 30) set the samples.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/internal/proxy/proxy.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first entry must stay 0: table() divides the later columns by phases[0].
constexpr int kFloods[] = {0, 500, 2000};

struct Usage {
  int threads = 0;
  double rss_mb = 0;
  size_t files = 0;
};

// Reads a snapshot from /proc. A line such as "VmRSS:   20480 kB" gives 20.0, as stod skips the
// leading blanks and stops at the unit. If the process has gone, there are no lines to read and
// the listing fails, so the fields stay zero.
Usage usage(int pid) {
  Usage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  // The error_code forms end the loop instead of throwing. When `pid` is this process, the
  // descriptor that the listing itself holds open is counted too, equally in each column.
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    u.files++;
  }
  return u;
}

// Unset, non-numeric, zero and negative values all give the fallback, so the sample loops run at
// least once.
int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. For 200
// samples, 0.5 picks index 100 and 0.99 picks index 198, while 1.0 would give 200 and is held to
// 199. With 30 samples 0.99 gives index 29, so p99 and max are the same figure.
double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// One column of the result table. `measure` fills ms and use; flooded() fills churn, which stays
// empty when no flood was started.
struct Phase {
  int flood = 0;
  std::vector<double> ms;
  Usage use;
  std::string churn;  // the flooding process's last counts
};

// Runs `measure` while `count` slow connections are held against `port`, after they have had
// time to reach their deadlines and the cap.
template <class F>
Phase flooded(int count, const std::string& port, const std::string& path, F measure) {
  Phase p{.flood = count};
  // Stays null for a count of 0, so the baseline starts no process and skips the settling time.
  std::unique_ptr<testutil::Child> flood;
  if (count > 0) {
    flood = std::make_unique<testutil::Child>(std::vector<std::string>{CORVANE_SLOW_CLIENTS, port, std::to_string(count),
                                                                       "500", "500", path});
    if (!flood->wait_for_output("ready", 60s)) die("the flood did not start:\n" + flood->output());
    std::this_thread::sleep_for(3500ms);
  }
  measure(p);
  if (flood) {
    // The output holds many counts, so the last "open=" is taken, up to the end of its line. If no
    // newline follows yet, find returns npos and substr runs to the end of the text.
    std::string out = flood->output();
    size_t last = out.rfind("open=");
    if (last != std::string::npos) p.churn = out.substr(last, out.find('\n', last) - last);
    flood->stop();
  }
  return p;
}

// One agent serves all the phases in turn, so its memory and open files in a later column include
// whatever earlier phases left behind.
std::vector<Phase> agentPhases(int posts) {
  testutil::MosquittoBroker broker;
  testutil::TempDir dir;
  std::string state = dir.file("state");
  ::mkdir(state.c_str(), 0700);
  int engine_port = testutil::free_port();
  // The engine command is a small shell script that saves the webhook address the agent hands its
  // engine, which is how this program learns where to post. `exec` then replaces the shell with
  // the simulator, so the agent's child process is the engine itself.
  nlohmann::json settings = {
      {"engine_exe", "/bin/sh"},
      {"engine_args",
       {"-c", "printf '%s' \"$CORVANE_WEBHOOK_URL\" > \"$CORVANE_DATA_DIR/hook.url\"; exec /usr/bin/python3 -m corvane run"}},
      {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
      {"api_base", fmt::format("http://127.0.0.1:{}", engine_port)},
      {"client_id", "acme"},
      {"site_id", "shop1"},
      {"broker_url", broker.url()},
  };
  testutil::write_text(state + "/agent.json", settings.dump());
  testutil::Child agent({CORVANE_AGENT_BIN, "run"}, {{"CORVANE_DATA_DIR", state},
                                                     {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
                                                     {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                                                     {"CORVANE_SIM_VISIT_SECONDS", "off"}});
  if (!agent.wait_for_output("broker pump running", 60s)) die("the agent did not start:\n" + agent.output());
  std::string hook;
  // The shell creates the file before printf fills it, so the wait is for content, not for the
  // file to exist. The result of the wait is dropped because the check on `hook` below covers a
  // timeout.
  testutil::eventually([&] {
    hook = testutil::exists(state + "/hook.url") ? testutil::read_text(state + "/hook.url") : "";
    return !hook.empty();
  }, 30s);
  if (hook.empty()) die("the engine was given no webhook:\n" + agent.output());
  std::string hostport = hook.substr(7, hook.find('/', 7) - 7);
  std::string port = hostport.substr(hostport.find(':') + 1);
  std::string path = hook.substr(hook.find('/', 7));

  net::HttpClient fresh(net::ClientOptions{.timeout = 30s});
  httplib::Client kept("127.0.0.1", std::stoi(port));
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);
  int sent = 0;
  auto post = [&]() {
    // Odd ids go over `kept` and even ids over `fresh`. The identity number cycles through 1 to 50
    // (id 49 gives 50, id 50 gives 1), so the 60 warm-up posts below touch each one before
    // anything is recorded.
    int id = ++sent;
    std::string body = fmt::format(R"({{"type":"person.new","camera_id":"door","ts":{},"data":{{"identity_id":{}}}}})",
                                   1765800000 + id, id % 50 + 1);
    auto start = Clock::now();
    int status;
    if (id % 2 == 0) {
      auto r = fresh.send(Context::background(),
                          {.method = "POST", .url = hook, .headers = {{"Content-Type", "application/json"}}, .body = body});
      status = r ? r->status : -1;
    } else {
      auto r = kept.Post(path, body, "application/json");
      status = r ? r->status : -1;
    }
    // A transport failure arrives here as -1. Any answer but 204 ends the benchmark, so a refused
    // or lost post can't enter the samples as a fast one.
    if (status != 204) die(fmt::format("visit {} answered {}", id, status));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < 60; i++) post();  // start-up settles; the embedding cache holds every identity

  std::vector<Phase> phases;
  for (int count : kFloods) {
    // The flood asks for plain "/events", not the hook's own path, so its requests come without
    // the key.
    phases.push_back(flooded(count, port, "/events", [&](Phase& p) {
      for (int i = 0; i < posts; i++) {
        p.ms.push_back(post());
        std::this_thread::sleep_for(20ms);
      }
      // Taken inside the callback, because flooded() stops the slow connections as soon as it
      // returns.
      p.use = usage(agent.pid());
    }));
  }
  // Waits for the agent to exit before the return destroys the broker and state directory it uses.
  agent.signal(SIGINT);
  agent.wait();
  return phases;
}

std::vector<Phase> proxyPhases(int viewers) {
  // 0.04 seconds a frame is 25 pictures a second.
  testutil::sims::Engine sim(testutil::sims::EngineOptions{.env = {{"CORVANE_SIM_FRAME_SECONDS", "0.04"}}});
  config::UserPass creds;
  // The camera request below needs these credentials, and the simulator writes them only some time
  // after it starts.
  if (!testutil::eventually([&] {
        creds = config::EngineCredentials(sim.creds_file());
        return !creds.user.empty();
      }, 30s)) {
    die("the engine simulator wrote no credentials");
  }
  net::HttpClient http(net::ClientOptions{.timeout = 30s});
  auto added = http.send(Context::background(), {.method = "POST",
                                                 .url = sim.url() + "/api/cameras",
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .basic = net::BasicAuth{creds.user, creds.password},
                                                 .body = R"({"id": "door", "label": "Door", "host": "door.example"})"});
  if (!added || added->status != 201) die("the engine simulator took no camera");
  desktop::StreamProxy proxy;
  if (!proxy.start(sim.url(), std::make_shared<config::Creds>(sim.creds_file(), "", ""))) die("the proxy did not start");
  std::string port = proxy.address().substr(proxy.address().rfind(':') + 1);
  std::string url = proxy.urlFor("door", "stream.mjpeg");

  // Times one viewer until a complete JPEG has arrived: the start marker FF D8, then an end marker
  // FF D9 after it. Chunks are joined before the search, so a marker split between two of them is
  // still found. Returning false ends the stream at that point, so `whole` decides success and the
  // call's own result is ignored.
  auto first_picture = [&] {
    std::string body;
    auto start = Clock::now();
    bool whole = false;
    (void)http.stream(Context::background().with_timeout(30s), {.url = url},
                      [&](const net::Response&, std::string_view chunk) {
                        body.append(chunk);
                        size_t soi = body.find("\xff\xd8");
                        whole = soi != std::string::npos && body.find("\xff\xd9", soi) != std::string::npos;
                        return !whole;
                      });
    if (!whole) die("a viewer got no picture");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // These five times are dropped, so first-use costs don't land in the baseline column.
  for (int i = 0; i < 5; i++) first_picture();

  std::vector<Phase> phases;
  for (int count : kFloods) {
    phases.push_back(flooded(count, port, "/s", [&](Phase& p) {
      for (int i = 0; i < viewers; i++) {
        p.ms.push_back(first_picture());
        std::this_thread::sleep_for(50ms);
      }
      // By now the last viewer's request has ended while the flood is still attached, so this
      // mainly shows what holding the slow connections costs.
      p.use = usage(static_cast<int>(::getpid()));
    }));
  }
  proxy.stop();
  return phases;
}

// Prints one row per figure and one column per phase. `phases` must not be empty, and its first
// entry is the base for the ratios.
void table(const std::string& title, const std::vector<Phase>& phases, const std::string& who) {
  fmt::print("\n{}\n", title);
  fmt::print("{:<34}", "");
  for (const auto& p : phases) fmt::print("{:>22}", fmt::format("{} slow", p.flood));
  fmt::print("\n");
  auto row = [&](const std::string& name, auto value, const char* unit) {
    fmt::print("{:<34}", name);
    double base = value(phases[0]);
    for (size_t i = 0; i < phases.size(); i++) {
      double v = value(phases[i]);
      std::string cell = fmt::format("{:.1f}{}", v, unit);
      // With a base of 8.0 ms, a value of 12.0 prints as "12.0 ms (1.50x)". A base of zero prints
      // 0.00x, which then means that there is no ratio.
      if (i > 0) cell += fmt::format(" ({:.2f}x)", base > 0 ? v / base : 0);
      fmt::print("{:>22}", cell);
    }
    fmt::print("\n");
  };
  row("p50", [](const Phase& p) { return at(p.ms, 0.5); }, " ms");
  row("p99", [](const Phase& p) { return at(p.ms, 0.99); }, " ms");
  row("max", [](const Phase& p) { return at(p.ms, 1.0); }, " ms");
  row(who + " threads", [](const Phase& p) { return static_cast<double>(p.use.threads); }, "");
  row(who + " resident memory", [](const Phase& p) { return p.use.rss_mb; }, " MB");
  row(who + " open files", [](const Phase& p) { return static_cast<double>(p.use.files); }, "");
  for (const auto& p : phases) {
    if (!p.churn.empty()) fmt::print("  flooding process, {} slow: {}\n", p.flood, p.churn);
  }
}

}  // namespace

int main() {
  const int posts = setting("CORVANE_BENCH_POSTS", 200);
  const int viewers = setting("CORVANE_BENCH_VIEWERS", 30);
  // The agent has exited before the proxy phases begin, so the two servers don't compete for the
  // machine. Both tables are printed only after all measuring is done.
  auto agent = agentPhases(posts);
  auto proxy = proxyPhases(viewers);
  table(fmt::format("keyed visit posts to corvane-agent run ({} per column, every other on a kept-alive connection)", posts),
        agent, "agent");
  table(fmt::format("stream proxy: request to first whole picture ({} viewers per column)", viewers), proxy,
        "proxy's process");
  return 0;
}
