/*
 * Runs camera sync passes against an in-memory engine and an in-memory head office, then compares
 * the recorded engine calls, reports, uploads and log lines. Most tests set the state of both
 * fakes, call Once by hand and check the outcome, so they need no timing. The tests of Run start
 * it on a thread with short intervals, let it work for a fixed time, cancel its context and join
 * the thread before reading the plain fields that the thread wrote. Lines logged from that thread
 * are collected under a mutex.
 */
#include "agent/pkg/cameras/syncer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;

// Tests that call Run derive a cancellable context from this one; the single passes use it as it
// is.
const Context bg = Context::background();

// An engine held in memory that records every change asked of it.
class FakeEngine final : public Engine {
 public:
  // What List returns. Add and Remove change it, so a later pass sees the result of an earlier
  // one, but Update leaves it alone.
  std::vector<Local> cams;
  std::vector<std::string> calls;  // "add cam-1", "update cam-1", "remove cam-1", "snapshot cam-1"
  // While set, list_err makes List fail and change_err makes Add, Update and Remove fail. Both are
  // plain fields, so a test sets them before it starts a Run thread.
  std::optional<Error> list_err, change_err;
  std::atomic<bool> down{false};  // for a test that changes it while a Run is going
  std::map<std::string, std::string> pictures;  // camera id -> snapshot; absent: 503

  Result<void> Add(const Context&, const Local& l) override {
    // The call is recorded before the failure check, so a test can count attempts that failed as
    // well as those that worked.
    calls.push_back("add " + l.ID);
    if (change_err) return fail(*change_err);
    cams.push_back(l);
    added.push_back(l);
    return {};
  }
  Result<std::vector<Local>> List(const Context&) override {
    if (down) return fail(Error("connection refused"));
    if (list_err) return fail(*list_err);
    return cams;
  }
  Result<void> Remove(const Context&, const std::string& id) override {
    calls.push_back("remove " + id);
    if (change_err) return fail(*change_err);
    std::erase_if(cams, [&](const Local& l) { return l.ID == id; });
    return {};
  }
  Result<std::string> Snapshot(const Context&, const std::string& id) override {
    calls.push_back("snapshot " + id);
    // An absent picture is an error, while a picture stored as an empty string is a success with
    // no bytes. The snapshot test relies on both.
    if (!pictures.contains(id)) return failf("engine 503 Service Unavailable");
    return pictures[id];
  }
  Result<void> Update(const Context&, const std::string& id, const Local& l) override {
    calls.push_back("update " + id);
    if (change_err) return fail(*change_err);
    updated.push_back(l);
    return {};
  }
  // Leaves snapshot requests out, so a test can compare the exact order of adds, updates and
  // removes whether or not pictures were taken.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (!c.starts_with("snapshot ")) out.push_back(c);
    }
    return out;
  }
  std::vector<Local> added, updated;
};

// The head office side: it serves a settable list of desired cameras and keeps the reports and
// pictures sent to it. Its fields have no lock, so tests with a Run thread read them only after
// joining it.
class FakeCloud final : public Cloud {
 public:
  // The type is qualified because the method Desired below hides its name inside this class; the
  // same goes for Report.
  std::vector<cameras::Desired> desired;
  std::optional<Error> desired_err, put_err;
  std::vector<cameras::Report> reports;
  std::vector<std::pair<std::string, std::string>> puts;  // camera id, picture
  int desired_calls = 0;

  Result<std::vector<cameras::Desired>> Desired(const Context&) override {
    desired_calls++;
    // The call is counted before it can fail, so desired_calls counts passes that failed here too.
    if (desired_err) return fail(*desired_err);
    return desired;
  }
  Result<std::string> PutSnapshot(const Context&, const std::string& id, std::string_view jpeg) override {
    if (put_err) return fail(*put_err);
    puts.emplace_back(id, std::string(jpeg));
    // The returned text is what the syncer puts in the camera's state, so the picture of "door"
    // shows up in the report as "snap/door".
    return "snap/" + id;
  }
  Result<void> Report(const Context&, const cameras::Report& r) override {
    reports.push_back(r);
    return {};
  }
  Result<std::string> UploadSnapshot(const Context&, std::string_view) override { return failf("unused"); }
  bool Claimed() const override { return claimed; }
  bool claimed = true;
};

