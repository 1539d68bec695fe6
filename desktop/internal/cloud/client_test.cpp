// The head-office client against the head-office simulator, over HTTP and over HTTPS with a
// CA the test makes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/url.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "desktop/internal/cloud/client.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;

// Both values carry the JPEG start bytes ff d8 ff e0 and the end bytes ff d9 around plain filler,
// so they pass for pictures by their markers alone. Filler and length differ, so a mixed-up
// picture shows as a different data URI.
const std::string kJpegA = "\xff\xd8\xff\xe0" + std::string(200, 'A') + "\xff\xd9";
const std::string kJpegB = "\xff\xd8\xff\xe0" + std::string(300, 'B') + "\xff\xd9";

std::string data_uri(const std::string& jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

// The simulator with its inspection routes, spoken to with the same trust as the client.
class Sim {
 public:
  // With tls the certificate files must be on disk before the simulator is started with them, and
  // ca_file must be set before http_ is built from it. The client under test later takes the same
  // options_, so it trusts the same CA. The certificate names both localhost and 127.0.0.1.
  explicit Sim(bool tls) {
    std::vector<std::string> flags;
    if (tls) {
      auto ca = testutil::make_ca(dir_.path(), "ca");
      auto cert = testutil::make_server_cert(dir_.path(), ca, {"localhost"}, {"127.0.0.1"});
      flags = {"--tls-cert", cert.cert, "--tls-key", cert.key};
      options_.ca_file = ca.cert;
    }
    ho_ = std::make_unique<testutil::sims::HeadOffice>(flags);
    http_ = net::HttpClient(net::ClientOptions{.timeout = 10s, .ca_file = options_.ca_file});
  }
  const std::string& url() const { return ho_->url(); }
  const net::ClientOptions& options() const { return options_; }

  // Throws when no answer came at all. An answer with an error status is returned as it is, and
  // judging it is left to the caller.
  net::Response raw(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& bearer = "", const std::string& type = "application/json") {
    net::Request req{.method = method, .url = url() + path, .bearer = bearer, .body = body};
    if (!body.empty()) req.headers = {{"Content-Type", type}};
    auto r = http_.send(Context::background(), req, 16 << 20);
    if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().text());
    return *r;
  }
  // A null body is sent as no body, and so without a Content-Type. A status of 400 or more throws,
  // which ends the test as failed, and an empty answer becomes a null value instead of a parse
  // error.
  json::Json call(const std::string& method, const std::string& path, const json::Json& body = nullptr) {
    auto r = raw(method, path, body.is_null() ? "" : body.dump());
    if (r.status >= 400) throw std::runtime_error(method + " " + path + ": " + r.status_line + " " + r.body);
    return r.body.empty() ? json::Json() : json::Json::parse(r.body);
  }
  // Counts exact path matches in the simulator's request log. The log is not cleared here, so
  // tests compare running totals and not the requests since the last look.
  int requests_to(const std::string& path) {
    int n = 0;
    for (const auto& r : call("GET", "/_sim/requests")) n += r.value("path", "") == path;
    return n;
  }
  // Enrols on the first call and keeps the token, so further snapshots from the same Sim do not
  // enrol again.
  std::string agent_token() {
    if (agent_token_.empty()) {
      agent_token_ = call("POST", "/api/agent/enrol", {{"site_token", "DEMO-SHOP-1"}}).at("agent_token");
    }
    return agent_token_;
  }
  // Plays the shop's agent: the upload carries the agent token, not the manager's session. It goes
  // through raw because the body is picture bytes and not JSON.
  void put_snapshot(const std::string& camera_id, const std::string& jpeg) {
    auto r = raw("PUT", "/api/agent/cameras/" + net::escape_path_segment(camera_id) + "/snapshot", jpeg,
                 agent_token(), "image/jpeg");
    if (r.status >= 300) throw std::runtime_error("snapshot: " + r.status_line);
  }

 private:
  // Declared first so that it is destroyed last: the directory with the certificate files outlives
  // the simulator that was started with them.
  testutil::TempDir dir_;
  net::ClientOptions options_;
  std::unique_ptr<testutil::sims::HeadOffice> ho_;
  net::HttpClient http_;
  std::string agent_token_;
};

// Everything the refresh listener was told, as the desktop would store it.
struct Told {
  std::mutex mu;
  std::vector<Session> sessions;
  void operator()(const Session& s) {
    std::lock_guard lock(mu);
    sessions.push_back(s);
  }
  // Returns a copy taken under the lock, so a test can look at the list while the listener may
  // still add to it.
  std::vector<Session> all() {
    std::lock_guard lock(mu);
    return sessions;
  }
};

