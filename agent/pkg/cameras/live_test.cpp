// Live frames from the engine simulator to the head-office simulator.

#include <gtest/gtest.h>

#include <thread>

#include "agent/pkg/cameras/live.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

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

TEST(Live, WantedCamerasStreamToHeadOfficeAndStopWithTheProgram) {
  sims::HeadOffice ho;
  sims::Engine sim({.env = {{"CORVANE_SIM_FRAME_SECONDS", "0.1"}}});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(sim.creds_file()); }));
  auto cred = config::EngineCredentials(sim.creds_file());
  auto engine = NewEngineClient(sim.url(), cred.user, cred.password);
  ASSERT_TRUE(engine->Add(Context::background(), Local{.ID = "door", .Label = "Door", .Host = "10.0.0.5"}));
  auto cams = ho.call("PUT", "/_sim/sites/demo-shop/cameras",
                      {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  std::string hq_id = cams["cameras"][0]["id"];

  testutil::LogLines logs;
  auto live = NewLive(engine, NewCloudClient(ho.url(), ho.token()), &logs.log);
  live->FPS = 25;
  live->RetryWait = 100ms;
  Context ctx = Context::background().with_cancel();
  std::jthread run([&] { live->Run(ctx); });

  ho.call("PUT", "/_sim/live", {{"cameras", {hq_id}}});
  auto frames = [&] {
    auto f = ho.call("GET", "/_sim/frames");
    return f["cameras"].contains(hq_id) ? f["cameras"][hq_id]["count"].get<int>() : 0;
  };
  EXPECT_TRUE(testutil::eventually([&] { return frames() >= 3; }, 20s)) << ho.call("GET", "/_sim/frames").dump();

  // Stopping ends the push at once; a program that stops logs nothing about it.
  auto stop_at = std::chrono::steady_clock::now();
  ctx.cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
  EXPECT_TRUE(logs.matching("ended").empty()) << logs.all().size();
}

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
  std::this_thread::sleep_for(800ms);  // about 20 ticks of the same picture
  EXPECT_EQ(frames(), 1);
  ctx.cancel();
}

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
  EXPECT_TRUE(lines[0].starts_with("live no-such-camera: ")) << lines[0];
}

}  // namespace
}  // namespace corvane::cameras
