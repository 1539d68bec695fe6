/*
 * Tests the advice rules and the checker with in-memory fakes, so no network or simulator is
 * involved. Each fake plays two of the checker's roles: one is both engine and prober, the other
 * both cloud and job source. A test sets the fakes' answers or errors, runs one job or a whole
 * pass, then reads what the fakes recorded and what was logged. The last test drives the same
 * fakes through a Syncer, to show that a pass hands its own camera list to the checks.
 */
#include "agent/pkg/cameras/checks.hpp"

#include <gtest/gtest.h>

#include "agent/pkg/cameras/syncer.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/testutil/log_lines.hpp"

namespace corvane::cameras {
namespace {

const Context bg = Context::background();

// These lists repeat the advice word for word instead of reading it from the rules, so a change of
// wording there has to be made here too.
const std::vector<std::string> kRefused = {"Something answered at that address but refused the connection.",
                                           "The port is usually 554 for an RTSP camera. Check the port first."};
const std::vector<std::string> kNothing = {
    "Nothing answered at that address from the shop's PC.",
    "Check the camera is powered on and plugged into the same network as the PC.",
    "Confirm the address in the camera's own app or on its label."};
const std::vector<std::string> kNoStream = {
    "The address is reachable but the stream would not open.",
    "This is usually the stream path or the camera's username and password.",
    "Pick your camera's make above to fill in the usual path for it."};
const std::vector<std::string> kNoFrame = {
    "The camera accepted the connection but sent no picture.",
    "Some cameras only allow one viewer at a time — close any app watching it."};
const std::vector<std::string> kOther = {"Check the address, port, stream path, username and password."};

TEST(AdviceFor, TheFirstMatchingRuleWins) {
  // Holds the expected advice by reference, which is fine because the lists above are globals and
  // outlive the table.
  struct Case {
    std::string error;
    const std::vector<std::string>& advice;
  } cases[] = {
      {"Connection refused", kRefused},
      {"connection REFUSED after timed out", kRefused},  // refused comes first
      {"no frame, then refused", kRefused},
      {"Network is unreachable", kNothing},
      {"Operation Timed Out", kNothing},
      {"No route to host", kNothing},
      {"timed out: could not open stream", kNothing},
      {"could not open stream", kNoStream},
      {"Could Not Open rtsp://cam/live", kNoStream},
      {"no frame", kNoFrame},
      {"no frame within 5 s; could not open", kNoStream},
      {"401 Unauthorized", kOther},
      {"", kOther},
  };
  // The error text is printed on failure, since the loop would otherwise not show which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(adviceFor(c.error), c.advice) << c.error;
}

// Answers from its public fields and records the probes it receives. An error that is set takes
// the place of the answer until it is reset.
class FakeEngine final : public Engine, public Prober {
 public:
  std::vector<Local> cams;
  std::optional<Error> list_err, test_err, placement_err;
  TestResult test_answer;
  // Starts as an empty object, so a test that sets nothing gets an answer without verdict,
  // headline or advice.
  json::Json placement_answer = json::Json::object();
  std::vector<Local> tested;
  std::vector<std::pair<std::string, int64_t>> placements;
  std::optional<Context::Clock::duration> placement_budget;

  Result<std::vector<Local>> List(const Context&) override {
    if (list_err) return fail(*list_err);
    return cams;
  }
  Result<void> Add(const Context&, const Local&) override { return {}; }
  Result<void> Remove(const Context&, const std::string&) override { return {}; }
  Result<std::string> Snapshot(const Context&, const std::string&) override { return failf("none"); }
  Result<void> Update(const Context&, const std::string&, const Local&) override { return {}; }
  Result<TestResult> Test(const Context&, const Local& l) override {
    // Recorded before the error is looked at, so a failing probe can still be inspected.
    tested.push_back(l);
    if (test_err) return fail(*test_err);
    return test_answer;
  }
  Result<json::Json> Placement(const Context& ctx, const std::string& id, int64_t seconds) override {
    placements.emplace_back(id, seconds);
    // Time left when the call arrives, a little under the timeout the checker set. Tests therefore
    // compare it with a range and not with one value.
    placement_budget = ctx.remaining();
    if (placement_err) return fail(*placement_err);
    return placement_answer;
  }
};

// Plays head office. Results named in fail_submit_for are refused and left out of submitted, so
// that list holds only what was delivered.
class FakeCloud final : public Cloud, public Checks {
 public:
  std::vector<Job> jobs;
  std::optional<Error> pending_err, upload_err;
  std::vector<std::string> fail_submit_for;
  std::vector<CheckResult> submitted;
  std::vector<std::string> uploads;
  int pending_calls = 0;
  std::vector<cameras::Desired> wanted;

