// Live frames from the engine simulator to the head-office simulator.

#include <gtest/gtest.h>

#include <thread>

#include "agent/pkg/cameras/live.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

// Covers both ends of the accepted range: 25 itself is kept, while 30 falls back to 15 instead of
// being cut to 25. Values below one, such as 0.5, are valid too and mean one frame every two
// seconds.
TEST(Live, FramesPerSecond) {
  struct Case {
    double fps, want;
  } cases[] = {{0, 15}, {-1, 15}, {30, 15}, {25, 25}, {10, 10}, {0.5, 0.5}};
  for (const auto& c : cases) {
    Live l;
    l.FPS = c.fps;
    EXPECT_EQ(l.fps(), c.want) << c.fps;
  }
}

// Runs the whole path with both simulators: a camera known to engine and head office is marked as
// wanted, its frames arrive, and a cancel ends the push without a log line.
TEST(Live, WantedCamerasStreamToHeadOfficeAndStopWithTheProgram) {
  sims::HeadOffice ho;
  sims::Engine sim({.env = {{"CORVANE_SIM_FRAME_SECONDS", "0.1"}}});
  // The engine client needs the user and password from this file, so the test waits until the
  // simulator has written it.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(sim.creds_file()); }));
  auto cred = config::EngineCredentials(sim.creds_file());
  auto engine = NewEngineClient(sim.url(), cred.user, cred.password);
  ASSERT_TRUE(engine->Add(Context::background(), Local{.ID = "door", .Label = "Door", .Host = "10.0.0.5"}));
  auto cams = ho.call("PUT", "/_sim/sites/demo-shop/cameras",
                      {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  // Head office gives the camera an id of its own. The wanted list and the frame counts use that
  // id, while the engine knows the camera as "door".
  std::string hq_id = cams["cameras"][0]["id"];

  testutil::LogLines logs;
  auto live = NewLive(engine, NewCloudClient(ho.url(), ho.token()), &logs.log);
  live->FPS = 25;
  // Shortens only the pause after a failed question. IdleWait stays at 1 s, so if Run asks before
  // the camera is marked as wanted, it asks again about a second later.
  live->RetryWait = 100ms;
  Context ctx = Context::background().with_cancel();
  std::jthread run([&] { live->Run(ctx); });

  ho.call("PUT", "/_sim/live", {{"cameras", {hq_id}}});
  // Gives 0 until head office has an entry for the camera, so polling may start before the first
  // frame has arrived.
  auto frames = [&] {
    auto f = ho.call("GET", "/_sim/frames");
    return f["cameras"].contains(hq_id) ? f["cameras"][hq_id]["count"].get<int>() : 0;
  };
  // Three frames show that the push keeps carrying pictures after the first one. A miss here
  // doesn't end the test, so the cancel below is still reached and the thread can be joined.
  EXPECT_TRUE(testutil::eventually([&] { return frames() >= 3; }, 20s)) << ho.call("GET", "/_sim/frames").dump();

  // Stopping ends the push at once; a program that stops logs nothing about it.
  auto stop_at = std::chrono::steady_clock::now();
  ctx.cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
  // serve logs "ended" for a push that fails by itself. After a cancel it must take the path that
  // closes the pipe and returns without logging.
  EXPECT_TRUE(logs.matching("ended").empty()) << logs.all().size();
}

// Checks the digest comparison in serve: the engine keeps answering with the same picture, and
// only the first one may reach head office.
TEST(Live, AStillSceneIsSentOnce) {
  sims::HeadOffice ho;
  sims::Engine sim({.env = {{"CORVANE_SIM_STILL", "1"}}});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(sim.creds_file()); }));
  auto cred = config::EngineCredentials(sim.creds_file());
  auto engine = NewEngineClient(sim.url(), cred.user, cred.password);
  ASSERT_TRUE(engine->Add(Context::background(), Local{.ID = "door", .Host = "10.0.0.5"}));
  auto cams = ho.call("PUT", "/_sim/sites/demo-shop/cameras", {{"cameras", {{{"camera_id", "door"}}}}});
  std::string hq_id = cams["cameras"][0]["id"];

  auto live = NewLive(engine, NewCloudClient(ho.url(), ho.token()), nullptr);
  live->FPS = 25;
  Context ctx = Context::background().with_cancel();
  std::jthread run([&] { live->Run(ctx); });
  ho.call("PUT", "/_sim/live", {{"cameras", {hq_id}}});
  auto frames = [&] {
    auto f = ho.call("GET", "/_sim/frames");
    return f["cameras"].contains(hq_id) ? f["cameras"][hq_id]["count"].get<int>() : 0;
  };
  ASSERT_TRUE(testutil::eventually([&] { return frames() >= 1; }, 20s));
  // At 25 frames a second a tick falls every 40 ms, so 800 ms holds 20 of them. A loop without the
  // comparison would have raised the count well above 1 by then.
  std::this_thread::sleep_for(800ms);  // about 20 ticks of the same picture
  EXPECT_EQ(frames(), 1);
  // The jthread joins when the test ends, and Run returns only once its context is done, so the
  // cancel has to come first.
  ctx.cancel();
}

