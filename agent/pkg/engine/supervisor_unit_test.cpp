/*
 * Exercises the engine supervisor, from its text and JSON helpers up to supervising real child
 * processes. The helper tests feed fixed input to explain, matchProgress and the JSON types. The
 * probe tests call Health and Stats against a local HTTP server, without Start. The supervision
 * tests replace the Command, LogWriter and sleep hooks in Options, so a test chooses the program,
 * reads its output from memory and sees a backoff as a call to sleep. Tests of failures wait for
 * that call before reading State, because the error is recorded by then.
 */
#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::engine {
namespace {

// explain takes the lines in order and lets the first one it recognises choose the advice. When it
// recognises none, it falls back to the last line that isn't blank, trimmed and limited to 120
// bytes.
TEST(Explain, TurnsLastLinesIntoAdvice) {
  const std::string missingLib = "the engine is missing a library - run corvane-setup again";
  const std::string port = "port 8010 is already in use - another Corvane or its engine is still running";
  const std::string notInstalled = "the engine is not installed in this Python - run corvane-setup again";
  // Well over the 120-byte limit, so the result is the first 120 bytes plus an ellipsis. The
  // ellipsis comes on top of the 120 and isn't counted in them.
  std::string longLine(300, 'x');
  struct Case {
    std::string name;
    std::deque<std::string> lines;
    std::string want;
  };
  // A missing module gives two different answers: "corvane" itself means the engine isn't
  // installed, while numpy means that a library is absent. Two cases hold both a port line and a
  // library line, in opposite orders, which shows that neither advice has a fixed priority over
  // the other.
  std::vector<Case> cases = {
      {"missing numpy",
       {"Traceback (most recent call last):", "  File \"x.py\", line 1", "ModuleNotFoundError: No module named 'numpy'"},
       missingLib},
      {"import error in any case", {"IMPORTERROR: cannot import name x"}, missingLib},
      {"engine package missing", {"/usr/bin/python3: No module named corvane"}, notInstalled},
      {"address in use", {"OSError: [Errno 98] Address already in use"}, port},
      {"earlier windows socket message wins over a later error",
       {"error: Only one usage of each socket address (protocol/network address/port) is normally permitted",
        "ModuleNotFoundError: No module named 'numpy'"},
       port},
      {"first matching line decides", {"ImportError: x", "OSError: Address already in use"}, missingLib},
      {"nothing recognisable: last non-empty line, trimmed", {"first", "  something broke  ", "   ", ""},
       "something broke"},
      {"long last line is cut to 120 bytes", {longLine}, std::string(120, 'x') + "…"},
      {"exactly 120 bytes stays whole", {std::string(120, 'y')}, std::string(120, 'y')},
      {"no lines", {}, ""},
      {"only blank lines", {" ", "\t"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explain(c.lines), c.want);
  }
}

// A progress line needs "download: ", a description, and one to three digits directly before a
// percent sign. Text in front of "download: ", such as a log time, is allowed.
TEST(MatchProgress, FindsDownloadLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, int>> want;
  };
  // The shortest description that fits wins, so "a 5% of b 7%" gives "a" and 5. Four digits don't
  // count as a percentage: "x 1000%" gives nothing, and "a 1000% then 7%" runs on to the 7, with
  // "a 1000% then" as the description. The number isn't limited to 100, as 999 shows.
  std::vector<Case> cases = {
      {"download: face models 42%", std::make_pair("face models", 42)},
      {"download: face models 100%", std::make_pair("face models", 100)},
      {"download: x 1000%", std::nullopt},
      {"download: recognition model 0%", std::make_pair("recognition model", 0)},
      {"12:00 INFO download: a 5% of b 7%", std::make_pair("a", 5)},
      {"download: a 1000% then 7%", std::make_pair("a 1000% then", 7)},
      {"download:  5%", std::nullopt},  // the description may not be empty
      {"download: a b 5", std::nullopt},
      {"downloading models 50%", std::nullopt},
      {"download: a 999%", std::make_pair("a", 999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(matchProgress(c.line), c.want);
  }
}

// The worst value is the largest fraction_below_gate among cameras with n of at least 10. With n =
// 9, a fraction of 0.9 loses to 0.2 at n = 10. The second result separates a real worst value of 0
// from having no camera to judge.
TEST(Stats, WorstBelowGateCountsCamerasWithTenSamples) {
  struct Case {
    std::string name;
    std::string body;
    double want;
    bool found;
  };
  // std::to_string writes a double with six decimals, so 0.2 becomes 0.200000. The case with an
  // integer fraction therefore has to spell out its JSON by hand.
  auto cam = [](const std::string& id, int n, double f) {
    return "{\"camera_id\":\"" + id + "\",\"pipeline\":{\"best_quality\":{\"n\":" + std::to_string(n) +
           ",\"fraction_below_gate\":" + std::to_string(f) + ",\"p50\":0.5}},\"fps\":5}";
  };
  std::vector<Case> cases = {
      {"nine samples don't count", "{\"cameras\":[" + cam("a", 9, 0.9) + "," + cam("b", 10, 0.2) + "]}", 0.2, true},
      {"largest wins", "{\"cameras\":[" + cam("a", 50, 0.1) + "," + cam("b", 10, 0.4) + "]}", 0.4, true},
      {"none with enough samples", "{\"cameras\":[" + cam("a", 3, 0.9) + "]}", 0, false},
      {"no cameras", "{\"cameras\":[],\"gallery\":{}}", 0, false},
      {"integer fraction", "{\"cameras\":[{\"camera_id\":\"a\",\"pipeline\":{\"best_quality\":{\"n\":12,"
                           "\"fraction_below_gate\":0}}}]}",
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = json::decode<Stats>(c.body);
    ASSERT_TRUE(stats) << stats.error().text();
    auto [worst, found] = stats->WorstBelowGate();
    EXPECT_DOUBLE_EQ(worst, c.want);
    EXPECT_EQ(found, c.found);
  }
  // A number where the camera id should be text fails the whole decode; the camera isn't skipped
  // or given an empty id.
  EXPECT_FALSE(json::decode<Stats>("{\"cameras\":[{\"camera_id\":7}]}"));
}

TEST(Health, DecodesTheEngineAnswer) {
  auto h = json::decode<Health>(R"({"status":"ok","recognition_model":"m1","version":"x",
    "cameras":{"door":true,"back":false},
    "paths":{"frozen":true,"install_root":"/i","state_root":"/s","config":"/c","data_dir":"/d","models_dir":"/m"}})");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(h->RecognitionModel, "m1");
  // std::map sorts its keys, so the order of the cameras in the answer doesn't matter here.
  EXPECT_EQ(h->Cameras, (std::map<std::string, bool>{{"back", false}, {"door", true}}));
  EXPECT_TRUE(h->Paths.Frozen);
  EXPECT_EQ(h->Paths.InstallRoot, "/i");
  EXPECT_EQ(h->Paths.StateRoot, "/s");
  EXPECT_EQ(h->Paths.Config, "/c");
  EXPECT_EQ(h->Paths.DataDir, "/d");
  EXPECT_EQ(h->Paths.ModelsDir, "/m");
  // A camera's value has to be a JSON boolean; the text "yes" is refused and not converted.
  EXPECT_FALSE(json::decode<Health>(R"({"cameras":{"door":"yes"}})"));
}

TEST(State, Names) {
  EXPECT_EQ(to_string(State::Stopped), "stopped");
  EXPECT_EQ(to_string(State::Starting), "starting");
  EXPECT_EQ(to_string(State::Running), "running");
  EXPECT_EQ(to_string(State::Backoff), "backoff");
  EXPECT_EQ(to_string(State::Failed), "failed");
  // The conversion to json::Ordered is compared as dumped text, so the order of the keys, "what"
  // before "percent", is checked along with the values.
  json::Ordered p = Progress{"face models", 42};
  EXPECT_EQ(json::dump(p), R"({"what":"face models","percent":42})");
}

// An engine stand-in that accepts only the user and password it is told, and counts requests.
class FakeEngine {
 public:
  // The handlers run on the server's threads while the test goes on in its own, hence the lock
  // around the credentials and the atomic counter.
  FakeEngine() {
    server_.http().Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the credentials are looked at, so a refused request counts too. The probe
      // tests need this to tell one attempt from two.
      ++requests;
      std::lock_guard lock(mu_);
      // The header is compared whole with the one httplib builds for the accepted pair; .second is
      // the value part of that name and value pair.
      if (!req.has_header("Authorization") ||
          req.get_header_value("Authorization") != httplib::make_basic_authentication_header(user_, pass_).second) {
        res.status = 401;
        res.set_content("bad credentials", "text/plain");
        return;
      }
      res.set_content(R"({"status":"ok","cameras":{}})", "application/json");
    });
    // Answers 503 whatever the credentials are, which gives the Stats probe a failure other than
    // 401.
    server_.http().Get("/api/stats", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 503;
    });
    // EXPECT and not ASSERT: the ASSERT macros return from the function, which doesn't compile in
    // a constructor.
    EXPECT_TRUE(server_.start());
  }
  // Takes the lock because a handler may be comparing against the pair at the same moment; user
  // and password have to change together.
  void accept(std::string user, std::string pass) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
    pass_ = std::move(pass);
  }
  std::string url(const std::string& route) const { return server_.url() + route; }
  std::atomic<int> requests{0};

 private:
  net::LoopbackServer server_;
  std::mutex mu_;
  std::string user_, pass_;
};

