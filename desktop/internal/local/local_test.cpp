/*
 * Checks the engine client over real HTTP, against a simulated engine for normal operations and a
 * scripted loopback server for exact error texts. The last test changes the credentials file
 * between two calls on one client to show that the holder is followed without building a new
 * client.
 */
#include <gtest/gtest.h>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/internal/local/local.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Called afresh for each request, so the 20 seconds limit one call and not the whole test.
Context soon() { return Context::background().with_timeout(20s); }

// The extra "/" exercises the trimming in the constructor, which the Base() check in the first
// test relies on. No holder is passed, so the pair read here stays fixed.
std::unique_ptr<Client> clientOf(testutil::sims::Engine& engine) {
  auto who = config::EngineCredentials(engine.creds_file());
  return std::make_unique<Client>(engine.url() + "/", who.user, who.password);
}

TEST(LocalClient, CameraOperationsAgainstTheEngine) {
  testutil::sims::Engine engine;
  auto c = clientOf(engine);
  EXPECT_EQ(c->Base(), engine.url());

  // An id with a blank and a slash travels as one path segment.
  const std::string id = "front door/1";
  // The engine must give back the unescaped id, while the later calls carry it escaped in their
  // path.
  auto added = c->AddCamera(soon(), Json{{"id", id}, {"label", "Front"}, {"host", "10.0.0.5"}});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ((*added)["id"], id);

  auto changed = c->UpdateCamera(soon(), id, Json{{"label", "Front door"}});
  ASSERT_TRUE(changed) << changed.error().text();
  auto list = c->Cameras(soon());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["label"], "Front door");

  // A whole number of seconds, so this takes the branch that sends an integer.
  auto started = c->StartPlacementCheck(soon(), id, 20);
  ASSERT_TRUE(started) << started.error().text();
  auto result = c->PlacementResult(soon(), id);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->contains("running"));

  // A camera that cannot be reached is still a successful request: the verdict is in the "ok"
  // field, not in the Result.
  auto tested = c->TestCamera(soon(), Json{{"host", "refused.example"}});
  ASSERT_TRUE(tested);
  EXPECT_EQ((*tested)["ok"], false);
  auto found = c->DiscoverCameras(soon());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->contains("cameras"));

  for (auto r : {c->Health(soon()), c->Stats(soon())}) ASSERT_TRUE(r) << r.error().text();
  for (auto r : {c->Events(soon(), 40), c->Identities(soon(), 5), c->Sightings(soon(), 5)}) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->is_array());
  }

  ASSERT_TRUE(c->DeleteCamera(soon(), id));
  // Deleting twice must fail with 404. Only the start of the text is compared, since what follows
  // is the engine's own wording; it also shows the path in its escaped form.
  auto gone = c->DeleteCamera(soon(), id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("engine DELETE /api/cameras/front%20door%2F1: 404 Not Found: ", 0), 0u)
      << gone.error().text();
}

TEST(LocalClient, ErrorTexts) {
  // An engine that answers what the test says.
  net::LoopbackServer fake;
  // The trailing newline is there to prove that Do trims the body before putting it into the error
  // text.
  fake.http().Get("/api/cameras", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("bad credentials\n", "text/plain");
  });
  // Status 200 with no body: the request succeeds but the decoding must fail, which `empty` checks
  // below.
  fake.http().Get("/api/stats", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ASSERT_TRUE(fake.start());
  Client c(fake.url(), "u", "p");

  auto refused = c.Cameras(soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "engine GET /api/cameras: 401 Unauthorized: bad credentials");

  auto empty = c.Stats(soon());
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().text().empty());

  // A port picked as free has no listener, so the connection itself fails and the "not reachable"
  // text is produced instead of a status.
  const int port = testutil::free_port();
  Client nobody("http://127.0.0.1:" + std::to_string(port), "", "");
  auto down = nobody.Health(soon());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind("engine not reachable at http://127.0.0.1:" + std::to_string(port) +
                                          " (is it running?): ",
                                      0),
            0u)
      << down.error().text();
}

TEST(LocalClient, FollowsCredentialsTheEngineWritesAfterStart) {
  // A first run: the settings name no credentials and the engine writes its file only now.
  testutil::sims::Engine engine;
  // The ".later" file does not exist yet and the seeds are blank, so the first request goes out
  // without credentials and ends in 401.
  auto creds = std::make_shared<config::Creds>(engine.creds_file() + ".later", "", "");
  Client c(engine.url(), "", "", creds);
  auto before = c.Cameras(soon());
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().text().find("401"), std::string::npos) << before.error().text();

  // Copies the simulated engine's real credentials to the path the holder watches. The client
  // itself still has a blank user and password, so the next success can only come from the holder.
  testutil::write_text(engine.creds_file() + ".later", testutil::read_text(engine.creds_file()));
  auto after = c.Cameras(soon());
  EXPECT_TRUE(after) << after.error().text();
}

}  // namespace
}  // namespace corvane::local