// ID and CameraID differ on purpose ("hc-cam-1" and "cam-1"), so a test notices if the wrong one
// reaches the engine.
Desired cam(std::string id, int64_t revision, bool enabled = true, bool deleted = false) {
  return Desired{.ID = "hc-" + id, .CameraID = id, .Label = "L " + id, .Host = "10.0.0.5", .Port = 554,
                 .Password = "pw", .Enabled = enabled, .Revision = revision, .Deleted = deleted};
}

// Wires a Syncer to both fakes and to a logger that stores its lines. Tests change the fakes
// through the shared pointers that the syncer also holds.
class SyncerTest : public ::testing::Test {
 protected:
  // The prefix takes 20 characters and the line feed one, so the text kept is size minus 21 long.
  // The lock is there because a logger may be called from the thread that executes Run.
  SyncerTest()
      : log([this](std::string_view line) {
          std::lock_guard lock(mu);
          // Drop the date and time prefix and the line feed.
          lines.emplace_back(line.substr(20, line.size() - 21));
        }, Logger::Zone::utc) {
    syncer.Engine = engine;
    syncer.Cloud = cloud;
    syncer.Log = &log;
  }
  // Returns the lines logged since the last call and empties the store, so each check sees only
  // the lines of its own step.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  // mu and lines come before log because the logger's callback uses them: they are built before it
  // and destroyed after it. The syncer comes last since it points at log.
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log;
  Syncer syncer;
};

TEST_F(SyncerTest, AddsADesiredCameraOnceAndFollowsRevisionChanges) {
  cloud->desired = {cam("cam-1", 3)};
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), std::vector<std::string>{"add cam-1"});
  EXPECT_EQ(engine->added.at(0), toLocal(cam("cam-1", 3)));
  EXPECT_EQ(engine->added.at(0).ID, "cam-1");
  EXPECT_EQ(take_lines(), std::vector<std::string>{"camera cam-1 added from head office"});

  // Same revision as the one just added, so the second pass must change nothing.
  engine->calls.clear();
  syncer.Once(bg);
  EXPECT_TRUE(engine->changes().empty());

  // Going from 3 to 4 and then back to 2 shows that a differing revision triggers the update, not
  // only a higher one.
  for (int64_t rev : {4, 2}) {
    cloud->desired = {cam("cam-1", rev)};
    engine->calls.clear();
    syncer.Once(bg);
    EXPECT_EQ(engine->changes(), std::vector<std::string>{"update cam-1"}) << rev;
    EXPECT_EQ(take_lines(), std::vector<std::string>{"camera cam-1 updated to revision " + std::to_string(rev)});
  }
  EXPECT_EQ(engine->updated.back(), toLocal(cam("cam-1", 2)));
}

TEST_F(SyncerTest, DeletedOrDisabledCamerasAreRemovedAndNeverAdopted) {
  // Four situations at once: "gone" is deleted, "off" is disabled, "absent" is disabled but not on
  // the engine, and "keep" is wanted at revision 0. Only the first two lead to an engine call,
  // since there is nothing to remove for "absent".
  engine->cams = {Local{.ID = "gone"}, Local{.ID = "off"}, Local{.ID = "keep", .Connected = false}};
  cloud->desired = {cam("gone", 2, true, true), cam("off", 1, false), cam("absent", 1, false), cam("keep", 0)};
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), (std::vector<std::string>{"remove gone", "remove off"}));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"camera gone removed (head office)", "camera off removed (head office)"}));
  ASSERT_EQ(cloud->reports.size(), 1u);
  // Only "keep" gets a state: cameras removed in this pass and the absent one are left out of the
  // report.
  EXPECT_EQ(cloud->reports[0].States, (std::vector<State>{{"keep", false, ""}}));
  EXPECT_TRUE(cloud->reports[0].Adopt.empty());

  // A removal that keeps failing is tried at every pass, and the camera is still not adopted.
  engine->cams.push_back(Local{.ID = "off"});
  // "off" is back on the engine and removal now fails, so it stays in the engine's list through
  // both passes. Without the check of the desired list it would look like an engine-only camera to
  // adopt.
  engine->change_err = Error("engine 500 Internal Server Error: busy");
  engine->calls.clear();
  syncer.Once(bg);
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), (std::vector<std::string>{"remove off", "remove off"}));
  EXPECT_EQ(take_lines(), (std::vector<std::string>(2, "camera off: remove failed: engine 500 Internal Server Error: busy")));
  for (const auto& r : cloud->reports) EXPECT_TRUE(r.Adopt.empty());
}

