// The camera clients against the engine and head-office simulators.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/cameras/syncer.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

const Context bg = Context::background();

std::shared_ptr<EngineClient> engine_client(const sims::Engine& sim) {
  // The simulator writes its credentials file after it has started, so reading it at once could
  // find nothing. The wait is an EXPECT, so on a timeout the test is marked failed but still runs
  // on.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::exists(sim.creds_file()); }));
  auto cred = config::EngineCredentials(sim.creds_file());
  return NewEngineClient(sim.url(), cred.user, cred.password);
}

TEST(EngineSim, CamerasAreAddedChangedProbedAndRemoved) {
  sims::Engine sim({.env = {{"CORVANE_SIM_CHECK_SECONDS", "0.3"}}});
  auto engine = engine_client(sim);
  engine->PlacementPoll = 100ms;

  // One id holds a space and the other a slash, characters that cannot stand as they are inside a
  // URL path segment. Both must come back unchanged from List and work in the calls by id below.
  for (const std::string id : {"front door", "a/b"}) {
    ASSERT_TRUE(engine->Add(bg, Local{.ID = id, .Label = "Door", .Host = "10.0.0.5", .Port = 554, .Password = "pw"}));
  }
  auto list = engine->List(bg);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  auto door = std::find_if(list->begin(), list->end(), [](const Local& l) { return l.ID == "front door"; });
  ASSERT_NE(door, list->end());
  EXPECT_TRUE(door->Connected);
  EXPECT_EQ(door->Password, "");  // the engine does not list passwords

  // The id is passed on its own and the new settings carry none, yet the camera must still be
  // listed as "a/b". The new host is one the simulator reports as not connected, which the 503
  // further down relies on.
  ASSERT_TRUE(engine->Update(bg, "a/b", Local{.Label = "Back", .Host = "unreachable.cam"}));
  list = engine->List(bg);
  ASSERT_TRUE(list);
  auto back = std::find_if(list->begin(), list->end(), [](const Local& l) { return l.ID == "a/b"; });
  ASSERT_NE(back, list->end());
  EXPECT_EQ(back->Label, "Back");
  EXPECT_FALSE(back->Connected);

  auto ok = engine->Test(bg, Local{.ID = "front door", .Host = "10.0.0.5"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->Width, 640);
  EXPECT_FALSE(ok->Snapshot.empty());
  // A camera that refuses is a successful call with OK false and a reason in Error. A failed
  // Result would instead mean that the engine itself could not be asked.
  auto refused = engine->Test(bg, Local{.ID = "x", .Host = "refused.cam"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->Error, "Connection refused");

  auto small = engine->Frame(bg, "front door", 320, 50);
  auto full = engine->Snapshot(bg, "front door");
  ASSERT_TRUE(small) << small.error().text();
  ASSERT_TRUE(full) << full.error().text();
  // FF D8 opens every JPEG file. Sizes are compared, not bytes, so the test does not depend on the
  // exact pictures.
  EXPECT_TRUE(small->starts_with("\xFF\xD8"));
  EXPECT_LT(small->size(), full->size());
  // The camera exists but has been disconnected since the update, so the engine answers 503 and
  // not 404.
  EXPECT_EQ(error_text(engine->Snapshot(bg, "a/b")), "engine 503 Service Unavailable");

  auto walk = engine->Placement(bg, "front door", 1);
  ASSERT_TRUE(walk) << walk.error().text();
  // Placement must come back with the finished walk, not with a first answer that is still
  // running.
  EXPECT_EQ((*walk)["running"], false);
  EXPECT_EQ((*walk)["verdict"], "good");

  ASSERT_TRUE(engine->Remove(bg, "a/b"));
  // Removing a camera twice is an error, not a silent success. Only the start of the text is
  // compared, as the rest is the engine's own wording.
  auto again = engine->Remove(bg, "a/b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("engine 404 Not Found: ")) << again.error().text();
  // A failed List counts as 0 cameras here, so it cannot pass for the expected 1.
  EXPECT_EQ(engine->List(bg).value_or(std::vector<Local>{}).size(), 1u);
}

TEST(EngineSim, RejectionIsRepeatedOnceTheCredentialsFileChanges) {
  sims::Engine sim({.env = {{"CORVANE_SIM_REJECT_AUTH", "1"}}});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(sim.creds_file()); }));
  // Built with empty credentials; what it logs in with later has to come from the Creds object
  // tied to the file.
  auto engine = NewEngineClient(sim.url(), "", "");
  engine->Creds = std::make_shared<config::Creds>(sim.creds_file(), "", "");

  // This call must fail before the file is rewritten. Only then does the next one show that the
  // same client picks up changed credentials without being rebuilt.
  EXPECT_EQ(error_text(engine->List(bg)), "engine 401 Unauthorized: bad credentials");
  testutil::write_text(sim.creds_file(), "username=corvane\npassword=rotated\n");
  auto list = engine->List(bg);
  EXPECT_TRUE(list) << list.error().text();
}