// Calls serve directly, without Run's loop, so there is one lookup and at most one log line. serve
// gives up before it starts a push or asks the engine for a frame, which is why the engine client
// can do with empty credentials.
TEST(Live, UnknownCameraIsLoggedAndSkipped) {
  sims::HeadOffice ho;
  sims::Engine sim;
  testutil::LogLines logs;
  Live live;
  live.Engine = NewEngineClient(sim.url(), "", "");
  live.Cloud = NewCloudClient(ho.url(), ho.token());
  live.Log = &logs.log;
  live.UnknownWait = 10ms;
  live.serve(Context::background(), "no-such-camera");
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix separates this line from the one for a failed push, which has "ended" between the
  // id and the colon.
  EXPECT_TRUE(lines[0].starts_with("live no-such-camera: ")) << lines[0];
}

// A head office (and engine) in-process, for answers the simulators don't give: every request
// is counted by path.
struct OddHeadOffice {
  net::LoopbackServer server;
  std::mutex mu;
  std::map<std::string, int> hits;

  // Takes the answer to the live question as a parameter; the other answers are fixed. One server
  // plays both head office and engine, so both clients can be given the same address.
  explicit OddHeadOffice(json::Json live_answer) {
    // The handlers run after this constructor has returned, so they hold copies of this lambda and
    // of live_answer, not references to them. They still point at the object through this, so it
    // must stay where it is.
    auto count = [this](const httplib::Request& req) {
      std::lock_guard g(mu);
      hits[req.path]++;
    };
    server.http().Get(std::string(contract::headoffice::kLive), [=, this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content(live_answer.dump(), "application/json");
    });
    server.http().Get(std::string(contract::headoffice::kAgentCameras), [=, this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // Pairs head-office id hq1 with engine camera door, the camera whose frame is served below.
      res.set_content(R"({"cameras":[{"id":"hq1","camera_id":"door","enabled":true,"revision":1}]})", "application/json");
    });
    // Head office refuses every push, at once.
    server.http().Post(contract::headoffice::CameraLivePush("hq1"),
                       [=, this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
                         // The handler answers without touching the content reader, so the refusal
                         // doesn't wait for a picture.
                         count(req);
                         res.status = 403;
                         res.set_content("not watching", "text/plain");
                       });
    server.http().Get(contract::engine::Frame("door"), [=, this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content("\xff\xd8 jpeg", "image/jpeg");
    });
    // A constructor can't use the ASSERT macros, as they return from the function, so a failed
    // start is recorded and the test goes on.
    EXPECT_TRUE(server.start());
  }
  // Takes the lock because the server's threads may still be counting. A path that was never
  // requested gives 0.
  int count(const std::string& path) {
    std::lock_guard g(mu);
    return hits[path];
  }
};

