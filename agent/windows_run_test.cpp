// corvane-agent.exe under Wine as a shop PC runs it: the engine simulator (a Linux program,
// through wine_shim) as its engine, the real broker, visits posted to its webhook, and a kill
// in the middle of a busy minute.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::TempDir;

class Shop {
 public:
  TempDir dir;
  std::string state = dir.file("state");
  int engine_port = testutil::free_port();

  void settings(nlohmann::json extra) {
    nlohmann::json s = {
        {"engine_exe", CORVANE_WINE_SHIM},
        {"engine_args", {"/usr/bin/python3", "-m", "corvane", "run"}},
        {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
        {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)},
    };
    s.update(extra);
    std::filesystem::create_directories(state + "/data");
    testutil::write_text(state + "/agent.json", s.dump());
  }
  testutil::Env env(const std::string& visit_seconds) const {
    return {{"CORVANE_DATA_DIR", state},
            {"CORVANE_SIM_PORT", std::to_string(engine_port)},
            {"CORVANE_SIM_VISIT_SECONDS", visit_seconds},
            {"CORVANE_SIM_ANSWERED_LOG", testutil::unix_path(dir.file("answered.jsonl"))},
            {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"},
            {"CORVANE_ALLOW_PLAINTEXT_MQTT", std::nullopt}};
  }
  // The event ids of the visits the webhook answered with success so far.
  std::vector<std::string> answered(const std::string& site) const {
    std::vector<std::string> ids;
    std::istringstream in(testutil::read_text(dir.file("answered.jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (line.empty() || v.is_discarded()) continue;  // the last line of a killed engine may be cut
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

// Every visit the webhook answered before the agent was killed reaches the broker once it runs
// again.
TEST(WindowsAgent, DeliversVisitsAndLosesNoAnsweredOneToAKill) {
  Shop shop;
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  shop.settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});
  testutil::write_text(shop.state + "/data/cameras.json",
                       R"([{"id":"door","host":"10.0.0.5"},{"id":"till","host":"10.0.0.6"},{"id":"yard","host":"10.0.0.7"}])");

  std::vector<std::string> before;
  {
    Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("0.05"));
    ASSERT_TRUE(agent.wait_for_output("broker pump running", 60s)) << agent.output();
    ASSERT_TRUE(testutil::eventually([&] { return shop.answered("acme.shop1").size() >= 40; }, 90s)) << agent.output();
    ASSERT_TRUE(sub.wait_for(1, 30s)) << agent.output();
    // SIGKILL of the agent's own Wine process, as a crash or a pulled plug ends it. Wine names
    // a Windows program's process after its command line; only this test runs the agent.
    auto pids = testutil::run_program(
        "/bin/sh", {"-c", "for p in /proc/[0-9]*; do { tr '\\0' ' ' <$p/cmdline; } 2>/dev/null | "
                          "grep -q 'corvane-agent[.]exe run' && echo ${p#/proc/}; done; exit 0"});
    ASSERT_EQ(pids.status, 0) << pids.err;
    std::istringstream found(pids.out);
    std::vector<int> ids;
    for (int id; found >> id;) ids.push_back(id);
    ASSERT_EQ(ids.size(), 1u) << pids.out;
    testutil::wine::signal(ids[0], SIGKILL);
    EXPECT_NE(agent.wait(), -1);
    before = shop.answered("acme.shop1");
  }
  {
    Child agent({CORVANE_AGENT_BIN, "run"}, shop.env("off"));
    ASSERT_TRUE(agent.wait_for_output("broker pump running", 60s)) << agent.output();
    std::map<std::string, int> want;
    for (const auto& id : before) want[id]++;
    auto all_arrived = [&] {
      auto seen = visits_by_id(sub);
      return std::all_of(want.begin(), want.end(), [&](const auto& w) { return seen[w.first] >= w.second; });
    };
    EXPECT_TRUE(testutil::eventually(all_arrived, 120s)) << agent.output();
    int total = 0;
    for (const auto& [id, n] : visits_by_id(sub)) total += n;
    std::cout << "answered before the kill: " << before.size() << ", visit messages at the broker: " << total << "\n";
    EXPECT_TRUE(testutil::list_dir(shop.state + "/spool/corrupt").empty());
    for (const auto& m : sub.messages()) {
      if (!m.topic.ends_with("/visit")) continue;
      EXPECT_EQ(m.topic, "cv/acme.shop1/visit");
      EXPECT_TRUE(nlohmann::json::parse(m.payload).contains("embedding")) << m.payload;
    }
  }
}

// The Windows processes of this test's agents, oldest first.
std::vector<int> agent_pids() {
  auto pids = testutil::run_program(
      "/bin/sh", {"-c", "for p in /proc/[0-9]*; do { tr '\\0' ' ' <$p/cmdline; } 2>/dev/null | "
                        "grep -q 'corvane-agent[.]exe run' && echo ${p#/proc/}; done; exit 0"});
  std::istringstream found(pids.out);
  std::vector<int> ids;
  for (int id; found >> id;) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Two agents on one state folder: the second starts nothing, says why, and takes over when
// the first ends, and visits go on arriving.
TEST(WindowsAgent, ASecondAgentWaitsAndTakesOverWhenTheFirstEnds) {
  Shop shop;
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  shop.settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});
  testutil::write_text(shop.state + "/data/cameras.json", R"([{"id":"door","host":"10.0.0.5"}])");

  Child first({CORVANE_AGENT_BIN, "run"}, shop.env("1"));
  ASSERT_TRUE(first.wait_for_output("broker pump running", 60s)) << first.output();
  auto before = agent_pids();
  ASSERT_EQ(before.size(), 1u);
  Child second({CORVANE_AGENT_BIN, "run"}, shop.env("1"));
  ASSERT_TRUE(second.wait_for_output("runs recognition for", 60s)) << second.output();
  ASSERT_TRUE(sub.wait_for(2, 60s)) << first.output();
  EXPECT_EQ(second.output().find("starting engine"), std::string::npos) << second.output();

  testutil::wine::signal(before[0], SIGKILL);
  EXPECT_NE(first.wait(), -1);
  ASSERT_TRUE(second.wait_for_output("taking over recognition on this PC", 30s)) << second.output();
  ASSERT_TRUE(second.wait_for_output("broker pump running", 60s)) << second.output();
  const std::size_t seen = sub.messages().size();
  EXPECT_TRUE(testutil::eventually(
      [&] {
        auto all = sub.messages();
        return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end(),
                             [](const auto& m) { return m.topic.ends_with("/visit"); }) >= 2;
      },
      90s))
      << second.output();
}

}  // namespace
}  // namespace corvane::agent