  // This method hides the type of the same name inside the class, hence the cameras:: prefix on
  // the type here and in wanted.
  Result<std::vector<cameras::Desired>> Desired(const Context&) override { return wanted; }
  Result<std::string> PutSnapshot(const Context&, const std::string&, std::string_view) override { return ""; }
  Result<void> Report(const Context&, const cameras::Report&) override { return {}; }
  Result<std::string> UploadSnapshot(const Context&, std::string_view jpeg) override {
    if (upload_err) return fail(*upload_err);
    uploads.emplace_back(jpeg);
    // Numbered from 1 in upload order, so the key shows which upload it belongs to.
    return "snapshots/" + std::to_string(uploads.size()) + ".jpg";
  }
  Result<std::vector<Job>> Pending(const Context&) override {
    // Counted before the error is considered, so a zero proves that no fetch was even tried.
    pending_calls++;
    if (pending_err) return fail(*pending_err);
    return jobs;
  }
  Result<void> Submit(const Context&, const CheckResult& r) override {
    if (std::ranges::find(fail_submit_for, r.CameraID) != fail_submit_for.end()) return failf("head office: 502 Bad Gateway");
    submitted.push_back(r);
    return {};
  }
};

// A checker over both fakes with one connected camera, "door". Tests change the fakes, not the
// checker, which only points at them.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() {
    engine.cams = {Local{.ID = "door", .Host = "10.0.0.5", .Port = 554, .Connected = true}};
    checker = Checker{.Engine = &engine, .Prober = &engine, .Cloud = &cloud, .Checks = &cloud, .Log = &lines.log};
  }
  // Runs a single job without fetching or submitting, so the result can be checked directly.
  CheckResult one(const Job& job) { return checker.runOne(bg, job, desired); }

  FakeEngine engine;
  FakeCloud cloud;
  testutil::LogLines lines;
  // "door" comes second on purpose of the lookup: taking the first entry would yield "other" as
  // the password, and the test below would fail.
  std::vector<Desired> desired = {Desired{.CameraID = "yard", .Password = "other"},
                                  Desired{.CameraID = "door", .Password = "from-head-office"}};
  Checker checker;
};

// The ordered form keeps the fields in a fixed sequence, so whole results can be compared as text.
// That also catches a field that should have been left out.
std::string json_of(const CheckResult& r) { return json::dump(json::Ordered(r)); }

TEST_F(CheckerTest, EngineDownOrCameraNotThereYet) {
  engine.list_err = Error("engine unreachable");
  // There is no verdict, detail or image_key in the text, so fields without a value are not sent.
  EXPECT_EQ(json_of(one({"door", "connection", 0})),
            R"({"camera_id":"door","ok":false,"headline":"the recognition software on this PC is not responding",)"
            R"("advice":["Open Corvane on the shop's PC and make sure it is started."]})");
  engine.list_err.reset();
  // The lookup comes before the choice of check, so a placement job for an unknown camera gets
  // this answer too.
  EXPECT_EQ(json_of(one({"porch", "placement", 10})),
            R"({"camera_id":"porch","ok":false,"headline":"this PC has not set up that camera yet",)"
            R"("advice":["It is applied within a couple of minutes of being added. Try again shortly."]})");
  EXPECT_TRUE(engine.tested.empty());
  EXPECT_TRUE(engine.placements.empty());
}

TEST_F(CheckerTest, AReachableCameraSendsItsPictureAlong) {
  engine.test_answer = TestResult{.OK = true, .Width = 1920, .Height = 1080, .Snapshot = base64_encode("\xFF\xD8 pic")};
  // An empty kind is treated as a connection check.
  auto r = one({"door", "", 0});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Verdict, "reachable");
  EXPECT_EQ(r.Headline, "connected — 1920×1080");
  EXPECT_EQ(r.Detail, (json::Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(r.Advice, (std::vector<std::string>{
                          "Check the picture below is the view you expect.",
                          "Then run a walk-past check to prove faces here can actually be recognised."}));
  EXPECT_EQ(r.ImageKey, "snapshots/1.jpg");
  EXPECT_EQ(cloud.uploads, std::vector<std::string>{"\xFF\xD8 pic"});
  // The engine's list carries no password; head office's does.
  ASSERT_EQ(engine.tested.size(), 1u);
  // The engine's entry has a blank password, so it is filled in from the desired list. The address
  // still comes from the engine, as the next line shows.
  EXPECT_EQ(engine.tested[0].Password, "from-head-office");
  EXPECT_EQ(engine.tested[0].Host, "10.0.0.5");
}

TEST_F(CheckerTest, APictureThatCannotBeHadLeavesTheResultWithoutOne) {
  // Undecodable text means no upload is tried and nothing is logged. A refused upload, further
  // down, is logged once. In both cases the camera still counts as reachable.
  engine.test_answer = TestResult{.OK = true, .Width = 640, .Height = 360, .Snapshot = "not base64!"};
  auto r = one({"door", "connection", 0});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ImageKey, "");
  EXPECT_TRUE(cloud.uploads.empty());
  EXPECT_TRUE(lines.all().empty());

  engine.test_answer.Snapshot = base64_encode("jpeg");
  cloud.upload_err = Error("images are not enabled for this deployment");
  r = one({"door", "connection", 0});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ImageKey, "");
  EXPECT_EQ(lines.all(), std::vector<std::string>{
                             "camera door: check snapshot upload failed: images are not enabled for this deployment"});
}

