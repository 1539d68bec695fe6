// The supervisor with the engine simulator as its child.

#include "agent/pkg/engine/supervisor.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// Collects everything written to the engine log.
class MemoryLog {
 public:
  // The returned function keeps a pointer to this object, so the log must outlive the supervisor
  // using it. The supervisor's threads call it while the test reads the text, hence the lock.
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      text_.append(s);
    };
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lock is taken inside text(); calling this with mu_ held would deadlock.
  bool holds(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Records each pause the supervisor asks for, with the state it is in meanwhile; pauses
// after the first `quick` ones last until supervision is stopped.
struct PauseLog {
  // Filled in after New, because the hook goes into the options before the supervisor exists. It
  // must be set before Start, since the hook dereferences it.
  Supervisor* sup = nullptr;
  size_t quick = 100;
  mutable std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<State> states;

  std::function<Result<void>(const Context&, std::chrono::milliseconds)> hook() {
    return [this](const Context& ctx, std::chrono::milliseconds d) -> Result<void> {
      size_t n = 0;
      {
        std::lock_guard lock(mu);
        pauses.push_back(d);
        // State() locks the supervisor's own mutex, which works because loop calls the sleep hook
        // without holding it.
        states.push_back(sup->State().state);
        n = pauses.size();
      }
      // The pause is recorded before it blocks, so a test can wait for quick + 1 pauses and then
      // inspect a supervisor that stands still. Stop ends the hour early by cancelling ctx.
      if (n > quick) return ctx.sleep(std::chrono::hours(1));
      return {};
    };
  }
  size_t count() const {
    std::lock_guard lock(mu);
    return pauses.size();
  }
};

class SupervisorSim : public ::testing::Test {
 protected:
  // Relies on the member order: dir_ is declared before data_, whose value is built from its path.
  SupervisorSim() : data_("CORVANE_DATA_DIR", dir_.path() + "/state"), port_(testutil::free_port()) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The simulator started the way the programs start the engine, plus its test switches.
  Options options(std::vector<std::string> extra) {
    Options o;
    // Runs on the supervising thread before every attempt and uses the fixture through this, so a
    // supervisor must be gone before the fixture is. ChildEnv picks up the data directory that
    // data_ has set.
    o.Command = [this, extra](const Context&) -> Result<platform::ProcessSpec> {
      platform::ProcessSpec spec{.program = "/usr/bin/python3",
                                 .args = {"-m", std::string(contract::engine::kPythonModule),
                                          std::string(contract::engine::kRunArg)},
                                 .dir = dir_.path(),
                                 .env = ChildEnv("")};
      spec.env.push_back("PYTHONPATH=" + testutil::source_dir() + "/tools/engine-sim");
      spec.env.push_back("CORVANE_SIM_PORT=" + std::to_string(port_));
      spec.env.push_back("CORVANE_SIM_VISIT_SECONDS=off");
      for (const auto& e : extra) spec.env.push_back(e);
      return spec;
    };
    o.LogWriter = log_.writer();
    o.HealthURL = base() + std::string(contract::engine::kHealth);
    o.StatsURL = base() + std::string(contract::engine::kStats);
    o.grace = 3s;
    return o;
  }

  static bool process_gone(int pid) {
    // Ended and reaped: not even a zombie is left.
    return !testutil::exists("/proc/" + std::to_string(pid));
  }

  // Waits for content as well as existence, since the file can be seen after it is created and
  // before the pid is written. Returns -1 if that never happens.
  static int read_pid(const std::string& file) {
    std::string text;
    if (!eventually([&] { return testutil::exists(file) && !(text = testutil::read_text(file)).empty(); })) return -1;
    return std::stoi(text);
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv data_;
  int port_;
  MemoryLog log_;
};

TEST_F(SupervisorSim, StartsBecomesHealthyAndStops) {
  Options o = options({});
  o.Creds = std::make_shared<config::Creds>(paths::APICredentials(), "", "");
  auto sup = New(o);
  EXPECT_EQ(sup->State().state, State::Stopped);
  sup->Start();
  sup->Start();  // a second start while running changes nothing

  // Result needs a starting value; this one would be the printed text if no question were ever
  // asked.
  Result<Health> health = failf("not asked");
  ASSERT_TRUE(eventually([&] { return (health = sup->Health(Context::background())).has_value(); }, 20s))
      << health.error().text() << "\n" << log_.text();
  EXPECT_EQ(health->Status, "ok");
  // The engine was told where the state lives.
  EXPECT_EQ(health->Paths.StateRoot, dir_.path() + "/state");
  EXPECT_EQ(sup->State().state, State::Running);
  EXPECT_FALSE(sup->State().err);
  auto stats = sup->Stats(Context::background());
  ASSERT_TRUE(stats) << stats.error().text();
  // False means that no camera in the answer has ten samples or more.
  EXPECT_FALSE(stats->WorstBelowGate().second);
  EXPECT_TRUE(log_.holds("engine-sim listening on " + base() + "\n")) << log_.text();

  sup->Stop();
  EXPECT_EQ(sup->State().state, State::Stopped);
  EXPECT_EQ(sup->Restarts(), 0);  // a stop is not an exit
  // Health does not look at the state; it fails here because nothing answers on the port any more.
  EXPECT_FALSE(sup->Health(Context::background()));
  sup->Stop();  // stopping twice is harmless
}

TEST_F(SupervisorSim, MissingLibraryIsExplainedAndRetriedWithGrowingPauses) {
  PauseLog pauses;
  // Four pauses return at once and the fifth holds, so exactly five exits have been counted when
  // the checks below run.
  pauses.quick = 4;
  // The doubled backslash puts a backslash and an "n" into the variable, not a line break.
  Options o = options({"CORVANE_SIM_EXIT_LINE=Traceback (most recent call last):\\n  File \"engine.py\", line 3\\n"
                       "ModuleNotFoundError: No module named 'numpy'"});
  o.sleep = pauses.hook();
  auto sup = New(o);
  pauses.sup = sup.get();
  sup->Start();
  ASSERT_TRUE(eventually([&] { return pauses.count() >= 5; }, 30s)) << log_.text();

  EXPECT_EQ(sup->Restarts(), 5);
  auto st = sup->State();
  EXPECT_EQ(st.state, State::Backoff);
  ASSERT_TRUE(st.err);
  // The first two output lines match no known cause. The third does, and as it does not name
  // corvane it gets the advice about a missing library.
  EXPECT_EQ(st.err->text(), "the engine is missing a library - run corvane-setup again (exit status 1)");
  {
    std::lock_guard lock(pauses.mu);
    EXPECT_EQ(pauses.pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
    EXPECT_EQ(pauses.states, std::vector<State>(5, State::Backoff));
  }
  // The error shows only the advice, so the log has to keep the engine's own words.
  EXPECT_TRUE(log_.holds("ModuleNotFoundError: No module named 'numpy'\n"));

  // Stopped during a pause: no further attempt.
  sup->Stop();
  EXPECT_EQ(sup->State().state, State::Stopped);
  EXPECT_EQ(sup->Restarts(), 5);
  EXPECT_EQ(pauses.count(), 5u);
}

TEST_F(SupervisorSim, PausesGrowToThirtySecondsAndResetAfterALongRun) {
  PauseLog pauses;
  pauses.quick = 8;
  Options o = options({"CORVANE_SIM_EXIT_LINE=boom"});
  o.sleep = pauses.hook();
  // Each run reads the clock when it starts and when it has ended; the eighth run "lasts"
  // two minutes.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto base = std::chrono::steady_clock::now();
  o.now = [calls, base] {
    // Counting from 0, run k reads the clock at 2k-2 and 2k-1, so the eighth run gets calls 14 and
    // 15 and appears to last two minutes. The ninth gets 16 and 17, both at two minutes, and
    // counts as short. The counter is shared because copies of a std::function must go on from the
    // same number.
    int n = (*calls)++;
    return base + (n >= 15 ? std::chrono::minutes(2) : std::chrono::minutes(0));
  };
  auto sup = New(o);
  pauses.sup = sup.get();
  sup->Start();
  ASSERT_TRUE(eventually([&] { return pauses.count() >= 9; }, 30s)) << log_.text();
  sup->Stop();
  std::lock_guard lock(pauses.mu);
  // Doubling stops at 30 seconds. The eighth pause falls back to 1 second after the long run, and
  // the ninth grows from there.
  EXPECT_EQ(pauses.pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s}));
}

TEST_F(SupervisorSim, GivesUpAfterMaxRestarts) {
  PauseLog pauses;
  Options o = options({"CORVANE_SIM_EXIT_LINE=something broke\\nfatal: the camera driver crashed",
                       "CORVANE_SIM_EXIT_CODE=3"});
  o.MaxRestarts = 3;
  o.sleep = pauses.hook();
  auto sup = New(o);
  pauses.sup = sup.get();
  sup->Start();
  ASSERT_TRUE(eventually([&] { return sup->State().state == State::Failed; }, 30s)) << log_.text();
  auto st = sup->State();
  ASSERT_TRUE(st.err);
  // No line names a known cause, so the last one is quoted and "something broke" is left out.
  EXPECT_EQ(st.err->text(), "fatal: the camera driver crashed (exit status 3)");
  EXPECT_EQ(sup->Restarts(), 3);
  // The third exit reaches the limit before the sleep, so there are only two pauses.
  EXPECT_EQ(pauses.count(), 2u);

  // Failed is final until Stop: Start does nothing.
  sup->Start();
  // Gives a run that was started against expectation time to show up in the state or the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sup->State().state, State::Failed);
  EXPECT_EQ(sup->Restarts(), 3);
  sup->Stop();
  EXPECT_EQ(sup->State().state, State::Stopped);
}

TEST_F(SupervisorSim, ReportsModelDownloadProgress) {
  auto sup = New(options({"CORVANE_SIM_START_DOWNLOAD=3"}));
  sup->Start();
  Progress seen;
  // The assignment inside the condition keeps the very report that met it; asking again could give
  // a later one.
  ASSERT_TRUE(eventually([&] { return (seen = sup->Progress()).Percent > 0; }, 20s)) << log_.text();
  EXPECT_EQ(seen.What, "recognition model");
  EXPECT_LT(seen.Percent, 100);
  // The 100% line clears it.
  ASSERT_TRUE(eventually([&] { return log_.holds("download: recognition model 100%\n"); }, 20s)) << log_.text();
  EXPECT_EQ(sup->Progress(), Progress{});
  sup->Stop();
}

TEST_F(SupervisorSim, FollowsChangedCredentialsAfterA401) {
  Options o = options({"CORVANE_SIM_REJECT_AUTH=1"});
  o.Creds = std::make_shared<config::Creds>(paths::APICredentials(), "", "");
  auto sup = New(o);
  sup->Start();
  // Waits for the listening line so that the failure below is the 401 and not a refused
  // connection.
  ASSERT_TRUE(eventually([&] { return log_.holds("engine-sim listening"); }, 20s)) << log_.text();

  // The engine rejects the file's credentials until the file changes.
  auto h = sup->Health(Context::background());
  // The file has not changed, so Refresh finds nothing new and the 401 is returned as the error.
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), base() + "/api/health returned 401 Unauthorized");

  testutil::write_text(paths::APICredentials(), "username=corvane\npassword=rotated-secret\n");
  // One call is enough: the old credentials get a 401, Refresh sees the changed file, and getJSON
  // asks again with the new ones.
  h = sup->Health(Context::background());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->Status, "ok");
  sup->Stop();
}

