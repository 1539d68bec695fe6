// corvane-agent claim and status as whole programs, against the simulators.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

// Runs the built agent as a child process and checks its exit status, its two output streams and
// the files it leaves behind. The fixture points the program at a state folder and key file inside
// a temporary folder through environment variables, and the tests read and write the same settings
// file from their own process. Claims go to a simulated head office; status meets a simulated
// engine, a server that hangs, or a listener owned by another account. A test that needs earlier
// settings has to put them in place before it calls run().
const std::regex kErrorLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-agent: ([\s\S]*)\n$)");

// The error text of a failed command, without the date and time.
std::string error_of(const testutil::ProgramResult& r) {
  // The pattern has to match the whole of stderr, so stray output before the date fails it. [\s\S]
  // also takes line breaks, which keeps a message of several lines, such as the usage text, in one
  // piece. On a mismatch the raw output is returned, so the failing comparison prints it.
  std::smatch m;
  return std::regex_match(r.err, m, kErrorLine) ? m[1].str() : "unexpected output: " + r.err;
}

// The state folder's files, without the lock the settings' writers share.
std::vector<std::string> files_in(const std::string& dir) {
  // Erasing a name that is not in the list does nothing, so the result is the same whether or not
  // a writer has made the lock yet.
  auto names = testutil::list_dir(dir);
  std::erase(names, "agent.json.lock");
  return names;
}

// Members are initialised in the order they are declared, so dir has to stay first: the state
// folder, both paths and the key file come from it. googletest builds a new fixture for each test,
// so no settings carry over between them.
class Agent : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string state = platform::absolute(dir.file("state")).value();
  std::string cfg_path = platform::join(state, "agent.json");
  std::string ca_path = platform::join(state, "broker-ca.crt");
  // Save and Load run in the test's own process too, so it has to name the same key file that
  // run() gives the program.
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", dir.file("machine.key")};

  // The cloud argument tells three cases apart: nullopt for no CORVANE_CLOUD, an empty string for
  // one that is set but empty, and an address.
  testutil::ProgramResult run(const std::vector<std::string>& args, std::optional<std::string> cloud = std::nullopt) {
    testutil::ProgramOptions o;
    o.env["CORVANE_DATA_DIR"] = state;
    o.env["CORVANE_MACHINE_KEY"] = dir.file("machine.key");
    o.env["CORVANE_CLOUD"] = cloud;
    auto r = testutil::run_program(CORVANE_AGENT_BIN, args, o);
    // Line endings are brought to a bare newline, so one expected text serves every platform.
    r.out = testutil::lf_lines(std::move(r.out));
    r.err = testutil::lf_lines(std::move(r.err));
    return r;
  }
  // A PC that was signed in to the desktop, ran on its own and was claimed once before.
  void signed_in(const std::string& cloud_base = "") {
    // Each field gets a recognisable value, so a test can tell one that the claim cleared from one
    // that it kept. The CA text is no real certificate; it just has to be recognised if it is
    // still there afterwards.
    std::filesystem::create_directories(state);
    config::Config c = config::Defaults();
    c.SessionToken = "session";
    c.SessionRefresh = "refresh";
    c.SessionEmail = "manager@example.com";
    c.Standalone = true;
    c.CloudBase = cloud_base;
    c.APIBase = "http://127.0.0.1:9";
    c.InstallID = "0a1b2c3d";
    c.BrokerCAFile = ca_path;
    // ASSERT_TRUE compiles only in a function that returns void, so this helper can't hand back a
    // value.
    ASSERT_TRUE(c.Save(cfg_path));
    testutil::write_text(ca_path, "the CA of an earlier claim\n");
  }
};