TEST_F(CheckerTest, AnUnreachableCameraGetsAdvice) {
  // The desired list holds "from-head-office" for this camera, so the assertion on "own" shows
  // that it only fills a gap.
  engine.cams[0].Password = "own";
  engine.test_answer = TestResult{.OK = false, .Error = "Connection refused"};
  auto r = one({"door", "connection", 0});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Verdict, "unreachable");
  EXPECT_EQ(r.Headline, "Connection refused");
  EXPECT_EQ(r.Advice, kRefused);
  EXPECT_EQ(engine.tested.at(0).Password, "own");  // the engine's own password is kept

  // An error from the probe call takes precedence over test_answer. The result then has neither
  // verdict nor advice, because nothing was learnt about the camera.
  engine.test_err = Error("engine 500 Internal Server Error: boom");
  EXPECT_EQ(json_of(one({"door", "connection", 0})),
            R"({"camera_id":"door","ok":false,"headline":"could not test the camera: engine 500 Internal Server Error: boom"})");
}

TEST_F(CheckerTest, WalkPastVerdictsComeFromTheEngine) {
  // The number and the null in the advice are there to be skipped, which leaves two lines. The
  // quality member is not read by the checker but must still arrive in Detail.
  engine.placement_answer = {{"running", false},
                             {"verdict", "good"},
                             {"headline", "faces here can be recognised"},
                             {"advice", {"Keep the light as it is.", 3, nullptr, "Done."}},
                             {"quality", {{"n", 12}}}};
  auto r = one({"door", "placement", 0});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Verdict, "good");
  EXPECT_EQ(r.Headline, "faces here can be recognised");
  EXPECT_EQ(r.Advice, (std::vector<std::string>{"Keep the light as it is.", "Done."}));
  EXPECT_EQ(r.Detail, engine.placement_answer);
  ASSERT_EQ(engine.placements.size(), 1u);
  EXPECT_EQ(engine.placements[0], (std::pair<std::string, int64_t>{"door", 25}));
  // The check may take its length plus 30 s.
  ASSERT_TRUE(engine.placement_budget);
  // 25 seconds plus 30 of slack gives 55 as the upper bound. The lower bound leaves 5 seconds for
  // a slow test machine.
  EXPECT_LE(*engine.placement_budget, std::chrono::seconds(55));
  EXPECT_GT(*engine.placement_budget, std::chrono::seconds(50));

  // The headline is a number and the advice a plain string, so both are ignored, while the valid
  // verdict beside them is still used.
  engine.placement_answer = {{"verdict", "poor"}, {"headline", 7}, {"advice", "not a list"}};
  r = one({"door", "placement", 40});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Verdict, "poor");
  EXPECT_EQ(r.Headline, "");
  EXPECT_TRUE(r.Advice.empty());
  EXPECT_EQ(engine.placements.back().second, 40);

  engine.placement_err = Error("engine 404 Not Found: no camera");
  r = one({"door", "placement", 10});
  EXPECT_FALSE(r.OK);
  // The checker starts each job with a new result, so the "poor" from the call before does not
  // carry over.
  EXPECT_EQ(r.Verdict, "");
  EXPECT_EQ(r.Headline, "the walk-past check could not be run: engine 404 Not Found: no camera");
}