// Head office that answers at once with nothing, or refuses every push, must not make the loop
// spin: each round pauses.
TEST(Live, QuickEmptyAnswersAndRefusedPushesPause) {
  // Each case names the path whose requests stand for one round of Run's loop: the live question
  // for an empty answer, the push for a refused one.
  struct Case {
    const char* name;
    json::Json live;
    std::string counted;
  } cases[] = {
      {"empty answer", {{"cameras", json::Json::array()}}, std::string(contract::headoffice::kLive)},
      {"refused push", {{"cameras", {"hq1"}}}, contract::headoffice::CameraLivePush("hq1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OddHeadOffice ho(c.live);
    testutil::LogLines logs;
    Live live;
    live.Engine = NewEngineClient(ho.server.url(), "", "");
    live.Cloud = NewCloudClient(ho.server.url(), "token");
    live.Log = &logs.log;
    live.IdleWait = 200ms;
    Context ctx = Context::background().with_cancel();
    auto started = std::chrono::steady_clock::now();
    std::jthread run([&] { live.Run(ctx); });
    std::this_thread::sleep_for(1s);
    ctx.cancel();
    // Joined before counting, so no round is still under way. The time is taken afterwards and so
    // includes the shutdown.
    run.join();
    auto rounds = ho.count(c.counted);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(rounds, 1);
    // One round per pause at most (and one more for the round under way).
    EXPECT_LE(rounds, static_cast<int>(elapsed / 0.2) + 1) << rounds << " rounds in " << elapsed << " s";
    // A refused push logs one line per round and an empty answer none, so more lines than rounds
    // would mean repeated logging.
    EXPECT_LE(static_cast<int>(logs.all().size()), rounds);
  }
}

// The cancel has to hit while serve is inside Engine->Frame. The fetch then fails, the loop comes
// round, and the check for a stop must win over the upload's own error.
TEST(Live, AStopDuringAFrameFetchLogsNothing) {
  // This head office takes the push while the engine's frame hangs.
  net::LoopbackServer accepting;
  // Atomic because a server thread raises it while the test thread polls it.
  std::atomic<int> frame_requests{0};
  accepting.http().Get(std::string(contract::headoffice::kLive), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"cameras":["hq1"]})", "application/json");
  });
  accepting.http().Get(std::string(contract::headoffice::kAgentCameras), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"cameras":[{"id":"hq1","camera_id":"door","enabled":true,"revision":1}]})", "application/json");
  });
  accepting.http().Post(contract::headoffice::CameraLivePush("hq1"),
                        [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                          // Returning true discards the data and keeps reading, so the push stays
                          // open until the body ends. If it ended early, serve would log that and
                          // the test would fail for another reason.
                          reader([](const char*, size_t) { return true; });
                          res.set_content("{}", "application/json");
                        });
  accepting.http().Get(contract::engine::Frame("door"), [&](const httplib::Request&, httplib::Response& res) {
    frame_requests++;
    // Holds the request until the server itself stops, so the fetch can't finish before the
    // cancel.
    Context stop = accepting.context();
    while (!stop.done()) (void)stop.sleep(10ms);
    res.status = 503;
  });
  ASSERT_TRUE(accepting.start());
  testutil::LogLines logs;
  Live live;
  live.Engine = NewEngineClient(accepting.url(), "", "");
  live.Cloud = NewCloudClient(accepting.url(), "token");
  live.Log = &logs.log;
  Context ctx = Context::background().with_cancel();
  std::jthread run([&] { live.Run(ctx); });
  // A counted request proves that the fetch has begun; cancelling earlier might stop Run before it
  // reached the engine.
  ASSERT_TRUE(testutil::eventually([&] { return frame_requests > 0; }, 20s));
  ctx.cancel();
  run.join();
  accepting.stop(100ms);
  // The message is built only when the check fails, so front() isn't called on an empty list.
  EXPECT_TRUE(logs.all().empty()) << logs.all().front();
}

}  // namespace
}  // namespace corvane::cameras