// After a 401 the probe tries again only if its credentials come from a holder whose file now says
// something else. It does so once, so a password that stays wrong doesn't lead to a stream of
// requests.
TEST(Probes, RejectedCredentialsAreFollowedOnce) {
  testutil::TempDir dir;
  const std::string file = dir.file("api_credentials.txt");
  FakeEngine engine;
  engine.accept("corvane", "new");
  testutil::write_text(file, "username=corvane\npassword=old\n");

  struct Case {
    std::string name;
    bool holder;
    bool fileChanges;
    bool wantOK;
    int wantRequests;
  };
  std::vector<Case> cases = {
      {"holder and a changed file: repeated once with the new password", true, true, true, 2},
      {"holder and an unchanged file: not repeated", true, false, false, 1},
      {"fixed user and password: never repeated", false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left the new password in the file, so each case starts from the old
    // one.
    testutil::write_text(file, "username=corvane\npassword=old\n");
    Options o{.HealthURL = engine.url("/api/health"), .User = "corvane", .Password = "old"};
    if (c.holder) o.Creds = std::make_shared<config::Creds>(file, "", "");
    auto sup = New(o);
    if (c.holder) (void)o.Creds->Get();  // the holder knows the old password, as after earlier requests
    // This has to come after the Get above. Were the file changed first, the holder would pick up
    // "new" at once, the first request would succeed, and the count would be 1 instead of 2.
    if (c.fileChanges) testutil::write_text(file, "username=corvane\npassword=new\n");
    // The engine is shared by the cases, so its count starts again for each.
    engine.requests = 0;
    auto h = sup->Health(Context::background());
    EXPECT_EQ(h.has_value(), c.wantOK) << (h ? "" : h.error().text());
    if (!c.wantOK) {
      // The error names the URL and the status line; the body "bad credentials" isn't part of it.
      EXPECT_EQ(h.error().text(), engine.url("/api/health") + " returned 401 Unauthorized");
    }
    // Two requests are the refused one with "old" and its single repeat with "new".
    EXPECT_EQ(engine.requests.load(), c.wantRequests);
  }
}

TEST(Probes, ErrorsReachTheCaller) {
  FakeEngine engine;
  // With default options neither probe has a URL, and each says which one is missing.
  auto none = New({});
  EXPECT_EQ(none->Health(Context::background()).error().text(), "no health url configured");
  EXPECT_EQ(none->Stats(Context::background()).error().text(), "no stats url configured");

  auto sup = New({.StatsURL = engine.url("/api/stats")});
  EXPECT_EQ(sup->Stats(Context::background()).error().text(),
            engine.url("/api/stats") + " returned 503 Service Unavailable");
  // Probes work without supervision running and don't change its state.
  EXPECT_EQ(sup->State().state, State::Stopped);
}

// The program doesn't exist, so starting it fails. The first pause returns at once and leads to a
// second attempt; the second pause holds the supervisor still while the test looks at it.
TEST(Supervisor, MissingEngineIsRetried) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure quotes the Linux wording; the Windows one is checked in platform_windows_test";
#endif

  std::atomic<int> pauses{0};
  Options o;
  // The callback itself succeeds and returns a spec. The failure under test comes later, when that
  // spec is started.
  o.Command = [](const Context&) -> Result<platform::ProcessSpec> {
    return platform::ProcessSpec{.program = "/nonexistent/corvane-engine"};
  };
  o.sleep = [&](const Context& ctx, std::chrono::milliseconds) -> Result<void> {
    // The hour is never waited out: Stop cancels ctx, which ends the sleep. Without this long
    // pause the supervisor would keep retrying and the restart count would move on before it is
    // checked.
    if (++pauses >= 2) return ctx.sleep(std::chrono::hours(1));
    return {};
  };
  auto sup = New(o);
  sup->Start();
  ASSERT_TRUE(testutil::eventually([&] { return pauses.load() >= 2; }));
  auto st = sup->State();
  EXPECT_EQ(st.state, State::Backoff);
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->text(), "engine failed to start: fork/exec /nonexistent/corvane-engine: No such file or directory");
  // Two failed starts, both counted before the second pause begins, so the number is exact here.
  EXPECT_EQ(sup->Restarts(), 2);
  sup->Stop();
  EXPECT_EQ(sup->State().state, State::Stopped);
  // The last failure stays readable after a stop.
  EXPECT_TRUE(sup->State().err);
}