TEST_F(SyncerTest, EngineOnlyCamerasAreOfferedForAdoptionAtEveryPass) {
  // Neither camera is in the desired list, which is empty here. The first has no label and the
  // second has one, to show both ways the offered label is chosen.
  engine->cams = {Local{.ID = "cam-9", .Host = "10.0.0.9", .Port = 554, .Path = "/s", .MaxWidth = 1280,
                        .Tuning = {{"gate", 0.4}}},
                  Local{.ID = "cam-8", .Label = "Yard"}};
  syncer.Once(bg);
  // The second pass repeats the offer because head office has still not listed the cameras;
  // offering alone does not settle anything.
  syncer.Once(bg);
  EXPECT_TRUE(engine->changes().empty());
  EXPECT_EQ(engine->cams.size(), 2u);
  ASSERT_EQ(cloud->reports.size(), 2u);
  for (const auto& r : cloud->reports) {
    ASSERT_EQ(r.Adopt.size(), 2u);
    // The empty label is filled with the camera id, the head office ID stays empty, and the offer
    // is enabled at revision 0. The engine's own settings, tuning included, are carried over.
    EXPECT_EQ(r.Adopt[0], (Desired{.ID = "", .CameraID = "cam-9", .Label = "cam-9", .Host = "10.0.0.9", .Port = 554,
                                   .Path = "/s", .MaxWidth = 1280, .Tuning = {{"gate", 0.4}}, .Enabled = true,
                                   .Revision = 0, .Deleted = false}));
    EXPECT_EQ(r.Adopt[1].Label, "Yard");
  }
}

// A fresh syncer has applied no revision yet, so a camera already on the engine at revision 5 gets
// one update to be sure of its settings. Revision 0 does not differ from that starting point and
// causes none. The second pass adds nothing because 5 is now remembered.
TEST_F(SyncerTest, AfterARestartPresentCamerasAreUpdatedOnce) {
  engine->cams = {Local{.ID = "five"}, Local{.ID = "zero"}};
  cloud->desired = {cam("five", 5), cam("zero", 0)};
  syncer.Once(bg);
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), std::vector<std::string>{"update five"});
}

TEST_F(SyncerTest, FailedChangesAreTriedAgainAtTheNextPass) {
  cloud->desired = {cam("cam-1", 3)};
  // The fake fails before it stores the camera, so the next pass finds it still absent and chooses
  // add again, not update.
  engine->change_err = Error("engine 409 Conflict: camera cam-1 already exists");
  syncer.Once(bg);
  EXPECT_EQ(take_lines(), std::vector<std::string>{"camera cam-1: add failed: engine 409 Conflict: camera cam-1 already exists"});
  engine->change_err.reset();
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), (std::vector<std::string>{"add cam-1", "add cam-1"}));

  engine->change_err = Error("engine 500 Internal Server Error: x");
  // Revision 4 fails once. It must not be remembered as applied, or the pass after the error is
  // cleared would skip the update.
  cloud->desired = {cam("cam-1", 4)};
  syncer.Once(bg);
  EXPECT_EQ(take_lines().back(), "camera cam-1: update failed: engine 500 Internal Server Error: x");
  engine->change_err.reset();
  engine->calls.clear();
  syncer.Once(bg);
  EXPECT_EQ(engine->changes(), std::vector<std::string>{"update cam-1"});
}