TEST_F(Agent, ClaimLinksThePCAndSealsItsSecrets) {
  sims::HeadOffice ho;
  signed_in();
  // The code arrives as two arguments. cmdClaim joins them with nothing in between, so "DEMO-" and
  // "SHOP-1" reach head office as DEMO-SHOP-1.
  auto r = run({"claim", "DEMO-", "SHOP-1"}, ho.url());
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing the whole output also shows that the sentence about a running agent or window is
  // left out when no process holds the state folder.
  EXPECT_EQ(r.out, "linked to Demo Shop (demo.demo-shop)\nsettings written to " + cfg_path +
                       "\nrestart the agent for it to take effect.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ho.call("GET", "/_sim/enrolments").back()["code"], "DEMO-SHOP-1");

  // The file is parsed as plain JSON because config::Load would give the secrets back in clear,
  // and the point here is how they lie on disk.
  auto raw = json::Json::parse(testutil::read_text(cfg_path));
  EXPECT_TRUE(raw["broker_password"].get<std::string>().starts_with("dpapi:")) << raw.dump();
  EXPECT_TRUE(raw["agent_token"].get<std::string>().starts_with("dpapi:")) << raw.dump();
  EXPECT_EQ(raw["session_token"], "");
  EXPECT_EQ(raw["session_refresh"], "");
  EXPECT_EQ(raw["session_email"], "");
  EXPECT_EQ(raw["standalone"], false);
  // signed_in() left this blank, so the address can only have come from CORVANE_CLOUD: the base
  // that was used for the claim is the one stored.
  EXPECT_EQ(raw["cloud_base"], ho.url());
  EXPECT_EQ(raw["broker_ca_file"], "");  // head office sent no CA
  EXPECT_EQ(raw["api_base"], "http://127.0.0.1:9");
  EXPECT_EQ(raw["install_id"], "0a1b2c3d");
  // The file of the earlier claim has to go together with the setting that named it.
  EXPECT_FALSE(testutil::exists(ca_path));

  // Loading unseals what the raw file held: the password that began with "dpapi:" above reads
  // "corvane" here.
  auto loaded = config::Load(cfg_path);
  ASSERT_FALSE(loaded.err);
  EXPECT_TRUE(loaded.config.Configured());
  EXPECT_EQ(loaded.config.ClientID, "demo");
  EXPECT_EQ(loaded.config.SiteID, "demo-shop");
  EXPECT_EQ(loaded.config.BrokerPassword, "corvane");
  EXPECT_TRUE(loaded.config.AgentToken.starts_with("agt_"));
}

TEST_F(Agent, ClaimStoresTheBrokersCA) {
  auto ca = testutil::make_ca(dir.path(), "broker-ca-source");
  // Started with a CA file, the simulator sends that CA along with its answer to a claim.
  sims::HeadOffice ho({"--mqtt-ca-file", testutil::unix_path(ca.cert)});
  // CORVANE_CLOUD set but empty counts as unset: the settings' base is used.
  signed_in(ho.url());
  auto r = run({"claim", "DEMO-SHOP-1"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::read_text(ca_path), testutil::read_text(ca.cert));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(ca_path.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask drops. What is left must be 0600: the owner
  // reads and writes, others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(json::Json::parse(testutil::read_text(cfg_path))["broker_ca_file"], ca_path);
  // An exact list would also show a temporary file left over from writing the settings or the CA.
  EXPECT_EQ(files_in(state), (std::vector<std::string>{"agent.json", "broker-ca.crt", "spool"}));
}

TEST_F(Agent, AFailedClaimLeavesBothFilesAsTheyWere) {
  auto ca = testutil::make_ca(dir.path(), "broker-ca-source");
  sims::HeadOffice ho({"--mqtt-ca-file", testutil::unix_path(ca.cert)});
  signed_in();
  const std::string cfg_bytes = testutil::read_text(cfg_path);
  const std::string ca_bytes = testutil::read_text(ca_path);
  // Compares contents as well as names. "spool" is expected although signed_in() does not make it,
  // since the first claim creates it on the way to being refused; the first call therefore has to
  // follow a run.
  auto unchanged = [&] {
    EXPECT_EQ(testutil::read_text(cfg_path), cfg_bytes);
    EXPECT_EQ(testutil::read_text(ca_path), ca_bytes);
    EXPECT_EQ(files_in(state), (std::vector<std::string>{"agent.json", "broker-ca.crt", "spool"}));
  };

  auto refused = run({"claim", "NOT-A-CODE"}, ho.url());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(error_of(refused), "That installation code is not valid. Check it with head office and try again.");
  unchanged();

  // Plain http to another machine would carry the code in clear, so the claim has to stop with
  // this error before sending it.
  auto clear = run({"claim", "DEMO-SHOP-1"}, "http://ho.example.com");
  EXPECT_EQ(clear.status, 1);
  EXPECT_EQ(error_of(clear),
            R"(refusing to send the installation code unencrypted to "ho.example.com" - head office's address must begin with https://)");
  unchanged();

  // With no code, cmdClaim returns the usage text before it touches the state folder or the
  // network.
  auto usage = run({"claim"}, ho.url());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(error_of(usage),
            "usage: corvane-agent claim <installation code>\nAsk whoever manages your shops for one - they can create it "
            "from\nthe Corvane platform, under the shop.");
  unchanged();

  // Head office agrees, but the settings can't be written: the old CA stays too.
  std::filesystem::remove(cfg_path + ".lock");
  // A directory where the lock file belongs can't be opened for writing, even by root, whom
  // permission bits would not stop.
  ASSERT_TRUE(std::filesystem::create_directory(cfg_path + ".lock"));
  auto unsaved = run({"claim", "DEMO-SHOP-1"}, ho.url());
  EXPECT_EQ(unsaved.status, 1);
  EXPECT_TRUE(error_of(unsaved).starts_with("could not save the settings: ")) << unsaved.err;
  std::filesystem::remove(cfg_path + ".lock");
  unchanged();
}

TEST_F(Agent, StatusReportsTheEnginesHealth) {
  sims::Engine engine;
  // The simulator writes its credentials file some time after it starts, so copying at once could
  // find nothing.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(engine.creds_file()); }));
  // The engine's credentials file is where status finds the API password.
  std::filesystem::create_directories(state + "/data");
  std::filesystem::copy_file(engine.creds_file(), state + "/data/api_credentials.txt");
  config::Config c = config::Defaults();
  // The trailing slash makes the test cover joining a base that ends in one with a request path.
  c.APIBase = engine.url() + "/";
  c.InstallID = "0a1b2c3d";
  ASSERT_TRUE(c.Save(cfg_path));

  auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto report = json::Json::parse(r.out);
  EXPECT_EQ(r.out, report.dump(2) + "\n");  // sorted keys, two spaces per level
  EXPECT_EQ(report["configured"], false);
  EXPECT_EQ(report["secrets_protected"], true);
  EXPECT_EQ(report["queued"], 0);
  EXPECT_EQ(report["dropped"], 0);
  EXPECT_EQ(report["version"], CORVANE_VERSION);
  const auto& e = report["engine"];
  // "reachable" is there, as false, when the engine gave no answer. Here the engine's own health
  // report fills the object instead.
  EXPECT_FALSE(e.contains("reachable"));
  EXPECT_FALSE(e["status"].get<std::string>().empty());
  EXPECT_FALSE(e["recognition_model"].get<std::string>().empty());
  EXPECT_TRUE(e["cameras"].is_object());
  for (const char* k : {"frozen", "install_root", "state_root", "config", "data_dir", "models_dir"}) {
    EXPECT_TRUE(e["paths"].contains(k)) << k;
  }
  EXPECT_TRUE(testutil::exists(platform::join(state, "spool")));
}

TEST_F(Agent, StatusOfAClaimedPCWhoseEngineHangsStillAnswers) {
  // An engine that takes connections and never answers.
  net::LoopbackServer hung;
  // Holds the request open until the server's context ends. Polling every 20 ms lets the handler
  // return soon after stop().
  hung.http().Get(".*", [&](const httplib::Request&, httplib::Response&) {
    auto ctx = hung.context();
    while (!ctx.done()) std::this_thread::sleep_for(20ms);
  });
  ASSERT_TRUE(hung.start());
  sims::HeadOffice ho;
  ASSERT_EQ(run({"claim", "DEMO-SHOP-1"}, ho.url()).status, 0);
  // Loading, changing one field and saving keeps the rest of the claim, so the PC still counts as
  // configured.
  auto c = config::Load(cfg_path).config;
  c.APIBase = hung.url();
  ASSERT_TRUE(c.Save(cfg_path));

  auto started = std::chrono::steady_clock::now();
  auto r = run({"status"});
  auto took = std::chrono::steady_clock::now() - started;
  hung.stop(100ms);
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = json::Json::parse(r.out);
  EXPECT_EQ(report["configured"], true);
  EXPECT_EQ(report["engine"]["reachable"], false);
  EXPECT_NE(report["engine"]["error"].get<std::string>().find("deadline"), std::string::npos) << r.out;
  // The lower bound shows that status waited for its deadline and did not fail at once. The upper
  // one shows that it gave up, with room for a slow machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
}

TEST_F(Agent, StatusOfANewPCCreatesItsState) {
  auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = json::Json::parse(r.out);
  EXPECT_EQ(report["configured"], false);
  EXPECT_EQ(report["queued"], 0);
  EXPECT_EQ(report["dropped"], 0);
  EXPECT_TRUE(report["engine"].is_object());  // whatever answers on the default port
  // Uses list_dir and not files_in, so it also shows that status took no settings lock and saved
  // no agent.json.
  EXPECT_EQ(testutil::list_dir(state), std::vector<std::string>{"spool"});
}

TEST_F(Agent, StatusWithUnreadableSettingsFails) {
  std::filesystem::create_directories(state);
  testutil::write_text(cfg_path, "{not json");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  // Settings that can't be parsed are an error, not a reason to fall back on defaults, and no part
  // of a report may reach stdout.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(error_of(r).starts_with("config " + cfg_path + ": ")) << r.err;
}

#ifndef _WIN32
// Holds a port as another account, bound as `bind` says, and writes to `seen` whatever it was sent.
struct Squatter {
  pid_t pid = -1;
  // Chosen by the kernel in the child and sent back through a pipe.
  int port = 0;
  int seen = -1;
  // Forks a child that changes account, listens and then serves until it is killed. The parent
  // reads the port from a pipe, and the child writes it only after listen() has succeeded, so the
  // port is ready for connections once it is known.
  Squatter(uid_t uid, const std::string& bind) {
    // p carries the port number once, from child to parent; s carries the bytes that clients send.
    int p[2], s[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::pipe(s), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(s[0]);
      // The group has to change first: once the user is no longer root, setgid would be refused.
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // program.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(1);
      int fd = -1;
      sockaddr_storage a{};
      socklen_t len = 0;
      if (bind.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        ::inet_pton(AF_INET, bind.c_str(), &v4->sin_addr);
        len = sizeof *v4;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, bind.c_str(), &v6->sin6_addr);
        len = sizeof *v6;
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        int no = 0;  // dual-stack: IPv4 connections too
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      }
      // The address was zeroed and its port never set, so bind asks the kernel for a free one;
      // getsockname then tells which.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) _exit(2);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      int port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
      (void)!::write(p[1], &port, sizeof port);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Passed on before the reply goes out, so by the time the client has its answer the bytes
        // are already waiting in the pipe.
        if (n > 0) (void)!::write(s[1], buf, static_cast<size_t>(n));
        // A well-formed success, which a client that did not check who is listening would take for
        // the engine's.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    }
    ::close(s[1]);
    seen = s[0];
    EXPECT_EQ(::read(p[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(p[0]);
    ::close(p[1]);
  }
  // Waiting after the kill reaps the child and makes sure its listener is gone before the next
  // case starts.
  ~Squatter() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(seen);
  }
  // The child keeps its end of the pipe open, so a blocking read would wait for ever once the pipe
  // is empty. Call this after the client has finished; the bytes are used up by reading them.
  std::string received() {
    std::string out;
    char buf[4096];
    ::fcntl(seen, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(seen, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// However another account binds the engine's port while the engine is down, and whichever
// loopback name the settings use, status names it and never sends it the engine's password.
TEST_F(Agent, StatusSendsTheEnginesPasswordToNoOtherAccountsListener) {
  if (::getuid() != 0) GTEST_SKIP() << "needs the administrator to listen as another account";
  std::filesystem::create_directories(state + "/data");
  testutil::write_text(state + "/data/api_credentials.txt", "username=corvane\npassword=engine-secret\n");
  struct Case {
    std::string bind;  // the squatter's address
    std::string host;  // the settings' name for the engine
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},       {"0.0.0.0", "localhost"}, {"::ffff:0.0.0.0", "127.0.0.1"},
      {"::ffff:0.0.0.0", "localhost"},  {"::", "127.0.0.1"},      {"::1", "localhost"},
      {"::1", "[::1]"},                 {"::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Squatter squatter(65534, c.bind);
    config::Config cfg = config::Defaults();
    cfg.APIBase = fmt::format("http://{}:{}", c.host, squatter.port);
    ASSERT_TRUE(cfg.Save(cfg_path));
    auto r = run({"status"});
    const std::string want =
        fmt::format("another program is answering on the engine's port {} (user nobody, process {} ", squatter.port,
                    squatter.pid);
    // The two streams are joined because either may carry the message.
    EXPECT_NE((r.out + r.err).find(want), std::string::npos) << c.bind << " " << c.host << "\n" << r.out << r.err;
    std::string sent = squatter.received();
    // Basic authentication encodes the password, so searching for "engine-secret" would prove
    // nothing; the header's name is what gives it away.
    EXPECT_EQ(sent.find("Authorization"), std::string::npos) << c.bind << " " << c.host << "\n" << sent;
  }
}
#endif

}  // namespace
}  // namespace corvane::agent