// A small program as the engine, its output collected in memory.
struct ScriptEngine {
  // Guards log, which LogWriter appends to while a test may be reading it through text().
  std::mutex mu;
  std::string log;
  std::atomic<int> pauses{0};

  // The hooks in the returned Options point back at this object, so it must outlive the supervisor
  // built from them. The tests declare it first for that reason: locals are destroyed in reverse
  // order. argv must hold at least the program.
  Options options(std::vector<std::string> argv) {
    Options o;
    // argv is captured by value because Command is called for a start, long after options() has
    // returned.
    o.Command = [argv](const Context&) -> Result<platform::ProcessSpec> {
      return platform::ProcessSpec{.program = argv.front(),
                                   .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   .env = {"PATH=/usr/bin:/bin"}};
    };
    o.LogWriter = [this](std::string_view s) {
      std::lock_guard lock(mu);
      log.append(s);
    };
    // Ignores the delay it is asked for and waits an hour, so a program that exits is run once and
    // stays down until Stop cancels ctx.
    o.sleep = [this](const Context& ctx, std::chrono::milliseconds) -> Result<void> {
      ++pauses;
      return ctx.sleep(std::chrono::hours(1));
    };
    return o;
  }
  std::string text() {
    std::lock_guard lock(mu);
    return log;
  }
};