// A pass that cannot get the desired list or the engine's list must stop there: acting on half the
// picture could remove or offer cameras wrongly. Each case expects a single log line, no engine
// change or snapshot, and no report.
TEST_F(SyncerTest, UnreachablePeersEndThePassWithOneLine) {
  struct Case {
    std::string name;
    std::optional<Error> desired_err, list_err;
    std::string want;
  };
  std::vector<Case> cases{
      {"head office", Error("GET \"http://ho/api/agent/cameras\": refused"), std::nullopt,
       "camera sync: GET \"http://ho/api/agent/cameras\": refused"},
      {"not claimed", ErrNotClaimed, std::nullopt, "camera sync: this PC is not claimed by a company yet"},
      {"engine", std::nullopt, Error("GET \"http://e/api/cameras\": refused"),
       "camera sync: engine unavailable: GET \"http://e/api/cameras\": refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // List is not recorded in calls, so an empty calls vector says nothing was changed or
    // photographed, not that the engine was never asked.
    SyncerTest::engine->calls.clear();
    cloud->reports.clear();
    cloud->desired = {cam("cam-1", 1)};
    cloud->desired_err = tc.desired_err;
    engine->list_err = tc.list_err;
    syncer.Once(bg);
    EXPECT_EQ(take_lines(), std::vector<std::string>{tc.want});
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_TRUE(cloud->reports.empty());
  }
}

TEST_F(SyncerTest, ReportsCarrySnapshotsOfConnectedCameras) {
  // Each camera takes a different path: "door" has a picture, "yard" is not connected, "dark" is
  // connected but its snapshot fails, and "empty" gives a picture of no bytes. All four still
  // appear in the report, and only "door" is uploaded.
  engine->cams = {Local{.ID = "door", .Connected = true}, Local{.ID = "yard", .Connected = false},
                  Local{.ID = "dark", .Connected = true}, Local{.ID = "empty", .Connected = true}};
  engine->pictures = {{"door", "JPEG-door"}, {"empty", ""}};
  cloud->desired = {cam("door", 0), cam("yard", 0), cam("dark", 0), cam("empty", 0)};
  syncer.Once(bg);
  ASSERT_EQ(cloud->reports.size(), 1u);
  EXPECT_EQ(cloud->reports[0].States,
            (std::vector<State>{{"door", true, "snap/door"}, {"yard", false, ""}, {"dark", true, ""}, {"empty", true, ""}}));
  EXPECT_EQ(cloud->puts, (std::vector<std::pair<std::string, std::string>>{{"door", "JPEG-door"}}));
  EXPECT_TRUE(take_lines().empty());  // a failed snapshot is silent

  // Unlike a failed snapshot, a failed upload is logged. The report still goes out, with the
  // picture reference of "door" left empty.
  cloud->put_err = Error("head office: 500 Internal Server Error");
  syncer.Once(bg);
  EXPECT_EQ(take_lines(), std::vector<std::string>{"camera door: snapshot upload failed: head office: 500 Internal Server Error"});
  EXPECT_EQ(cloud->reports.back().States[0], (State{"door", true, ""}));
}

// An unclaimed or standalone PC has no one to show pictures to: none are taken, none sent.
TEST_F(SyncerTest, UnclaimedPCTakesNoSnapshots) {
  engine->cams = {Local{.ID = "door", .Connected = true}};
  engine->pictures = {{"door", "JPEG-door"}};
  // The desired list is empty, so a claimed PC would offer "door" for adoption. The empty reports
  // list therefore covers the offer as well as the picture.
  cloud->claimed = false;
  syncer.Once(bg);
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_TRUE(cloud->puts.empty());
  EXPECT_TRUE(cloud->reports.empty());
}

// With no cameras on either side the pass still asks head office once, but an empty report is not
// worth sending.
TEST_F(SyncerTest, NothingToReportSendsNothing) {
  syncer.Once(bg);
  EXPECT_TRUE(cloud->reports.empty());
  EXPECT_EQ(cloud->desired_calls, 1);
}

TEST_F(SyncerTest, RunPassesAndReportsOnTheirOwnTimersUntilTheContextEnds) {
  engine->cams = {Local{.ID = "door"}};
  // In 500 ms these intervals allow about 3 passes and some 16 timed reports, so both timers can
  // be told apart by counting.
  syncer.Interval = 200ms;
  syncer.SnapshotEvery = 30ms;
  auto ctx = bg.with_cancel();
  std::jthread runner([&] { syncer.Run(ctx); });
  std::this_thread::sleep_for(500ms);
  ctx.cancel();
  runner.join();
  // Passes at 0, 200 and 400 ms; reports every 30 ms besides the report of each pass.
  EXPECT_GE(cloud->desired_calls, 2);
  // The bounds leave one pass of slack on each side for a slow or busy machine. With 3 passes,
  // more than 8 reports are required, which the passes alone could not produce.
  EXPECT_LE(cloud->desired_calls, 4);
  EXPECT_GT(cloud->reports.size(), static_cast<size_t>(cloud->desired_calls) + 5);
}

// At start the engine is still coming up: a pass that found it down is tried again soon, not a
// whole interval later. Head office being unreachable (or the PC unclaimed) changes nothing.
TEST(Syncer, APassThatFoundTheEngineDownIsTriedAgainSoon) {
  struct Case {
    const char* name;
    bool engine_down, cloud_down;
    int min_passes, max_passes;
  } cases[] = {
      {"engine down", true, false, 3, 12},
      {"both up", false, false, 1, 1},
      {"head office down", false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<FakeEngine>();
    auto cloud = std::make_shared<FakeCloud>();
    if (c.engine_down) engine->list_err = Error("connection refused");
    if (c.cloud_down) cloud->desired_err = Error("this PC is not claimed by a company yet");
    Syncer syncer;
    syncer.Engine = engine;
    syncer.Cloud = cloud;
    // With both regular timers at an hour, a second pass within the 400 ms of the test can only
    // come from EngineRetry.
    syncer.Interval = std::chrono::hours(1);
    syncer.SnapshotEvery = std::chrono::hours(1);
    syncer.EngineRetry = 50ms;
    auto ctx = bg.with_cancel();
    std::jthread runner([&] { syncer.Run(ctx); });
    std::this_thread::sleep_for(400ms);
    ctx.cancel();
    runner.join();
    // At a retry of 50 ms, about 9 passes fit into 400 ms; 3 to 12 allows for scheduling. The
    // other two cases must stay at exactly one.
    EXPECT_GE(cloud->desired_calls, c.min_passes);
    EXPECT_LE(cloud->desired_calls, c.max_passes);
  }
}

TEST(Syncer, AnEngineStillStartingIsNotReportedUnavailable) {
  // The engine starts down in each case. It may come up at 200 ms and go away again at 400 ms, and
  // Run ends at 600 ms. A 5 s grace outlasts the test, so "answered, then gone" shows that the
  // first answer ends the grace early: the later outage is logged although the 5 s have not
  // passed.
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool up_later;
    bool logged;
  } cases[] = {
      {"comes up within the grace", 5s, true, false},
      {"late", 1ms, false, true},
      {"answered, then gone", 5s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<FakeEngine>();
    auto cloud = std::make_shared<FakeCloud>();
    engine->down = true;
    std::mutex mu;
    std::vector<std::string> lines;
    Logger log([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    }, Logger::Zone::utc);
    Syncer syncer;
    syncer.Engine = engine;
    syncer.Cloud = cloud;
    syncer.Log = &log;
    syncer.Interval = 50ms;
    syncer.SnapshotEvery = std::chrono::hours(1);
    syncer.EngineRetry = 50ms;
    syncer.StartGrace = c.grace;
    auto ctx = bg.with_cancel();
    {
      // The block ends the thread's life: the jthread joins at the closing brace. The context has
      // to be cancelled before that, since Run watches only ctx and the join would otherwise not
      // return.
      std::jthread runner([&] { syncer.Run(ctx); });
      std::this_thread::sleep_for(200ms);
      if (c.up_later) engine->down = false;
      std::this_thread::sleep_for(200ms);
      // Wrapped in a string so that the text is compared and not the two pointers.
      if (std::string(c.name) == "answered, then gone") engine->down = true;
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    }
    std::lock_guard lock(mu);
    bool found = std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("engine unavailable") != std::string::npos; });
    EXPECT_EQ(found, c.logged);
  }
}

// The same engine client serves as Engine and Prober, and the same cloud client as Cloud and
// Checks; comparing raw pointers proves that no second client was made. New leaves both intervals
// at zero. Nothing is sent to the addresses here.
TEST(Syncer, NewWiresBothClientsAndTheLogger) {
  auto engine = NewEngineClient("http://127.0.0.1:1", "", "");
  auto cloud = NewCloudClient("http://127.0.0.1:1", "tok");
  Logger log([](std::string_view) {}, Logger::Zone::utc);
  auto s = New(engine, cloud, &log);
  EXPECT_EQ(s->Engine.get(), engine.get());
  EXPECT_EQ(s->Prober.get(), engine.get());
  EXPECT_EQ(s->Cloud.get(), cloud.get());
  EXPECT_EQ(s->Checks.get(), cloud.get());
  EXPECT_EQ(s->Log, &log);
  EXPECT_EQ(s->Interval.count(), 0);
  EXPECT_EQ(s->SnapshotEvery.count(), 0);
}

}  // namespace
}  // namespace corvane::cameras