class CloudSim : public ::testing::TestWithParam<bool> {
 protected:
  // The order of the members matters: sim has to be running before client can be given its
  // address. The listener is set in the body, when told exists too, and it captures this because
  // Told holds a mutex and can't be copied.
  CloudSim() : sim(GetParam()), client(sim.url(), sim.options()) {
    client.OnRefresh([this](const Session& s) { told(s); });
  }
  // One limit of 60 seconds for the calls of a test together, so a call that hangs fails the test
  // instead of blocking the run.
  Context ctx = Context::background().with_timeout(60s);
  Sim sim;
  Client client;
  Told told;
};

// The parameter is the tls flag of Sim, so each test runs twice, with names ending in /HTTP and
// /HTTPS.
INSTANTIATE_TEST_SUITE_P(Transport, CloudSim, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

TEST_P(CloudSim, SignInMeRefreshAndSignOut) {
  // A refused sign-in has to keep three things apart: the text for the user, the status and the
  // code. It must not leave a session behind.
  auto wrong = client.Login(ctx, "manager@example.com", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "That email address and password do not match.");
  auto api = AsAPIError(wrong.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "invalid_credentials");
  EXPECT_FALSE(client.LoggedIn());

  auto s = client.Login(ctx, "manager@example.com", "corvane");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(client.LoggedIn());
  EXPECT_EQ(client.User().Email, "manager@example.com");
  EXPECT_TRUE(told.all().empty()) << "storing a sign-in is the caller's task";

  // After a restart only the e-mail address is known until head office says more.
  client.SetSession({s->Token, s->RefreshToken, User{.Email = "manager@example.com"}});
  // Me does more than return the user: it also fills in the one the client holds, which is why
  // ClientID is read from client.User() below.
  auto me = client.Me(ctx);
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->Role, "manager");
  EXPECT_EQ(client.User().ClientID, "demo");

  // An expired access token is exchanged once, without the caller noticing.
  sim.call("POST", "/_sim/tokens/expire");
  auto sites = client.Sites(ctx);
  ASSERT_TRUE(sites) << sites.error().text();
  // The path is 401, refresh, retry. A count of 1 shows that the retry did not set off a second
  // exchange.
  EXPECT_EQ(sim.requests_to("/api/auth/refresh"), 1);
  auto stored = told.all();
  ASSERT_EQ(stored.size(), 1u);
  // The listener must get the very session the client now holds. If the two differed, the desktop
  // would store tokens that are no longer the current ones.
  EXPECT_EQ(stored[0], client.Session());
  EXPECT_NE(stored[0].Token, s->Token);

  // The refresh token was used up: offering it again ends the session.
  client.SetSession(*s);
  sim.call("POST", "/_sim/tokens/expire");
  // The pair put back here has an expired access token and a spent refresh token, so the 401 leads
  // to a refresh that is refused. The client then clears its session and reports an empty one, the
  // second entry in told.
  auto again = client.Sites(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrSessionExpired));
  EXPECT_FALSE(client.LoggedIn());
  stored = told.all();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], Session{}) << "the sign-out must reach the settings file";

  // Sign-out ends the session at head office too.
  auto fresh = client.Login(ctx, "manager@example.com", "corvane");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(client.Logout(ctx));
  EXPECT_FALSE(client.LoggedIn());
  EXPECT_EQ(client.Session(), Session{});
  // Logout has already cleared the client, so the old tokens are put back by hand. The failing Me
  // then shows that head office itself rejects them.
  client.SetSession(*fresh);
  auto gone = client.Me(ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrSessionExpired));
}

