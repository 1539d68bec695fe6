// Camera checks queued at the head-office simulator and run against the engine simulator.

#include <gtest/gtest.h>

#include "agent/pkg/bridge/upload.hpp"
#include "agent/pkg/cameras/checks.hpp"
#include "agent/pkg/cameras/syncer.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

const Context bg = Context::background();

// Wires the real clients and syncer between the two simulators. A test queues work through
// ho.call, runs one pass with syncer->Once and reads what came back from results().
class ChecksE2E : public ::testing::Test {
 protected:
  ChecksE2E() {
    // The engine simulator writes its credentials file after starting, so the file has to exist
    // before the next line reads it.
    EXPECT_TRUE(testutil::eventually([&] { return testutil::exists(engine_sim.creds_file()); }));
    auto cred = config::EngineCredentials(engine_sim.creds_file());
    engine = NewEngineClient(engine_sim.url(), cred.user, cred.password);
    // A short poll interval keeps the walk-past tests from waiting long after the engine has
    // finished.
    engine->PlacementPoll = 100ms;
    cloud = NewCloudClient(ho.url(), ho.token());
    // Pictures go to head office's storage, as the agent's run command arranges.
    auto uploader = std::make_shared<bridge::SpacesUploader>(ho.url(), ho.token());
    // The callback holds its own shared_ptr, so the uploader lives as long as the cloud client
    // that calls it.
    cloud->Upload = [uploader](const Context& c, std::string_view jpeg) { return uploader->UploadBytes(c, jpeg); };
    syncer = New(engine, cloud, &lines.log);
  }

  json::Json results() { return ho.call("GET", "/_sim/results"); }

  // Declaration order matters: the simulators exist before the constructor body asks for their
  // URLs, and syncer is destroyed before the log it writes to.
  sims::HeadOffice ho;
  sims::Engine engine_sim{{.env = {{"CORVANE_SIM_CHECK_SECONDS", "0.3"}}}};
  std::shared_ptr<EngineClient> engine;
  std::shared_ptr<CloudClient> cloud;
  testutil::LogLines lines;
  std::unique_ptr<Syncer> syncer;
};

TEST_F(ChecksE2E, AConnectionCheckOfAnAppliedCameraComesBackWithAPicture) {
  // "refused.cam" is a host for which the engine simulator reports a refused connection.
  ho.call("PUT", "/_sim/sites/demo-shop/cameras",
          {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}, {"password", "pw"}},
                        {{"camera_id", "back"}, {"label", "Back"}, {"host", "refused.cam"}}}}});
  syncer->Once(bg);  // applies both cameras
  ASSERT_EQ(results().size(), 0u);

  // "porch" was never set up, so its job ends at the camera lookup. The results come back in the
  // order of the jobs, which the indexes below rely on.
  ho.call("POST", "/_sim/sites/demo-shop/checks",
          {{"checks", {{{"camera_id", "door"}, {"kind", "connection"}},
                       {{"camera_id", "back"}, {"kind", "connection"}},
                       {{"camera_id", "porch"}, {"kind", "connection"}}}}});
  syncer->Once(bg);

  auto got = results();
  ASSERT_EQ(got.size(), 3u) << got.dump();
  const auto& door = got[0];
  EXPECT_EQ(door["camera_id"], "door");
  EXPECT_EQ(door["ok"], true);
  EXPECT_EQ(door["verdict"], "reachable");
  EXPECT_EQ(door["headline"], "connected — 640×360");
  EXPECT_EQ(door["detail"], (json::Json{{"width", 640}, {"height", 360}}));
  ASSERT_TRUE(door.contains("image_key")) << door.dump();
  auto stored = ho.raw("GET", "/_sim/uploads/" + door["image_key"].get<std::string>());
  EXPECT_EQ(stored.status, 200);
  // FF D8 is the marker that opens a JPEG file.
  EXPECT_TRUE(stored.body.starts_with("\xFF\xD8")) << "not a JPEG";

  const auto& back = got[1];
  EXPECT_EQ(back["verdict"], "unreachable");
  EXPECT_EQ(back["headline"], "Connection refused");
  // Advice depends only on the matching phrase, so "refused" stands in for the full error text.
  EXPECT_EQ(back["advice"], adviceFor("refused"));

  EXPECT_EQ(got[2]["headline"], "this PC has not set up that camera yet");
  // The message is evaluated only if the assertion fails, and then at least one line exists, so
  // front() is valid.
  EXPECT_TRUE(lines.matching("check").empty()) << lines.all().front();

  // Each job is answered once.
  syncer->Once(bg);
  EXPECT_EQ(results().size(), 3u);
}

TEST_F(ChecksE2E, WalkPastChecksCarryTheEnginesVerdict) {
  // The simulator judges "till", labelled "poor light", as poor and "door" as good.
  ho.call("PUT", "/_sim/sites/demo-shop/cameras",
          {{"cameras", {{{"camera_id", "door"}, {"host", "10.0.0.5"}},
                        {{"camera_id", "till"}, {"label", "poor light"}, {"host", "10.0.0.6"}}}}});
  syncer->Once(bg);
  // Zero seconds falls back to the default of 25, while 5 lies within the limits and passes
  // through unchanged.
  ho.call("POST", "/_sim/sites/demo-shop/checks",
          {{"checks", {{{"camera_id", "door"}, {"kind", "placement"}, {"seconds", 0}},
                       {{"camera_id", "till"}, {"kind", "placement"}, {"seconds", 5}}}}});
  syncer->Once(bg);

  auto got = results();
  ASSERT_EQ(got.size(), 2u) << got.dump();
  const auto& door = got[0];
  EXPECT_EQ(door["ok"], true);
  EXPECT_EQ(door["verdict"], "good");
  EXPECT_EQ(door["detail"]["running"], false);
  EXPECT_FALSE(door["headline"].get<std::string>().empty());
  EXPECT_FALSE(door["advice"].empty());

  const auto& till = got[1];
  EXPECT_EQ(till["ok"], false);
  EXPECT_EQ(till["verdict"], "poor");
  EXPECT_EQ(till["detail"]["verdict"], "poor");
  EXPECT_EQ(till["detail"]["seconds"], 5);  // the length asked for reaches the engine
}

TEST(ChecksE2EEngineDown, TheResultSaysTheEngineIsNotResponding) {
  sims::HeadOffice ho;
  auto cloud = NewCloudClient(ho.url(), ho.token());
  // Nothing should answer on this port, so listing the cameras fails before any password or probe
  // is needed. That is why blank credentials and an empty desired list are enough here.
  auto engine = NewEngineClient("http://127.0.0.1:" + std::to_string(testutil::free_port()), "", "");
  ho.call("POST", "/_sim/sites/demo-shop/checks", {{"camera_id", "door"}, {"kind", "connection"}});
  // Each client serves two of the checker's interfaces. The checker only borrows the raw pointers,
  // and both owners outlive the call.
  Checker{.Engine = engine.get(), .Prober = engine.get(), .Cloud = cloud.get(), .Checks = cloud.get()}.runChecks(
      bg, {});
  auto got = ho.call("GET", "/_sim/results");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["headline"], "the recognition software on this PC is not responding");
}

}  // namespace
}  // namespace corvane::cameras