TEST_F(SupervisorSim, NothingTheEngineStartedOutlivesIt) {
  struct Case {
    std::string name;
    bool detach;
    bool exitsByItself;
  };
  std::vector<Case> cases = {
      {"stopped, child in the group", false, false},
      {"stopped, child left the group and session", true, false},
      {"exits by itself, child in the group", false, true},
      {"exits by itself, child left the group and session", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two flags give each case its own file, "child-00" to "child-11", so no case can read the
    // pid left by an earlier one.
    const std::string pidfile = dir_.file("child-" + std::to_string(c.detach) + std::to_string(c.exitsByItself));
    std::vector<std::string> extra = {"CORVANE_SIM_CHILD_PIDFILE=" + pidfile};
    if (c.detach) extra.push_back("CORVANE_SIM_CHILD_DETACH=1");
    if (c.exitsByItself) extra.push_back("CORVANE_SIM_EXIT_LINE=bye");
    Options o = options(extra);
    // The first exit is final, so no second run can replace the pid in the file.
    o.MaxRestarts = 1;
    auto sup = New(o);
    sup->Start();
    int child = read_pid(pidfile);
    // Rejects the -1 of a failed read and also protects the kill at the end: to kill(), -1 means
    // every process it may signal, 0 the test's own group, and 1 is init.
    ASSERT_GT(child, 1) << log_.text();
    if (c.exitsByItself) {
      ASSERT_TRUE(eventually([&] { return sup->State().state == State::Failed; }, 20s)) << log_.text();
      EXPECT_EQ(sup->State().err->text(), "bye (exit status 1)");
      // The run was released before it reported the exit.
      EXPECT_TRUE(process_gone(child));
    } else {
      ASSERT_TRUE(eventually([&] { return log_.holds("engine-sim listening"); }, 20s)) << log_.text();
      sup->Stop();
      // Stop joins the supervising thread, which releases the run before it ends, so no waiting is
      // needed here.
      EXPECT_TRUE(process_gone(child));
    }
    sup->Stop();
    // Cleans up after a failed expectation, so that a surviving child does not outlast the test.
    if (!process_gone(child)) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace corvane::engine
