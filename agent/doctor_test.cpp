// The doctor against broken PCs made of real pieces: the simulators, real Mosquitto brokers (plain
// sign-in refused, TLS run out, made out to another host, signed by an unknown authority) and
// throw-away state folders, beside a healthy PC whose agent runs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/doctor/doctor.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using doctor::Verdict;
using testutil::Child;
using testutil::TempDir;

// A port the system takes connections on for a program that never answers them.
struct Silent {
  // Opened before the constructor body runs. A failed call leaves -1 here, which bind then
  // refuses, so the constructor's one error path covers it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address has port 0, which asks the system for a free one, and getsockname then
    // reads back which it chose. Nothing calls accept: the backlog completes the handshake, so a
    // client connects and then waits for bytes that don't come.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // The port arrives in network byte order. Without the conversion, 8883 (0x22B3) would read as
    // 45858 (0xB322) on a little-endian machine.
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
};

// Everything the cases share; started once, since a broker or simulator takes a while to start.
struct World {
  // Members are built in the order written and destroyed in reverse. The folder comes first
  // because the key paths, the stranger's certificate and the healthy state lie in it, and so it
  // also goes last.
  TempDir dir;
  std::string key_a = dir.file("machine-a.key");
  std::string key_b = dir.file("machine-b.key");
  // Settings saved by this process are sealed under this key. The agent started below gets the
  // same path, or it could not open them.
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", key_a};
  // A state of its own, as development machines have, rather than the shared machine-wide one.
  testutil::ScopedEnv data{"CORVANE_DATA_DIR", dir.file("unused")};
  testutil::sims::HeadOffice ho;
  testutil::MosquittoBroker broker{{.tls = true, .cert_days = 400, .username = "shop", .password = "shop-pw"}};
  // Already expired when it is made, so the case needs no waiting and no change to the clock.
  testutil::MosquittoBroker expired{{.tls = true, .cert_days = -1}};
  testutil::MosquittoBroker elsewhere{{.tls = true, .cert_dns = {"broker.elsewhere.test"}, .cert_ips = {}}};
  testutil::TestCA stranger = testutil::make_ca(dir.path(), "stranger-ca");
  // Picked once, because the settings and the simulator's environment must name the same port.
  int engine_port = testutil::free_port();
  std::string healthy = dir.file("healthy");
  // Last member, so it is destroyed first, while the brokers, head office and state folder it uses
  // still exist. It stays null until the constructor has written the settings.
  std::unique_ptr<Child> agent;

  // Builds a fresh copy on each call, so a case can spoil its own without touching the next. The
  // engine and broker credentials must match those given to the simulators, and the client, site
  // and install IDs make up the broker session name that the second test looks for.
  config::Config settings() {
    config::Config c = config::Defaults();
    c.ClientID = "acme";
    c.SiteID = "high-st";
    c.SiteName = "High Street";
    c.BrokerURL = broker.url();
    c.BrokerUsername = "shop";
    c.BrokerPassword = "shop-pw";
    c.BrokerCAFile = broker.ca_file();
    c.EngineExe = "/usr/bin/python3";
    c.EngineArgs = std::vector<std::string>{"-m", "corvane", "run"};
    c.EngineDir = testutil::source_dir() + "/tools/engine-sim";
    c.APIBase = "http://127.0.0.1:" + std::to_string(engine_port);
    c.APIUser = "corvane";
    c.APIPassword = "engine-pw";
    c.CloudBase = ho.url();
    c.AgentToken = ho.token();
    c.InstallID = "0badc0de";
    return c;
  }

