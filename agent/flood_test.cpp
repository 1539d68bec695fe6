// The running agent while another local process floods its webhook with slow connections that
// have no key: the engine's visits are still answered at once, none is lost, and the agent's
// threads and memory stay where they were.

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::Child;

struct Usage {
  int threads = 0;
  double rss_mb = 0;
};

Usage usage(int pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

// The agent with the engine simulator as its engine (recording no visits of its own), started
// through a shell that notes the webhook URL so the test can post as the engine does.
struct Shop {
  testutil::TempDir dir;
  std::string state = dir.file("state");
  int engine_port = testutil::free_port();

  explicit Shop(const std::string& broker_url) {
    EXPECT_EQ(::mkdir(state.c_str(), 0700), 0);
    nlohmann::json s = {
        {"engine_exe", "/bin/sh"},
        {"engine_args",
         {"-c", "printf '%s' \"$CORVANE_WEBHOOK_URL\" > \"$CORVANE_DATA_DIR/hook.url\"; exec /usr/bin/python3 -m corvane run"}},
        {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
        {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)},
        {"client_id", "acme"},
        {"site_id", "shop1"},
        {"broker_url", broker_url},
    };
    testutil::write_text(state + "/agent.json", s.dump());
  }
  testutil::Env env() const {
    return {{"CORVANE_DATA_DIR", state},
            {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
            {"CORVANE_SIM_PORT", std::to_string(engine_port)},
            {"CORVANE_SIM_VISIT_SECONDS", "off"},
            {"CORVANE_ALLOW_PLAINTEXT_MQTT", std::nullopt}};
  }
  std::string hook() const {
    std::string url;
    testutil::eventually([&] {
      url = testutil::exists(state + "/hook.url") ? testutil::read_text(state + "/hook.url") : "";
      return !url.empty();
    }, 30s);
    return url;
  }
};

// Posts visits as the engine would: every other one on a fresh connection, the rest on one
// connection kept open between them. Returns each answer's time; an answer other than 204
// fails the test.
class Engine {
 public:
  explicit Engine(const std::string& hook)
      : hook_(hook),
        kept_("127.0.0.1", std::stoi(hook.substr(hook.rfind(':') + 1, hook.find('/', 7) - hook.rfind(':') - 1))) {
    kept_.set_keep_alive(true);
    kept_.set_tcp_nodelay(true);
    kept_.set_read_timeout(10, 0);
    kept_.set_connection_timeout(10, 0);
  }

  std::vector<double> post(int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
      int id = ++sent_;
      std::string body = fmt::format(R"({{"type":"person.new","camera_id":"door","ts":{},"data":{{"identity_id":{}}}}})",
                                     1765800000 + id, id);
      auto start = Clock::now();
      int status = 0;
      if (id % 2 == 0) {
        auto r = fresh_.send(Context::background(), {.method = "POST", .url = hook_,
                                                     .headers = {{"Content-Type", "application/json"}}, .body = body});
        status = r ? r->status : -1;
      } else {
        auto r = kept_.Post(hook_.substr(hook_.find('/', 7)), body, "application/json");
        status = r ? r->status : -1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_EQ(status, 204) << "post " << id;
      ids_.push_back(fmt::format("acme.shop1|door|{}|{}", id, 1765800000 + id));
    }
    return ms;
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::string hook_;
  net::HttpClient fresh_{net::ClientOptions{.timeout = 10s}};
  httplib::Client kept_;
  int sent_ = 0;
  std::vector<std::string> ids_;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

TEST(AgentUnderFlood, KeyedVisitsAreAnsweredWhileSlowKeylessConnectionsPileUp) {
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  Shop shop(broker.url());
  Child agent({CORVANE_AGENT_BIN, "run"}, shop.env());
  ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
  std::string hook = shop.hook();
  ASSERT_FALSE(hook.empty()) << agent.output();
  std::string port = hook.substr(hook.rfind(':') + 1, hook.find('/', 7) - hook.rfind(':') - 1);

  Engine engine(hook);
  (void)engine.post(4);  // the workers the engine's posts need are started
  Usage quiet = usage(agent.pid());
  auto calm = engine.post(20);
  fmt::print("no flood: p50 {:.1f} ms, p99 {:.1f} ms; {} threads, {:.1f} MB resident\n", percentile(calm, 0.5),
             percentile(calm, 0.99), quiet.threads, quiet.rss_mb);

  for (int count : {500, 2000}) {
    SCOPED_TRACE(count);
    // Each connection drips a byte every half second and is opened again half a second after
    // the agent closes it. The flooding process raises its own limit of open files; the agent
    // needs no more than its usual 1024, as it holds a few hundred connections at most.
    Child flood({CORVANE_SLOW_CLIENTS, port, std::to_string(count), "500", "500", "/events"});
    ASSERT_TRUE(flood.wait_for_output("ready", 30s)) << flood.output();
    // Posted over three seconds, while the slow connections reach their deadlines and the cap.
    std::vector<double> ms;
    for (int i = 0; i < 20; i++) {
      auto one = engine.post(1);
      ms.push_back(one.at(0));
      std::this_thread::sleep_for(150ms);
    }
    Usage busy = usage(agent.pid());
    std::string counts = flood.output();
    counts = counts.substr(counts.rfind("open="));
    fmt::print("{} slow connections ({}): p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; {} threads, {:.1f} MB resident\n",
               count, counts.substr(0, counts.find('\n')), percentile(ms, 0.5), percentile(ms, 0.99),
               *std::max_element(ms.begin(), ms.end()), busy.threads, busy.rss_mb);
    // Within the engine's own patience for a post (5 s), so it never drops a visit; how fast
    // (milliseconds in a release build) and how much memory are the flood benchmark's figures,
    // as a sanitizer build on a busy machine says little about either.
    for (double m : ms) EXPECT_LT(m, 5000);
    EXPECT_LE(busy.threads, quiet.threads + 2);
    flood.stop();
  }

  // Every answered visit reaches head office's broker.
  auto arrived = [&] {
    std::map<std::string, int> seen;
    for (const auto& m : sub.messages()) {
      if (m.topic.ends_with("/visit")) seen[nlohmann::json::parse(m.payload)["event_id"].get<std::string>()]++;
    }
    return std::all_of(engine.ids().begin(), engine.ids().end(), [&](const auto& id) { return seen[id] > 0; });
  };
  EXPECT_TRUE(testutil::eventually(arrived, 30s)) << agent.output();
  EXPECT_EQ(agent.wait(100ms), -1) << "the agent ended:\n" << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

// Another local process sends keyless bytes as fast as the webhook takes them, from 48
// connections: blank lines (each once cost a move of the whole buffer) and keyless requests
// one after another. The engine's posts are still answered at once.
TEST(AgentUnderFlood, KeyedVisitsStayQuickWhileKeylessBytesPourIn) {
  testutil::MosquittoBroker broker;
  Shop shop(broker.url());
  Child agent({CORVANE_AGENT_BIN, "run"}, shop.env());
  ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
  std::string hook = shop.hook();
  ASSERT_FALSE(hook.empty()) << agent.output();
  std::string port = hook.substr(hook.rfind(':') + 1, hook.find('/', 7) - hook.rfind(':') - 1);

  Engine engine(hook);
  (void)engine.post(4);
  auto paced = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 20; i++) {
      ms.push_back(engine.post(1).at(0));
      std::this_thread::sleep_for(100ms);
    }
    return ms;
  };
  auto calm = paced();
  fmt::print("idle: p50 {:.1f} ms, max {:.1f} ms\n", percentile(calm, 0.5), *std::max_element(calm.begin(), calm.end()));
  for (const char* pattern : {"blank", "crlf", "keyless"}) {
    SCOPED_TRACE(pattern);
    Child flood({CORVANE_SLOW_CLIENTS, port, "48", "0", "0", "/events", pattern});
    ASSERT_TRUE(flood.wait_for_output("ready", 30s)) << flood.output();
    std::this_thread::sleep_for(500ms);
    auto ms = paced();
    double p50 = percentile(ms, 0.5), max = *std::max_element(ms.begin(), ms.end());
    std::string counts = flood.output();
    counts = counts.substr(counts.rfind("open="));
    fmt::print("48 connections sending {} ({}): p50 {:.1f} ms, max {:.1f} ms\n", pattern,
               counts.substr(0, counts.find('\n')), p50, max);
    // A second: the answer in milliseconds is the release build's figure (the flood
    // bench); a sanitizer build on a busy machine takes tens of milliseconds even idle, and
    // the blank lines that cost a move of the whole buffer each took seconds.
    EXPECT_LT(p50, 1000);
    flood.stop();
  }
  EXPECT_EQ(agent.wait(100ms), -1) << "the agent ended:\n" << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace
}  // namespace corvane::agent