TEST(Supervisor, OutputBecomesLogLines) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a Linux program as the engine, and Wine hands back no process for one (agent_windows_test runs the engine through wine_shim)";
#endif

  ScriptEngine e;
  // A line over 1 MiB, a line ending in CR LF, and a last line without a line feed, all
  // written just before the exit.
  auto sup = New(e.options({"/usr/bin/python3", "-c",
                            "import sys\n"
                            "sys.stdout.write('a' * (1024 * 1024 + 10) + '\\n')\n"
                            "sys.stdout.write('after\\r\\n')\n"
                            "sys.stderr.write('tail')\n"
                            "sys.exit(2)\n"}));
  sup->Start();
  // By the time the pause is counted, the output has reached LogWriter and the error is set, so
  // neither needs a wait of its own.
  ASSERT_TRUE(testutil::eventually([&] { return e.pauses.load() >= 1; }));
  // The long line is cut to 1048576 bytes and its last 10 are dropped, not carried into a line of
  // their own. The carriage return is gone, and "tail" has gained the line feed it lacked.
  EXPECT_EQ(e.text(), std::string(1024 * 1024, 'a') + "\nafter\ntail\n");
  auto st = sup->State();
  ASSERT_TRUE(st.err);
  // "tail" matches no known advice, so it is quoted as the last line, with the exit status behind
  // it.
  EXPECT_EQ(st.err->text(), "tail (exit status 2)");
  sup->Stop();
}

TEST(Supervisor, ExitsWithoutAdviceOrWithStatusZero) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a Linux program as the engine, and Wine hands back no process for one (agent_windows_test runs the engine through wine_shim)";
#endif

  struct Case {
    std::string script;
    std::string want;
  };
  // A silent exit has no line to quote, so the status or the signal stands alone. With status 0
  // the output isn't quoted either: "fine" doesn't appear in the error. In the last case the shell
  // kills itself, which is reported as a signal and not as a status.
  std::vector<Case> cases = {
      {"exit 4", "engine exited: exit status 4"},
      {"echo fine; exit 0", "engine exited unexpectedly with status 0"},
      {"kill -9 $$", "engine exited: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A new one for each case, so that pauses starts at 0 and the wait below can't be met by an
    // earlier case.
    ScriptEngine e;
    auto sup = New(e.options({"/bin/sh", "-c", c.script}));
    sup->Start();
    ASSERT_TRUE(testutil::eventually([&] { return e.pauses.load() >= 1; }));
    ASSERT_TRUE(sup->State().err);
    EXPECT_EQ(sup->State().err->text(), c.want);
    sup->Stop();
  }
}