  // The state folder must be complete before the agent starts, since the agent reads it. Returning
  // means that broker, engine and camera are all up; anything less throws, so no test runs against
  // a half-started PC.
  World() {
    std::filesystem::create_directories(healthy + "/data");
    testutil::write_text(healthy + "/data/api_credentials.txt", "username=corvane\npassword=engine-pw\n");
    testutil::write_text(healthy + "/data/cameras.json", R"([{"id":"door","label":"Door","host":"10.0.0.5"}])");
    if (!settings().Save(healthy + "/agent.json")) throw std::runtime_error("cannot write the healthy settings");
    agent = std::make_unique<Child>(std::vector<std::string>{CORVANE_AGENT_BIN, "run"},
                                    testutil::Env{{"CORVANE_DATA_DIR", healthy},
                                                  {"CORVANE_MACHINE_KEY", key_a},
                                                  {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                                                  {"CORVANE_SIM_VISIT_SECONDS", "off"},
                                                  {"CORVANE_ALLOW_PLAINTEXT_MQTT", std::nullopt}});
    if (!agent->wait_for_output("broker pump running", 20s)) throw std::runtime_error("agent: " + agent->output());
    // Up once the engine answers and has taken its camera.
    net::HttpClient http;
    // Asks every 100 ms for at most 20 seconds. The steady clock keeps that limit right even if
    // the system time is changed meanwhile.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto r = http.send(Context::background(), {.url = settings().APIBase + "/api/health", .basic = net::BasicAuth{"corvane", "engine-pw"}});
      // A 200 alone is not enough, as the engine may answer before it has taken the camera. The
      // match is on raw text, including the space after the colon.
      if (r && r->status == 200 && r->body.find("\"door\": true") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the engine did not come up: " + agent->output() + testutil::read_text(healthy + "/engine.log"));
  }

  // Puts every path under the case's own root, so the doctor sees neither the healthy PC's files
  // nor a real install. The one-second step limit keeps the silent broker case short, and peers
  // that should answer must do so within it.
  doctor::Options options(const std::string& root) const {
    return {.ConfigPath = root + "/agent.json",
            .StateRoot = root,
            .InstallRoot = root,
            .SpoolDir = root + "/spool",
            .EngineLog = root + "/engine.log",
            .EngineCredentials = root + "/data/api_credentials.txt",
            .StepLimit = 1000ms};
  }
};

// A pointer rather than a plain global, so that brokers and agent start with the suite and not
// during static initialisation. Valid only between the suite's set-up and tear-down.
World* world = nullptr;

// Every file below `dir` with its size and modification time, to show nothing was written.
std::vector<std::string> tree_listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A missing folder gives an empty list, and an
  // error on the way ends the list early.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that one file that can't be read does not end the whole walk.
    std::error_code e2;
    // Folders count as size 0 but are listed with their time too, so an entry added to or removed
    // from a subfolder also shows there.
    auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    auto mtime = std::filesystem::last_write_time(it->path(), e2).time_since_epoch().count();
    out.push_back(fmt::format("{} {} {}", it->path().string(), size, mtime));
  }
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest calls the two static functions once around the whole suite, so both tests use the
// same world, and whatever one changes in it the other would see.
class Doctor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
};

// The reference points into the report, which must outlive it. A missing name throws and so fails
// the test, which keeps a renamed check from going unnoticed.
const doctor::Check& find(const doctor::Report& r, std::string_view name) {
  for (const auto& c : r.Checks) {
    if (c.Name == name) return c;
  }
  throw std::runtime_error("no check named " + std::string(name));
}

// Both texts are matched as substrings, so an empty one matches anything. For Ok and Skipped the
// loop also demands that the advice is really empty.
struct Expect {
  std::string check;
  Verdict verdict;
  std::string found;   // part of what was found
  std::string advice;  // part of the advice
};

struct Case {
  std::string name;
  // Changes the healthy settings; may write the state folder itself.
  std::function<void(config::Config&, const std::string& root)> arrange;
  // Only the checks named here are compared; the others in the report may have any verdict.
  std::vector<Expect> expect;
  std::function<void()> before, after;  // changes to the shared peers, undone after the case
};