TEST_P(CloudSim, EveryOperation) {
  // The counts below rest on the seeded data: 8 customers here, and 7 after the last case has
  // removed one.
  sim.call("POST", "/_sim/reset", {{"seed", true}});
  ASSERT_TRUE(client.Login(ctx, "manager@example.com", "corvane"));
  auto customers = client.Customers(ctx, "", 100);
  ASSERT_TRUE(customers) << customers.error().text();
  ASSERT_EQ(customers->size(), 8u);
  // The loop overwrites these, so each ends up as the last customer of its kind. Both kinds must
  // occur, or the picture cases below would have nothing to ask for.
  std::string with_photo, without_photo;
  for (const auto& c : *customers) {
    auto p = client.VisitorImage(ctx, c.ID);
    ASSERT_TRUE(p) << p.error().text();
    (p->Available ? with_photo : without_photo) = c.ID;
  }
  ASSERT_FALSE(with_photo.empty());
  ASSERT_FALSE(without_photo.empty());

  struct Case {
    std::string name;
    std::function<::testing::AssertionResult()> check;
  };
  // The second argument is built before the call, also when the condition holds, so error_text is
  // given successful results as well.
  auto ok = [](bool cond, const std::string& why) {
    return cond ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << why;
  };
  // The cases share one simulator and run in this order. ForgetVisitor comes last because it
  // removes without_photo, which the profile cases still need.
  std::vector<Case> cases = {
      {"Sites",
       [&] {
         auto r = client.Sites(ctx);
         return ok(r && r->size() == 1 && (*r)[0].Slug == "demo-shop", error_text(r));
       }},
      {"Customers with a query",
       [&] {
         auto r = client.Customers(ctx, "priya", 100);
         return ok(r && r->size() == 1 && (*r)[0].FullName == "Priya Shah", error_text(r));
       }},
      {"VisitorHistory",
       [&] {
         auto r = client.VisitorHistory(ctx, with_photo, 100);
         return ok(r && !r->empty() && (*r)[0].Site == "Demo Shop", error_text(r));
       }},
      {"VisitorImage as a data URI",
       [&] {
         auto r = client.VisitorImage(ctx, with_photo);
         // The bytes ff d8 ff are /9j/ in base64, so this prefix shows that a real JPEG start was
         // fetched and put inline. Auth is false because the URL no longer needs a token.
         return ok(r && r->Available && !r->Auth && r->URL.starts_with("data:image/jpeg;base64,/9j/"),
                   r ? r->URL.substr(0, 40) : error_text(r));
       }},
      {"VisitorImage without a photo",
       [&] {
         auto r = client.VisitorImage(ctx, without_photo);
         return ok(r && !r->Available && r->Reason == kNoPhotoReason && r->URL.empty(), error_text(r));
       }},
      {"SaveProfile",
       [&] {
         Profile p{.VisitorID = without_photo, .FullName = "Ann Lee", .Phone = "01632 960001", .Consent = true};
         auto r = client.SaveProfile(ctx, p);
         // Looks at the simulator's own store, so the check does not depend on the client's
         // reading code.
         auto saved = sim.call("GET", "/_sim/profiles");
         bool found = false;
         for (const auto& x : saved) found |= x.value("full_name", "") == "Ann Lee" && x.value("consent", false);
         return ok(r && found, error_text(r) + saved.dump());
       }},
      {"VisitorProfile reads back what was saved",
       [&] {
         // Fills more fields than the case before and compares the whole Profile, so a field lost
         // on the way out or back fails the test.
         Profile p{.VisitorID = without_photo, .FullName = "Ann Lee", .Gender = "Female",
                   .DateOfBirth = "1990-04-01", .Notes = "size M", .Consent = true};
         if (auto r = client.SaveProfile(ctx, p); !r) return ok(false, error_text(r));
         auto r = client.VisitorProfile(ctx, without_photo);
         return ok(r && *r == p, r ? json::dump(json::Ordered(*r)) : error_text(r));
       }},
      {"VisitorProfile of nobody is head office's 404",
       [&] {
         auto r = client.VisitorProfile(ctx, "vis-999");
         // AsAPIError may be asked only when there is an error, so a success is turned into an
         // empty optional first.
         auto api = r ? std::nullopt : AsAPIError(r.error());
         return ok(!r && api && api->Status == 404, error_text(r));
       }},
      {"RecordPurchase",
       [&] {
         auto r = client.RecordPurchase(ctx, with_photo, 19.99, {"scarf"}, "gift");
         auto all = sim.call("GET", "/_sim/purchases");
         // The new purchase is expected at the end of the list. Its source is "manual" although
         // the call passes no source: the client adds it.
         const auto& last = all.back();
         return ok(r && last.value("source", "") == "manual" && last.value("amount", 0.0) == 19.99 &&
                       last["items"] == json::Json::array({"scarf"}) && last.value("notes", "") == "gift",
                   error_text(r) + last.dump());
       }},
      {"Footfall",
       [&] {
         auto r = client.Footfall(ctx, "2000-01-01", "2000-01-03", "day");
         // Both end dates count, so 1 to 3 January by day gives 3 points. Days without visits are
         // still listed, with a total of 0.
         return ok(r && r->Points.size() == 3 && r->Bucket == "day" && r->Visits == 0, error_text(r));
       }},
      {"Sales",
       [&] {
         auto r = client.Sales(ctx, "", "");
         return ok(r && r->Currency == "GBP" && r->Revenue > 0, error_text(r));
       }},
      {"Ask",
       [&] {
         auto r = client.Ask(ctx, {{"user", "Is the shop working?"}});
         return ok(r && !r->Text.empty() && !r->Used.empty(), error_text(r));
       }},
      {"Arrivals",
       [&] {
         auto r = client.Arrivals(ctx, 5);
         return ok(r && r->size() == 5 && !(*r)[0].VisitID.empty(), error_text(r));
       }},
      {"Bootstrap with the model list",
       [&] {
         sim.call("PUT", "/_sim/models",
                  {{"models", {{{"name", "face"}, {"url", "https://m.example/f"}, {"sha256", "ab"}, {"bytes", 7}}}}});
         // Bootstrap fills b through the reference, and the returned result says only whether that
         // worked.
         ho::Bootstrap b;
         auto r = client.Bootstrap(ctx, "DEMO-SHOP-1", b);
         return ok(r && b.SiteSlug == "demo-shop" && b.ClientSlug == "demo" && !b.AgentToken.empty() &&
                       b.Models == std::vector<ho::Model>{{"face", "https://m.example/f", "ab", 7}},
                   error_text(r));
       }},
      {"Bootstrap refused",
       [&] {
         ho::Bootstrap b;
         auto r = client.Bootstrap(ctx, "NO-SUCH-CODE", b);
         return ok(!r && r.error().text().starts_with("That installation code is not valid."), error_text(r));
       }},
      {"ForgetVisitor",
       [&] {
         auto r = client.ForgetVisitor(ctx, without_photo);
         auto left = client.Customers(ctx, "", 100);
         return ok(r && left && left->size() == 7, error_text(r) + error_text(left));
       }},
  };
  // EXPECT and not ASSERT, so one failing case is named and the rest still run.
  for (const auto& c : cases) EXPECT_TRUE(c.check()) << c.name;
}

