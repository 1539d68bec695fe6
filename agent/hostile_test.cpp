// The running agent against what a hostile local process would post, a crash in the middle
// of a busy minute, and a broker that comes up late.

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::TempDir;

// The agent with the engine simulator as its engine, started through a shell that first notes
// the webhook URL the agent hands the engine: only the engine is meant to know it.
class Shop {
 public:
  TempDir dir;
  std::string state = dir.file("state");
  int engine_port = testutil::free_port();

  Shop() { EXPECT_EQ(::mkdir(state.c_str(), 0700), 0); }

  void settings(nlohmann::json extra) {
    nlohmann::json s = {
        {"engine_exe", "/bin/sh"},
        {"engine_args",
         {"-c", "printf '%s' \"$CORVANE_WEBHOOK_URL\" > \"$CORVANE_DATA_DIR/hook.url\"; exec /usr/bin/python3 -m corvane run"}},
        {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
        {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)},
    };
    s.update(extra);
    testutil::write_text(state + "/agent.json", s.dump());
  }
  testutil::Env env(const std::string& visit_seconds) const {
    return {{"CORVANE_DATA_DIR", state},
            {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
            {"CORVANE_SIM_PORT", std::to_string(engine_port)},
            {"CORVANE_SIM_VISIT_SECONDS", visit_seconds},
            {"CORVANE_SIM_ANSWERED_LOG", dir.file("answered.jsonl")},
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
  // The event ids of the visits the webhook answered with success so far.
  std::vector<std::string> answered(const std::string& site) const {
    std::vector<std::string> ids;
    if (!testutil::exists(dir.file("answered.jsonl"))) return ids;
    std::istringstream in(testutil::read_text(dir.file("answered.jsonl")));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_discarded()) continue;  // the last line of a killed engine may be cut
      ids.push_back(site + "|" + v["camera_id"].get<std::string>() + "|" + std::to_string(v["identity_id"].get<int64_t>()) +
                    "|" + std::to_string(static_cast<int64_t>(v["ts"].get<double>())));
    }
    return ids;
  }
};

std::map<std::string, int> visits_by_id(testutil::Subscriber& sub) {
  std::map<std::string, int> seen;
  for (const auto& m : sub.messages()) {
    if (!m.topic.ends_with("/visit")) continue;
    seen[nlohmann::json::parse(m.payload)["event_id"].get<std::string>()]++;
  }
  return seen;
}

net::Response post(const std::string& url, const std::string& body, const std::string& type = "application/json") {
  net::HttpClient http(net::ClientOptions{.timeout = 30s});
  auto r = http.send(Context::background(),
                     {.method = "POST", .url = url, .headers = {{"Content-Type", type}}, .body = body});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : net::Response{};
}

TEST(AgentUnderAttack, HostileRequestsLeaveItRunningAndTouchNothingOutside) {
  Shop shop;
  testutil::MosquittoBroker broker;
  shop.settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});
  // A file the agent (root on a shop PC) must never send or delete.
  std::string secret = shop.dir.file("shadow");
  testutil::write_text(secret, "root:$6$secret:19000:0:99999:7:::\n");

  Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("off"));
  ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
  std::string hook = shop.hook();
  ASSERT_FALSE(hook.empty()) << agent.output();
  std::string base = hook.substr(0, hook.find("/events/"));
  // The key never shows in the agent's own output.
  EXPECT_EQ(agent.output().find(hook.substr(hook.rfind('/') + 1)), std::string::npos);

  const std::string visit = R"({"type":"person.new","camera_id":"door","ts":1765800000,"data":{"identity_id":1}})";
  std::string deep = R"({"type":"person.new","data":{"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  std::string steal = R"({"type":"person.new","camera_id":"door","ts":1765800001,"data":{"identity_id":2,"image_path":")" +
                      secret + R"("}})";
  struct Case {
    std::string name, url, body, type;
    int status;
  } cases[] = {
      {"no key", base + "/events", visit, "application/json", 404},
      {"wrong key", base + "/events/00000000000000000000000000000000", visit, "application/json", 404},
      {"a form from a web page", hook, visit, "application/x-www-form-urlencoded", 415},
      {"200,000 levels of arrays", hook, deep, "application/json", 400},
      {"a system file as the face image", hook, steal, "application/json", 204},
      {"a good visit still goes through", hook, visit, "application/json", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.url, c.body, c.type).status, c.status);
  }
  EXPECT_EQ(agent.wait(100ms), -1) << "the agent ended:\n" << agent.output();
  EXPECT_EQ(testutil::read_text(secret), "root:$6$secret:19000:0:99999:7:::\n");
  EXPECT_TRUE(agent.wait_for_output("ignoring image_path \"" + secret + "\"")) << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

// Every visit the webhook answered before a SIGKILL reaches the broker once the agent runs again.
TEST(AgentCrash, AnsweredVisitsSurviveAKill) {
  Shop shop;
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  ::mkdir((shop.state + "/data").c_str(), 0700);
  testutil::write_text(shop.state + "/data/cameras.json",
                       R"([{"id":"door","host":"10.0.0.5"},{"id":"till","host":"10.0.0.6"},{"id":"yard","host":"10.0.0.7"}])");
  shop.settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});

  std::vector<std::string> before;
  {
    Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("0.05"));
    ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
    ASSERT_TRUE(testutil::eventually([&] { return shop.answered("acme.shop1").size() >= 40; }, 60s)) << agent.output();
    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait(), 128 + SIGKILL);
    before = shop.answered("acme.shop1");
  }
  {
    Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("off"));
    ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
    // Event ids hold whole seconds, so two visits of one person on one camera within a second
    // share one: compare counts per id.
    std::map<std::string, int> want;
    for (const auto& id : before) want[id]++;
    auto all_arrived = [&] {
      auto seen = visits_by_id(sub);
      return std::all_of(want.begin(), want.end(), [&](const auto& w) { return seen[w.first] >= w.second; });
    };
    EXPECT_TRUE(testutil::eventually(all_arrived, 60s)) << agent.output();
    int total = 0;
    for (const auto& [id, n] : visits_by_id(sub)) total += n;
    std::cout << "answered before the kill: " << before.size() << ", visit messages at the broker: " << total
              << ", beyond those answered (sent again, or answered as the engine died): "
              << total - static_cast<int>(before.size()) << "\n";
    EXPECT_TRUE(testutil::list_dir(shop.state + "/spool/corrupt").empty());
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
  }
}

// A shop PC that boots before its network: the broker comes up later and gets everything,
// without a restart.
TEST(AgentLateBroker, VisitsArriveOnceTheBrokerComesUp) {
  Shop shop;
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  broker.stop();
  ::mkdir((shop.state + "/data").c_str(), 0700);
  testutil::write_text(shop.state + "/data/cameras.json", R"([{"id":"door","host":"10.0.0.5"}])");
  shop.settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});

  Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("0.3"));
  ASSERT_TRUE(agent.wait_for_output("broker unavailable, queuing locally: ", 60s)) << agent.output();
  ASSERT_TRUE(testutil::eventually([&] { return shop.answered("acme.shop1").size() >= 3; }, 30s)) << agent.output();
  broker.start();
  std::map<std::string, int> want;
  for (const auto& id : shop.answered("acme.shop1")) want[id]++;
  auto all_arrived = [&] {
    auto seen = visits_by_id(sub);
    return std::all_of(want.begin(), want.end(), [&](const auto& w) { return seen[w.first] >= w.second; });
  };
  EXPECT_TRUE(testutil::eventually(all_arrived, 90s)) << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace
}  // namespace corvane::agent
