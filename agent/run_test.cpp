/*
 * Checks the agent from two sides: the heartbeat text is built in-process against a real spool,
 * and the agent binary is run as a child process and judged by its output, exit status, files,
 * broker messages and service manager datagrams. The fixture gives a test its own state folder and
 * engine port, and both the settings file and the child's environment are made from them. What the
 * agent needs at start, such as settings, engine files, broker and notify socket, has to be in
 * place before its Child is created. Waiting for a log line is what puts the test in step with the
 * agent.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "agent/run.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::ProgramOptions;
using testutil::TempDir;

TEST(Run, HeartbeatOfAnAgentWhoseEngineIsDown) {
  TempDir tmp;
  auto s = spool::Spool::Open(tmp.file("spool"), 3).value();
  // Append succeeds on a full spool too: with room for 3, five appends leave 3 queued and 5 - 3 =
  // 2 dropped, the numbers expected below.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(s->Append("t", json::Json{{"n", i}}));
  engine::Options o;
  // Nothing is started on either port, so both probes fail and the keys they would fill stay out
  // of the body.
  o.HealthURL = "http://127.0.0.1:" + std::to_string(testutil::free_port()) + "/api/health";
  o.StatsURL = "http://127.0.0.1:" + std::to_string(testutil::free_port()) + "/api/stats";
  // Start is never called on this supervisor, which is why its state reads "stopped".
  auto sup = engine::New(std::move(o));

  auto body = nlohmann::json::parse(heartbeat(*s, sup.get()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Comparing the whole list also proves that recognition_model, cameras and fraction_below_gate
  // are absent. The parsed object iterates in key order, whatever the order in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "dropped", "engine_state", "queued", "sent_at"}));
  EXPECT_EQ(body["agent_version"], kAgentVersion);
  EXPECT_EQ(body["queued"], 3);
  EXPECT_EQ(body["dropped"], 2);
  EXPECT_EQ(body["engine_state"], "stopped");
  // The clock can't be predicted, so only the shape is compared: 20 characters, meaning whole
  // seconds and a closing Z.
  EXPECT_EQ(body["sent_at"].get<std::string>().size(), std::string("2026-12-15T11:27:49Z").size());

  // A null supervisor skips the state as well as the probes, while the spool is still read.
  auto bare = nlohmann::json::parse(heartbeat(*s, nullptr));
  EXPECT_FALSE(bare.contains("engine_state"));
}

// The agent as shop PCs run it: the engine simulator as its engine, a real broker when claimed.
class AgentRun : public ::testing::Test {
 protected:
  TempDir state;
  // Chosen once per test, because api_base in the settings and CORVANE_SIM_PORT in the environment
  // must name the same port.
  int engine_port = testutil::free_port();

  // Writes agent.json with the simulator as engine. The slash ending api_base is deliberate input:
  // cmdRun trims it before adding the health and stats paths.
  void write_settings(nlohmann::json extra) {
    nlohmann::json s = {
        {"engine_exe", "/usr/bin/python3"},
        {"engine_args", {"-m", "corvane", "run"}},
        {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
        {"api_base", "http://127.0.0.1:" + std::to_string(engine_port) + "/"},
    };
    // Keys in `extra` replace defaults of the same name, and an empty object leaves the PC
    // unclaimed.
    s.update(extra);
    // The folder may already be there, so EEXIST counts as success.
    ASSERT_EQ(mkdir(state.path().c_str(), 0700) == 0 || errno == EEXIST, true);
    testutil::write_text(state.file("agent.json"), s.dump());
  }
  // An engine that has run before: its credentials and one camera are on disk.
  void engine_has_run() {
    // Unlike the state folder, this one must not exist yet, so call the helper once per test and
    // before an agent starts.
    ASSERT_EQ(mkdir(state.file("data").c_str(), 0700), 0);
    testutil::write_text(state.file("data/api_credentials.txt"), "username=corvane\npassword=engine-pw\n");
    testutil::write_text(state.file("data/cameras.json"), R"([{"id":"door","label":"Door","host":"10.0.0.5"}])");
  }
  // Agents given these options share one state root, and so compete for the same pipeline lock.
  ProgramOptions options() {
    ProgramOptions o;
    o.env["CORVANE_DATA_DIR"] = state.path();
    o.env["CORVANE_MACHINE_KEY"] = state.file("machine.key");
    o.env["CORVANE_SIM_PORT"] = std::to_string(engine_port);
    o.env["CORVANE_SIM_VISIT_SECONDS"] = "0.3";
    o.env["CORVANE_ALLOW_PLAINTEXT_MQTT"] = std::nullopt;
    return o;
  }
};

TEST_F(AgentRun, FreshPcRecordsLocallyAndStopsInOrderOnInterrupt) {
  Child agent({CORVANE_AGENT_BIN}, options().env);  // no agent.json, no command word
  ASSERT_TRUE(agent.wait_for_output("not claimed by a tenant yet - recording locally only")) << agent.output();
  std::string out = agent.output();
  // cmdRun logs this before the line awaited above, so the snapshot already holds it.
  EXPECT_NE(out.find("event bridge listening on http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("starting engine: "), std::string::npos) << out;
  // The camera services run here too, and say why each pass can't reach head office.
  EXPECT_TRUE(agent.wait_for_output("camera sync: this PC is not claimed by a company yet")) << agent.output();
  // The spool is opened before the first pipeline build, so its folder exists by now; a missing
  // agent.json is accepted and not written.
  EXPECT_TRUE(testutil::exists(state.file("spool")));
  EXPECT_TRUE(testutil::exists(state.file("agent.json")) == false);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_NE(agent.output().find("stopping engine"), std::string::npos);
}

// A client_id without site and broker is not a claim, so the standalone flag still counts here.
// That branch of the rebuild never calls Listen.
TEST_F(AgentRun, StandaloneStartsNoBridge) {
  write_settings({{"standalone", true}, {"client_id", "acme"}});
  Child agent({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(agent.wait_for_output("not claimed by a tenant yet - recording locally only")) << agent.output();
  std::string out = agent.output();
  EXPECT_NE(out.find("standalone: recognition runs locally, nothing is reported\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("event bridge listening"), std::string::npos) << out;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(AgentRun, ClaimedPcDeliversVisitsFromTheEngineToTheBroker) {
  testutil::MosquittoBroker broker;
  // Subscribed before the agent starts, so its first messages aren't missed.
  testutil::Subscriber sub(broker, "cv/#");
  engine_has_run();
  write_settings({{"client_id", "acme"},
                  {"site_id", "shop1"},
                  {"broker_url", broker.url()},
                  {"standalone", true}});  // a claimed PC ignores the flag
  Child agent({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
  // Counts messages on any topic under cv/, which is why the loop below picks out the visits.
  ASSERT_TRUE(sub.wait_for(2, 30s)) << agent.output();
  for (const auto& m : sub.messages()) {
    if (m.topic != "cv/acme.shop1/visit") continue;
    auto visit = nlohmann::json::parse(m.payload);
    EXPECT_EQ(visit["camera_id"], "door");
    EXPECT_TRUE(visit.contains("event_id"));
    EXPECT_TRUE(visit.contains("embedding")) << m.payload;  // fetched from the engine with its own credentials
  }
  std::string out = agent.output();
  EXPECT_NE(out.find("tenant acme / site shop1; broker " + broker.url()), std::string::npos) << out;
  EXPECT_EQ(out.find("standalone:"), std::string::npos) << out;
  EXPECT_EQ(out.find("not claimed by a tenant"), std::string::npos) << out;
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  // The engine's own face files were handed over and removed.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::list_dir(state.file("data/faces")).size() <= 1; }));
}

// The service manager's side: a datagram socket as systemd gives one in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Close-on-exec keeps this descriptor out of the agent started later, which should reach the
    // socket by its path alone.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has to fit sun_path with its closing zero (108 bytes on Linux), or the bound name
    // would differ from the one in NOTIFY_SOCKET.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~NotifySocket() { close(fd_); }
  // The next message, or empty text after `wait`.
  std::string next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as empty text.
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    char buf[4096];
    // One recv takes exactly one datagram, so messages never run together.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(AgentRun, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  testutil::MosquittoBroker broker;
  engine_has_run();
  write_settings({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});
  // Bound before the agent starts, since a datagram sent to a path nobody has bound is lost.
  NotifySocket manager(state.file("notify"));
  auto env = options().env;
  env["NOTIFY_SOCKET"] = state.file("notify");
  env["WATCHDOG_USEC"] = "400000";  // a ping at least every 0.2 s
  // By systemd's convention this names the process the interval is meant for, and the child's id
  // isn't known before it starts.
  env["WATCHDOG_PID"] = std::nullopt;
  Child agent({CORVANE_AGENT_BIN, "run"}, env);

  // With the lock free, no waiting notice is sent, so the first datagram is the one sent after the
  // pipeline is built.
  std::string first = manager.next(30s);
  EXPECT_TRUE(first.starts_with("READY=1\nSTATUS=")) << first;
  // Ready only once the webhook listens and the pump runs (both logged before).
  EXPECT_TRUE(agent.wait_for_output("broker pump running")) << agent.output();
  EXPECT_NE(agent.output().find("event bridge listening on"), std::string::npos) << agent.output();

  // The agent's tick becomes min(2 s, 400 ms / 2) = 200 ms, so two seconds hold about ten pings;
  // asking for four leaves room for a slow machine.
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    if (manager.next(500ms) == "WATCHDOG=1") pings++;
  }
  EXPECT_GE(pings, 4) << "the watchdog wants a ping at least every 0.4 s";

  agent.signal(SIGTERM);
  std::string msg;
  // Pings sent before the signal may still be queued ahead of STOPPING=1, so up to 20 messages or
  // one-second timeouts are passed over.
  for (int i = 0; i < 20 && msg != "STOPPING=1"; i++) msg = manager.next(1s);
  EXPECT_EQ(msg, "STOPPING=1");
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

TEST_F(AgentRun, StartUpErrorsEndWithStatusOne) {
  // Text where a number belongs makes the load fail, and cmdRun returns before it tries the lock
  // or starts an engine.
  write_settings({{"spool_max", "many"}});
  auto r = testutil::run_program(CORVANE_AGENT_BIN, {"run"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("corvane-agent: config " + state.file("agent.json") + ": "), std::string::npos) << r.err;
}

// One agent per state folder runs recognition: a second one starts nothing, tells the service
// manager why it waits, and takes over once the first has gone.
TEST_F(AgentRun, ASecondAgentWaitsForTheFirstAndTakesOver) {
  engine_has_run();
  write_settings(nlohmann::json::object());
  Child first({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(first.wait_for_output("starting engine")) << first.output();

  NotifySocket manager(state.file("notify"));
  auto env = options().env;
  env["NOTIFY_SOCKET"] = state.file("notify");
  Child second({CORVANE_AGENT_BIN, "run"}, env);
  std::string ready = manager.next(30s);
  // The process id comes from the owner's record in the state folder, so a match shows that the
  // record names the first agent. Without a record the text would speak of the Corvane window
  // instead.
  EXPECT_EQ(ready, fmt::format("READY=1\nSTATUS=another corvane-agent (process {}) runs recognition for {}; this one "
                               "takes over when it ends",
                               first.pid(), state.path()))
      << second.output();
  EXPECT_EQ(second.output().find("starting engine"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("event bridge"), std::string::npos) << second.output();

  // The lock is released near the end of the shutdown, after the engine and pipeline have stopped;
  // the second agent tries it every 500 ms, well within the ten seconds allowed.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_TRUE(second.wait_for_output("taking over recognition on this PC", 10s)) << second.output();
  EXPECT_TRUE(second.wait_for_output("starting engine", 10s)) << second.output();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.output();

  // Stopped while it waits: it ends at once, having started nothing.
  Child holder({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(holder.wait_for_output("starting engine")) << holder.output();
  Child waiting({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(waiting.wait_for_output("runs recognition for")) << waiting.output();
  waiting.signal(SIGTERM);
  // The stop ends the wait for the lock, and cmdRun then returns success without having opened the
  // spool.
  EXPECT_EQ(waiting.wait(5s), 0) << waiting.output();
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait(), 0) << holder.output();
}

// A claim written while the agent runs is taken within the settings watch's ten seconds,
// without a restart: the pipeline is rebuilt around the same webhook and delivers.
TEST_F(AgentRun, TakesAClaimWrittenWhileItRuns) {
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  engine_has_run();
  write_settings(nlohmann::json::object());
  Child agent({CORVANE_AGENT_BIN, "run"}, options().env);
  ASSERT_TRUE(agent.wait_for_output("not claimed by a tenant yet - recording locally only")) << agent.output();
  std::string hook = agent.output();

  // As `claim` writes it (another process; the file moved into place).
  nlohmann::json s = nlohmann::json::parse(testutil::read_text(state.file("agent.json")));
  // Starts from the file's present content, so the engine command and port stay as they were and
  // only the claim is new.
  s.update({{"client_id", "acme"}, {"site_id", "shop1"}, {"broker_url", broker.url()}});
  testutil::write_text(state.file("agent.json.new"), s.dump());
  // A rename within one folder swaps the file in one step, so the agent can't read it half
  // written.
  ASSERT_EQ(rename(state.file("agent.json.new").c_str(), state.file("agent.json").c_str()), 0);

  // The file is looked at every 10 s on a 2 s tick, so the change can take about 12 s to be
  // noticed.
  ASSERT_TRUE(agent.wait_for_output("settings changed: rebuilding the pipeline", 20s)) << agent.output();
  ASSERT_TRUE(agent.wait_for_output("broker pump running", 20s)) << agent.output();
  EXPECT_TRUE(sub.wait_for(2, 30s)) << agent.output();
  for (const auto& m : sub.messages()) {
    if (m.topic.ends_with("/visit")) {
      EXPECT_EQ(m.topic, "cv/acme.shop1/visit");
    }
  }
  // Still the one webhook and the one engine start.
  std::string out = agent.output();
  // Equal first and last positions mean the line wasn't logged twice: a rebuild calls Listen only
  // while the webhook has no address, and the engine's start line lies outside the rebuild.
  EXPECT_EQ(out.find("event bridge listening"), out.rfind("event bridge listening")) << out;
  EXPECT_EQ(out.find("starting engine"), out.rfind("starting engine")) << out;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
}

}  // namespace
}  // namespace corvane::agent