// Each case starts from the healthy settings, breaks one thing, runs the doctor in this process on
// a throw-away root, and compares the listed checks. The peers are shared, so a case that changes
// one must put it back.
TEST_F(Doctor, BrokenPcsGetTheirVerdictAndAdvice) {
  World& w = *world;
  // Gives a port that nothing listens on, so a connection is refused at once rather than timing
  // out.
  auto port = [] { return std::to_string(testutil::free_port()); };
  const std::vector<Case> cases = {
      {"engine down",
       [&](config::Config& c, const std::string&) { c.APIBase = "http://127.0.0.1:" + port(); },
       {{"engine", Verdict::Failed, "nothing answers at http://127.0.0.1:", "not running"},
        {"cameras", Verdict::Skipped, "the engine does not answer", ""},
        {"engine program", Verdict::Ok, "/usr/bin/python3", ""}}},
      {"wrong engine credentials",
       [](config::Config& c, const std::string&) { c.APIPassword = "not-the-engine-pw"; },
       {{"engine", Verdict::Failed, "refused this PC's credentials (401 Unauthorized)", "Restart the Corvane service"},
        {"cameras", Verdict::Skipped, "refused the credentials", ""}}},
      {"engine program missing",
       [](config::Config& c, const std::string& root) { c.EngineExe = root + "/engine/corvane"; },
       {{"engine program", Verdict::Failed, "/engine/corvane is missing", "Run corvane-setup again"}}},
      {"broker refuses the credentials",
       [](config::Config& c, const std::string&) { c.BrokerPassword = "old-pw"; },
       {{"broker certificate", Verdict::Ok, "trusted", ""},
        {"broker sign-in", Verdict::Failed, "not authorised", "no longer accepts this PC's password"}}},
      {"broker unreachable",
       [&](config::Config& c, const std::string&) { c.BrokerURL = "tls://127.0.0.1:" + port(); },
       {{"broker name", Verdict::Ok, "127.0.0.1 found", ""},
        {"broker connection", Verdict::Failed, "connection refused", "A firewall may block port"},
        {"broker certificate", Verdict::Skipped, "does not answer", ""},
        {"broker sign-in", Verdict::Skipped, "does not answer", ""}}},
      {"broker takes the connection and never answers",
       [](config::Config& c, const std::string&) {
         // Static, because the doctor runs only after this lambda has returned. A local would have
         // closed its socket by then, and the case would see a refused connection instead of a
         // timeout.
         static Silent silent;
         c.BrokerURL = "tls://127.0.0.1:" + std::to_string(silent.port);
       },
       {{"broker connection", Verdict::Ok, "accepts connections", ""},
        {"broker certificate", Verdict::Failed, "timed out", "did not answer in time"},
        {"broker sign-in", Verdict::Skipped, "password was not sent", ""}}},
      {"broker name unknown",
       [](config::Config& c, const std::string&) { c.BrokerURL = "tls://broker.invalid:8883"; },
       {{"broker name", Verdict::Failed, "broker.invalid can't be found", "internet connection"},
        {"broker connection", Verdict::Skipped, "name can't be found", ""}}},
      {"broker certificate run out",
       [&](config::Config& c, const std::string&) {
         // Address and authority change together. With the first broker's authority the
         // certificate would fail as untrusted, and its expiry would not be what is tested.
         c.BrokerURL = w.expired.url();
         c.BrokerCAFile = w.expired.ca_file();
       },
       {{"broker certificate", Verdict::Failed, "out of date", "Check this PC's date and time first"},
        {"broker sign-in", Verdict::Skipped, "password was not sent", ""}}},
      {"broker certificate made out to another host",
       [&](config::Config& c, const std::string&) {
         // The matching authority is needed here too, so that the host name is the only thing
         // wrong.
         c.BrokerURL = w.elsewhere.url();
         c.BrokerCAFile = w.elsewhere.ca_file();
       },
       {{"broker certificate", Verdict::Failed, "not made out to 127.0.0.1", "doesn't match the broker"},
        {"broker sign-in", Verdict::Skipped, "password was not sent", ""}}},
      {"broker certificate from an unknown authority",
       [&](config::Config& c, const std::string&) { c.BrokerCAFile = w.stranger.cert; },
       {{"broker certificate", Verdict::Failed, "not signed by an authority this PC trusts", "current certificate"},
        {"broker sign-in", Verdict::Skipped, "password was not sent", ""}}},
      {"broker's certificate authority missing",
       [](config::Config& c, const std::string& root) { c.BrokerCAFile = root + "/broker-ca.crt"; },
       {{"broker certificate", Verdict::Failed, "certificate authority can't be read", "stores head office's certificate again"},
        {"broker sign-in", Verdict::Skipped, "password was not sent", ""}}},
      {"head office unreachable",
       [&](config::Config& c, const std::string&) { c.CloudBase = "http://127.0.0.1:" + port(); },
       {{"head office", Verdict::Failed, "does not answer", "firewall or proxy"},
        {"agent token", Verdict::Skipped, "head office does not answer", ""},
        {"clock", Verdict::Skipped, "head office does not answer", ""}}},
      {"agent token revoked",
       [](config::Config& c, const std::string&) { c.AgentToken = "revoked-token"; },
       {{"head office", Verdict::Ok, "answers on this PC", ""},
        {"agent token", Verdict::Failed, "refused this PC's agent token (401 Unauthorized)", "unlinked at head office"}}},
      {"clock a few minutes off",
       nullptr,
       {{"clock", Verdict::Warning, "ahead of head office's", "set automatically"}},
       [&] { w.ho.call("PUT", "/_sim/config", {{"date_offset_seconds", -150}}); },
       [&] { w.ho.call("PUT", "/_sim/config", {{"date_offset_seconds", 0}}); }},
      {"clock far off",
       nullptr,
       {{"clock", Verdict::Failed, "behind head office's", "refuse this PC's sign-in"}},
       [&] { w.ho.call("PUT", "/_sim/config", {{"date_offset_seconds", 3600}}); },
       [&] { w.ho.call("PUT", "/_sim/config", {{"date_offset_seconds", 0}}); }},
      {"full queue",
       [](config::Config& c, const std::string& root) {
         // The limit of 3 applies to the doctor's view only. The queue is filled through a handle
         // opened with room for 100, so all three entries go in and the report reads 3 of 3.
         c.SpoolMax = 3;
         auto q = spool::Spool::Open(root + "/spool", 100).value();
         // A failed ASSERT returns from this lambda only, not from the test; the failure is still
         // recorded and the case goes on.
         for (int i = 0; i < 3; i++) ASSERT_TRUE(q->Append("cv/acme.high-st/visit", json::Json{{"n", i}}));
       },
       {{"queue", Verdict::Failed, "3 waiting of at most 3", "can't deliver to head office"}}},
      {"corrupt settings",
       [](config::Config&, const std::string& root) { testutil::write_text(root + "/agent.json", R"({"client_id": "acme", )"); },
       {{"settings", Verdict::Failed, "is damaged", "Run corvane-setup again"},
        {"secrets", Verdict::Skipped, "settings could not be read", ""},
        {"engine", Verdict::Skipped, "settings could not be read", ""},
        {"broker sign-in", Verdict::Skipped, "settings could not be read", ""},
        {"agent token", Verdict::Skipped, "settings could not be read", ""}}},
      {"secrets sealed under another PC's key",
       [&](config::Config& c, const std::string& root) {
         // Holds for this lambda only: the settings are sealed under the second key, then the
         // first is back in place when the doctor tries to open them.
         testutil::ScopedEnv other("CORVANE_MACHINE_KEY", w.key_b);
         // Saved here so that the loop finds the file and does not write it again under the first
         // key.
         ASSERT_TRUE(c.Save(root + "/agent.json"));
       },
       {{"secrets", Verdict::Failed, "broker_password, api_password, agent_token can't be opened", "another PC"},
        {"broker sign-in", Verdict::Skipped, "can't be opened", ""},
        {"agent token", Verdict::Skipped, "can't be opened", ""}}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    config::Config c = w.settings();
    // The clock cases have no arrange step, and calling an empty std::function would throw.
    if (tc.arrange) tc.arrange(c, root.path());
    // Keeps a file the case wrote itself, such as the damaged one, which a normal save would
    // replace with good settings.
    if (!testutil::exists(root.file("agent.json"))) {
      ASSERT_TRUE(c.Save(root.file("agent.json")));
    }
    // For the clock cases this shifts head office's date. At -150 seconds head office is two and a
    // half minutes behind, so this PC looks ahead and gets a warning; at 3600 this PC looks an
    // hour behind and fails.
    if (tc.before) tc.before();
    // Taken after all arranging and right before the run, so any difference afterwards comes from
    // the doctor.
    auto before = tree_listing(root.path());
    doctor::Report r = doctor::Run(Context::background(), w.options(root.path()));
    // Runs before the comparisons, since find may throw and would otherwise leave the shared head
    // office with a wrong date for later tests.
    if (tc.after) tc.after();
    EXPECT_EQ(tree_listing(root.path()), before) << "the doctor changed the state folder";
    for (const auto& e : tc.expect) {
      const auto& got = find(r, e.check);
      EXPECT_EQ(got.Verdict, e.verdict) << e.check << ": " << got.Found;
      EXPECT_NE(got.Found.find(e.found), std::string::npos) << e.check << ": " << got.Found;
      EXPECT_NE(got.Advice.find(e.advice), std::string::npos) << e.check << ": " << got.Advice;
      if (e.verdict == Verdict::Ok || e.verdict == Verdict::Skipped) {
        EXPECT_EQ(got.Advice, "") << e.check;
      }
    }
  }
}

// The healthy PC whose agent runs: every check ok, from the command line too, and the running
// agent keeps its one broker session while the doctor signs in beside it.
TEST_F(Doctor, HealthyPcIsAllOkAndTheAgentsSessionStaysUp) {
  World& w = *world;
  testutil::ProgramOptions po;
  // Same state folder and key as the running agent, so this separate process reads the live
  // settings and can open their secrets.
  po.env["CORVANE_DATA_DIR"] = w.healthy;
  po.env["CORVANE_MACHINE_KEY"] = w.key_a;
  auto run = testutil::run_program(CORVANE_AGENT_BIN, {"doctor", "--json"}, po);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["failed"], false);
  // An ASSERT, as the fixed positions 2 and 5 below need the full list. A check added or moved
  // means changing the count and these positions together.
  ASSERT_EQ(report["checks"].size(), 15u);
  for (const auto& c : report["checks"]) {
    EXPECT_EQ(c["verdict"], "ok") << c.dump();
    EXPECT_EQ(c["advice"], "") << c.dump();
  }
  EXPECT_NE(report["checks"][2]["found"].get<std::string>().find("corvane-agent run (process " + std::to_string(w.agent->pid()) + ") since"),
            std::string::npos);
  EXPECT_NE(report["checks"][5]["found"].get<std::string>().find("\"door\" connected, 5.0 fps"), std::string::npos);

  // The plain form: one line per check.
  auto text = testutil::run_program(CORVANE_AGENT_BIN, {"doctor"}, po);
  EXPECT_EQ(text.status, 0) << text.out;
  // The newlines at both ends pin a complete line, column padding included.
  EXPECT_NE(text.out.find("\nok       broker sign-in      the broker accepts \"shop\" as corvane-acme-high-st-0badc0de-doctor\n"),
            std::string::npos)
      << text.out;

  // Through the broker: the agent connected once and was never pushed off; the doctor came and went under its own name.
  std::string log = w.broker.log();
  // Put together from the client, site and install IDs in settings(), and must change with them.
  const std::string id = "corvane-acme-high-st-0badc0de";
  size_t sessions = 0;
  // The space after the ID keeps the doctor's own sign-ins out of the count, because their name
  // goes on with "-doctor" at that point.
  for (size_t at = log.find(" as " + id + " "); at != std::string::npos; at = log.find(" as " + id + " ", at + 1)) sessions++;
  EXPECT_EQ(sessions, 1u) << log;
  // Mosquitto logs this when a second client signs in under an ID in use and the first is dropped,
  // which is what a doctor using the agent's own name would cause.
  EXPECT_EQ(log.find("Client " + id + " already connected"), std::string::npos) << log;
  EXPECT_EQ(log.find("Client " + id + " disconnected"), std::string::npos) << log;
  EXPECT_NE(log.find(" as " + id + "-doctor "), std::string::npos) << log;
  EXPECT_EQ(w.agent->output().find("broker connection lost"), std::string::npos) << w.agent->output();

  // A broken PC gives exit status 1.
  TempDir broken;
  // An unclosed brace is not valid JSON, so the settings check fails and the program's status must
  // follow.
  testutil::write_text(broken.file("agent.json"), "{");
  po.env["CORVANE_DATA_DIR"] = broken.path();
  EXPECT_EQ(testutil::run_program(CORVANE_AGENT_BIN, {"doctor"}, po).status, 1);
}

}  // namespace
}  // namespace corvane::agent