TEST_P(CloudSim, CameraPicturesAreCachedBySnapshotTime) {
  // Three cameras but only two pictures: "back" stays without one, to cover a camera that has
  // nothing to download.
  sim.call("PUT", "/_sim/sites/demo-shop/cameras",
           {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}},
                         {{"camera_id", "till"}, {"label", "Till"}, {"host", "10.0.0.6"}},
                         {{"camera_id", "back"}, {"label", "Back"}, {"host", "10.0.0.7"}}}}});
  sim.put_snapshot("door", kJpegA);
  sim.put_snapshot("till", kJpegB);
  ASSERT_TRUE(client.Login(ctx, "manager@example.com", "corvane"));

  auto first = client.RemoteCameras(ctx);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 3u);
  // Keyed by CameraID, the name given above. The download paths below use ID, which comes from the
  // listing.
  std::map<std::string, Photo> shots;
  for (const auto& c : *first) shots[c.CameraID] = c.Snapshot;
  EXPECT_EQ(shots["door"].URL, data_uri(kJpegA));
  EXPECT_FALSE(shots["door"].Auth);
  EXPECT_TRUE(shots["door"].Available);
  EXPECT_EQ(shots["till"].URL, data_uri(kJpegB));
  EXPECT_FALSE(shots["back"].Available) << "a camera without a picture is handed on as it came";
  int fetched = 0;
  for (const auto& c : *first) fetched += sim.requests_to("/api/cameras/" + c.ID + "/snapshot.jpg");
  // One download each for door and till and none for back: 1 + 1 + 0 = 2.
  EXPECT_EQ(fetched, 2);

  // Unchanged snapshot times: nothing is downloaded again.
  auto second = client.RemoteCameras(ctx);
  ASSERT_TRUE(second);
  int again = 0;
  for (const auto& c : *second) again += sim.requests_to("/api/cameras/" + c.ID + "/snapshot.jpg");
  // The count is a running total, so still 2 means that the second listing downloaded nothing.
  EXPECT_EQ(again, 2);
  for (const auto& c : *second) EXPECT_EQ(c.Snapshot, shots[c.CameraID]) << c.CameraID;

  // A new picture has a new time and is fetched.
  sim.put_snapshot("door", kJpegB);
  auto third = client.RemoteCameras(ctx);
  ASSERT_TRUE(third);
  for (const auto& c : *third) {
    if (c.CameraID == "door") {
      EXPECT_EQ(c.Snapshot.URL, data_uri(kJpegB));
    }
  }
  // Door and till make 2. The new door picture took the place of the old one; had it been added
  // beside it, this would be 3.
  EXPECT_EQ(client.ShotCacheSize().first, 2u);
}

}  // namespace
}  // namespace corvane::cloud