TEST(Supervisor, AnErrorIsClearedWhenTheEngineRunsAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a Linux program as the engine, and Wine hands back no process for one (agent_windows_test runs the engine through wine_shim)";
#endif

  testutil::TempDir dir;
  // This file tells the two runs apart. The first run finds it absent, creates it and kills
  // itself; the second finds it, prints "up" and turns into a sleep. exec replaces the shell, so
  // the process being supervised is the sleep itself.
  const std::string mark = dir.file("ran");
  ScriptEngine e;
  // The first run crashes; the restart keeps running.
  Options o = e.options({"/bin/sh", "-c", "if [ -e " + mark + " ]; then echo up; exec sleep 60; fi; touch " + mark +
                                              "; kill -9 $$"});
  // Holds the supervisor in its first pause until the crash has been checked; otherwise the
  // restart could clear the error before the test reads it.
  std::atomic<bool> held{true};
  // Replaces the hour-long pause from options(). Checking ctx lets a cancelled supervisor leave
  // the loop even while held is still true.
  o.sleep = [&](const Context& ctx, std::chrono::milliseconds) -> Result<void> {
    ++e.pauses;
    while (held && !ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {};
  };
  auto sup = New(o);
  sup->Start();
  ASSERT_TRUE(testutil::eventually([&] { return e.pauses.load() >= 1; }));
  ASSERT_TRUE(sup->State().err);
  EXPECT_EQ(sup->State().err->text(), "engine exited: signal: killed");
  held = false;
  ASSERT_TRUE(testutil::eventually([&] { return e.text().find("up\n") != std::string::npos; })) << e.text();
  // Waited for separately, because "up" can be logged before the state becomes Running.
  ASSERT_TRUE(testutil::eventually([&] { return sup->State().state == State::Running; }));
  EXPECT_FALSE(sup->State().err) << sup->State().err->text();
  sup->Stop();
  // Ending the engine through Stop isn't a failure, so no new error appears.
  EXPECT_FALSE(sup->State().err);
}

TEST(Supervisor, StopKillsAnEngineThatIgnoresTheRequestAfterTheGrace) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a Linux program as the engine, and Wine hands back no process for one (agent_windows_test runs the engine through wine_shim)";
#endif

  testutil::TempDir dir;
  const std::string pidfile = dir.file("pid");
  ScriptEngine e;
  // The shell ignores TERM, and so does each sleep it starts, since ignored signals are inherited.
  // The pid is written before "ready" is printed, so the file is complete once that line has been
  // seen.
  Options o = e.options({"/bin/sh", "-c", "trap '' TERM; echo $$ > " + pidfile + "; echo ready; while :; do sleep 1; done"});
  // Long enough to measure, short enough to keep the test quick.
  o.grace = std::chrono::milliseconds(300);
  auto sup = New(o);
  sup->Start();
  ASSERT_TRUE(testutil::eventually([&] { return e.text().find("ready\n") != std::string::npos; })) << e.text();
  // The output can arrive before the supervisor has recorded the start.
  EXPECT_TRUE(testutil::eventually([&] { return sup->State().state == State::Running; }));
  int pid = std::stoi(testutil::read_text(pidfile));
  auto began = std::chrono::steady_clock::now();
  sup->Stop();
  // Less than 300 ms would mean that the engine was killed without being given its grace.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(sup->State().state, State::Stopped);
  // On Linux a killed process keeps its /proc entry until its parent has waited for it, so a
  // missing entry shows that the engine was collected as well as killed.
  EXPECT_FALSE(testutil::exists("/proc/" + std::to_string(pid)));
  // No pause means that the kill wasn't taken for a crash that calls for a backoff and a restart.
  EXPECT_EQ(e.pauses.load(), 0);
}

}  // namespace
}  // namespace corvane::engine