TEST(HeadOfficeSim, CamerasReportsChecksAndSnapshots) {
  sims::HeadOffice ho;
  // The extra slash checks that the base is trimmed against a real router too.
  auto cloud = NewCloudClient(ho.url() + "/", ho.token());
  auto put = ho.call("PUT", "/_sim/sites/demo-shop/cameras",
                     {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}, {"password", "pw"}}}}});
  // Head office assigns this id itself; it is distinct from the engine's id "door", and
  // LiveEngineID below maps the one to the other.
  std::string hc = put["cameras"][0]["id"];

  auto desired = cloud->Desired(bg);
  ASSERT_TRUE(desired) << desired.error().text();
  ASSERT_EQ(desired->size(), 1u);
  EXPECT_EQ((*desired)[0].CameraID, "door");
  EXPECT_EQ((*desired)[0].Password, "pw");
  EXPECT_EQ((*desired)[0].Revision, 1);
  EXPECT_EQ(cloud->LiveEngineID(bg, hc).value_or(""), "door");
  EXPECT_EQ(error_text(cloud->LiveEngineID(bg, "hc-none")), "camera hc-none is not one of this site's");

  auto key = cloud->PutSnapshot(bg, "door", "\xFF\xD8 picture");
  ASSERT_TRUE(key) << key.error().text();
  // No uploader is set, so the picture goes straight to head office and there is no storage key to
  // return.
  EXPECT_EQ(*key, "");
  EXPECT_EQ(ho.call("GET", "/_sim/snapshots")[0]["camera_id"], "door");

  Desired adopt{.CameraID = "yard", .Label = "Yard", .Host = "10.0.0.8", .Enabled = true};
  ASSERT_TRUE(cloud->Report(bg, Report{.States = {{"door", true, ""}}, .Adopt = {adopt}}));
  auto reports = ho.call("GET", "/_sim/reports");
  // Exact equality: the snapshot key was empty, so it must not appear in the state at all.
  EXPECT_EQ(reports.back()["state"][0], (json::Json{{"camera_id", "door"}, {"connected", true}}));
  auto now = cloud->Desired(bg);
  ASSERT_TRUE(now);
  // Head office takes the adopted "yard" into its own list, so the count goes from 1 to 2.
  EXPECT_EQ(now->size(), 2u);

  ho.call("POST", "/_sim/sites/demo-shop/checks", {{"checks", {{{"camera_id", "door"}, {"kind", "placement"}, {"seconds", 20}}}}});
  auto jobs = cloud->Pending(bg);
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(*jobs, (std::vector<Job>{{"door", "placement", 20}}));
  ASSERT_TRUE(cloud->Submit(bg, CheckResult{.CameraID = "door", .OK = true, .Verdict = "good", .Headline = "fine"}));
  EXPECT_EQ(ho.call("GET", "/_sim/results")[0]["verdict"], "good");

  // Makes the simulator fail this one route. The error then holds the status line only, unlike a
  // refused live push, which adds the answer's text.
  ho.call("POST", "/_sim/errors", {{"method", "GET"}, {"path", "/api/agent/checks"}, {"status", 503}});
  EXPECT_EQ(error_text(cloud->Pending(bg)), "head office: 503 Service Unavailable");
}