TEST_F(CheckerTest, AWalkPastCheckIsCappedAndSaysSo) {
  engine.placement_answer = {{"verdict", "good"}, {"headline", "faces here can be recognised"}};
  // 86400 seconds is a whole day; the engine must be asked for 300, and the wait must follow the
  // shortened length, 330 seconds at most.
  auto r = one({"door", "placement", 86400});
  ASSERT_EQ(engine.placements.size(), 1u);
  EXPECT_EQ(engine.placements[0].second, kMaxPlacementSeconds);
  EXPECT_LE(*engine.placement_budget, std::chrono::seconds(kMaxPlacementSeconds) + kPlacementSlack);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Headline,
            "faces here can be recognised (shortened to 300 seconds, the longest a walk-past check may run)");

  engine.placement_answer = json::Json::object();
  // One second over the limit is enough for the note. With no headline from the engine the note
  // stands alone, without a leading space.
  r = one({"door", "placement", kMaxPlacementSeconds + 1});
  EXPECT_EQ(r.Headline, "(shortened to 300 seconds, the longest a walk-past check may run)");
  // Exactly 300 is allowed as it is, so nothing was shortened and no note appears.
  r = one({"door", "placement", kMaxPlacementSeconds});
  EXPECT_EQ(r.Headline, "");
}

TEST_F(CheckerTest, EveryJobIsAnsweredInTurnAndFailuresOnlyLogged) {
  engine.cams.push_back(Local{.ID = "yard", .Host = "refused.cam"});
  engine.test_answer = TestResult{.OK = false, .Error = "timed out"};
  // "yard" sits in the middle, so the delivery of "porch" proves that the loop carries on after a
  // refused result. "porch" is not in the engine's list and is answered all the same.
  cloud.jobs = {{"door", "connection", 0}, {"yard", "connection", 0}, {"porch", "connection", 0}};
  cloud.fail_submit_for = {"yard"};
  checker.runChecks(bg, desired);
  ASSERT_EQ(cloud.submitted.size(), 2u);
  EXPECT_EQ(cloud.submitted[0].CameraID, "door");
  EXPECT_EQ(cloud.submitted[1].CameraID, "porch");
  EXPECT_EQ(lines.all(), std::vector<std::string>{"camera yard: could not report the check: head office: 502 Bad Gateway"});

  // If the jobs cannot be fetched the pass ends there with a single log line. The jobs still held
  // by the fake are not run.
  cloud.pending_err = Error("this PC is not claimed by a company yet");
  checker.runChecks(bg, desired);
  EXPECT_EQ(lines.all().back(), "camera checks: this PC is not claimed by a company yet");
}

TEST_F(CheckerTest, NothingIsFetchedWithoutProbesOrChecks) {
  cloud.jobs = {{"door", "connection", 0}};
  // The two calls leave out one needed client each. A job is waiting, so it is the missing client
  // and not an empty queue that keeps pending_calls at zero.
  Checker{.Engine = &engine, .Prober = nullptr, .Cloud = &cloud, .Checks = &cloud}.runChecks(bg, desired);
  Checker{.Engine = &engine, .Prober = &engine, .Cloud = &cloud, .Checks = nullptr}.runChecks(bg, desired);
  EXPECT_EQ(cloud.pending_calls, 0);
}

TEST(SyncerChecks, APassEndsWithTheChecksAgainstItsDesiredList) {
  auto engine = std::make_shared<FakeEngine>();
  auto cloud = std::make_shared<FakeCloud>();
  engine->cams = {Local{.ID = "door", .Host = "10.0.0.5", .Connected = false}};
  engine->test_answer = TestResult{.OK = false, .Error = "no frame"};
  cloud->jobs = {{"door", "connection", 0}};
  // Matches the engine's camera in id and host and adds the password, which the engine's own list
  // lacks.
  cloud->wanted = {{.CameraID = "door", .Host = "10.0.0.5", .Password = "pw", .Enabled = true}};
  Syncer s;
  s.Engine = engine;
  s.Prober = engine;
  s.Cloud = cloud;
  s.Checks = cloud;
  // One pass covers both the camera list and the checks. The password recorded by the engine below
  // can only have come from the list fetched in this pass.
  s.Once(bg);
  ASSERT_EQ(cloud->submitted.size(), 1u);
  EXPECT_EQ(cloud->submitted[0].Verdict, "unreachable");
  EXPECT_EQ(cloud->submitted[0].Advice, kNoFrame);
  EXPECT_EQ(engine->tested.at(0).Password, "pw");
}

}  // namespace
}  // namespace corvane::cameras