// One frame record: 4-byte big-endian length, then the picture.
std::string record(const std::string& pic) {
  // The casts keep the low 8 bits of each shift. The 8-byte picture "\xFF\xD8 first" gets the
  // prefix 00 00 00 08; the braces build a string of four characters, so zero bytes are kept.
  uint32_t n = static_cast<uint32_t>(pic.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + pic;
}

TEST(HeadOfficeSim, LiveCamerasAreWantedAndPushed) {
  sims::HeadOffice ho;
  auto cloud = NewCloudClient(ho.url(), ho.token());
  ho.call("PUT", "/_sim/config", {{"live_poll_seconds", 0.2}});
  std::string hc = ho.call("PUT", "/_sim/sites/demo-shop/cameras", {{"cameras", {{{"camera_id", "door"}}}}})["cameras"][0]["id"];

  auto none = cloud->LiveWanted(bg);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  ho.call("PUT", "/_sim/live", {{"cameras", {hc}}});
  auto wanted = cloud->LiveWanted(bg);
  ASSERT_TRUE(wanted) << wanted.error().text();
  EXPECT_EQ(*wanted, std::vector<std::string>{hc});

  // Two records, the second handed over in small pieces, then the end of the stream.
  std::string data = record("\xFF\xD8 first") + record("\xFF\xD8 second frame");
  // Shared by reference with the source, so it stays at the end after the first push. The refused
  // push at the end of this test therefore offers an empty stream.
  size_t at = 0;
  net::BodySource source = [&](std::span<char> buf, const Context&) -> Result<size_t> {
    // The records take 12 and 19 bytes, 31 in all. Given a buffer of 5 bytes or more, that makes
    // six pieces of 5, one of 1 and then 0 for the end. The third piece covers bytes 10 to 14 and
    // so straddles both records, which means the receiver has to go by the length prefix and not
    // by the pieces.
    size_t n = std::min<size_t>({buf.size(), data.size() - at, 5});
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  };
  auto pushed = cloud->PushLive(bg, hc, source);
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(ho.call("GET", "/_sim/frames")["cameras"][hc]["count"], 2);
  EXPECT_EQ(ho.raw("GET", "/_sim/frames/" + hc + "/last").body, "\xFF\xD8 second frame");

  // A stream that fails aborts the upload and is returned as a transport error.
  net::BodySource broken = [](std::span<char>, const Context&) -> Result<size_t> { return fail(ErrCanceled); };
  auto aborted = cloud->PushLive(bg, hc, broken);
  ASSERT_FALSE(aborted);
  // The source's own error must survive the trip through the HTTP client, so that a caller can
  // tell a cancelled push from a network failure.
  EXPECT_TRUE(is(aborted.error(), ErrCanceled)) << aborted.error().text();

  // With no camera wanted any more, head office answers a push with 409. The array is spelled out
  // because a bare {} would become null.
  ho.call("PUT", "/_sim/live", {{"cameras", json::Json::array()}});
  auto refused = cloud->PushLive(bg, hc, source);
  // rfind with position 0 tests for a prefix; the text after it is head office's own and is not
  // pinned.
  EXPECT_EQ(error_text(refused).rfind("head office: 409 Conflict: ", 0), 0u) << error_text(refused);
}

TEST(BothSims, TheEngineFollowsHeadOfficeAndItsOwnCamerasAreAdopted) {
  sims::HeadOffice ho;
  sims::Engine sim;
  auto engine = engine_client(sim);
  auto cloud = NewCloudClient(ho.url(), ho.token());
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        // Drops the 20 characters before the message and the one after it. For the 34-character
        // message expected below the full line has 55 characters, and substr(20, 34) gives the
        // message alone. A change to the logger's prefix width breaks this.
        lines.emplace_back(line.substr(20, line.size() - 21));
      },
      Logger::Zone::utc);
  // The syncer gets the logger by pointer, so the logger is declared first and is destroyed after
  // it.
  auto syncer = New(engine, cloud, &log);

  // Each side starts with a camera the other does not know: "cam-9" only on the engine and "door"
  // only at head office. Both must be in place before Once runs, as a single pass has to settle
  // the two.
  ASSERT_TRUE(engine->Add(bg, Local{.ID = "cam-9", .Host = "10.0.0.9"}));
  ho.call("PUT", "/_sim/sites/demo-shop/cameras",
          {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}, {"password", "pw"}}}}});
  syncer->Once(bg);

  auto list = engine->List(bg);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& l : *list) ids.push_back(l.ID);
  // Sorted because the engine's listing order is not part of what is tested.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"cam-9", "door"}));
  // The whole list is compared, so adopting "cam-9" must not write a line of its own.
  EXPECT_EQ(lines, std::vector<std::string>{"camera door added from head office"});

  auto report = ho.call("GET", "/_sim/reports").back();
  ASSERT_EQ(report["adopt"].size(), 1u);
  EXPECT_EQ(report["adopt"][0]["camera_id"], "cam-9");
  // The camera was added without a label, so its id is reported in that place.
  EXPECT_EQ(report["adopt"][0]["label"], "cam-9");
  // A set, so the test asks whether each camera has a picture and not how many were sent or in
  // what order.
  std::set<std::string> snapped;
  for (const auto& s : ho.call("GET", "/_sim/snapshots")) snapped.insert(s["camera_id"].get<std::string>());
  EXPECT_TRUE(snapped.contains("door"));
  EXPECT_TRUE(snapped.contains("cam-9"));

  // Head office drops the door: it leaves the engine and the next report.
  ho.call("PUT", "/_sim/sites/demo-shop/cameras", {{"cameras", {{{"camera_id", "cam-9"}, {"host", "10.0.0.9"}}}}});
  syncer->Once(bg);
  list = engine->List(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "cam-9");
  report = ho.call("GET", "/_sim/reports").back();
  ASSERT_EQ(report["state"].size(), 1u);
  EXPECT_EQ(report["state"][0]["camera_id"], "cam-9");
  // Head office now lists "cam-9" itself, so nothing is left to adopt and the key is gone, not an
  // empty list.
  EXPECT_FALSE(report.contains("adopt"));
}

}  // namespace
}  // namespace corvane::cameras
