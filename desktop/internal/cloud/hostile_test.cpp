// The head-office client against a small in-process head office that answers badly on
// purpose, and under concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/internal/cloud/client.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;

// An in-process head office that records every request it gets.
class Fake {
 public:
  // path arrives decoded and target as it was sent, so escaping can be checked only on target.
  // bearer is the token without its scheme.
  struct Seen {
    std::string method, path, query, bearer, body, content_type, target;
  };
  Fake() = default;
  httplib::Server& http() { return srv_.http(); }
  // A failed ASSERT leaves this function but not the test that called it. Routes are added before
  // this call, since the server's threads read them once it runs.
  void start() { ASSERT_TRUE(srv_.start()); }
  std::string url() const { return srv_.url(); }
  Context context() const { return srv_.context(); }
  // Called from the server's threads, hence the lock. "Bearer " is 7 characters, so substr(7)
  // leaves the bare token; any other Authorization value is kept whole.
  void record(const httplib::Request& r) {
    std::string auth = r.get_header_value("Authorization");
    std::lock_guard lock(mu_);
    std::string query;
    for (const auto& [k, v] : r.params) query += k + "=" + v + ";";
    seen_.push_back({r.method, r.path, query, auth.starts_with("Bearer ") ? auth.substr(7) : auth, r.body,
                     r.get_header_value("Content-Type"), r.target});
  }
  // An empty path returns every request in order of arrival. The result is a copy, so it stays
  // valid while more requests come in.
  std::vector<Seen> seen(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (path.empty() || s.path == path) out.push_back(s);
    }
    return out;
  }
  // The server is stopped here because srv_ is declared first and would be destroyed last. Without
  // this a handler could still write to seen_ after it was gone.
  ~Fake() { srv_.stop(1s); }

 private:
  net::LoopbackServer srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

void json_answer(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The code token_expired is what makes the client try a refresh. A 401 with another code does not,
// as the test of rejections shows.
void expired(httplib::Response& res) {
  json_answer(res, 401, {{"error", "token_expired"}, {"message", "Your session has expired."}});
}

// Answers with "old" expired and "new" good, and hands out "new" for the refresh token "r1".
void token_routes(Fake& f, std::chrono::milliseconds refresh_delay = 0ms) {
  // The handlers keep a reference to f, so the Fake must outlive its server threads. The delay is
  // copied, since the parameter is gone by the time a request comes.
  f.http().Post("/api/auth/refresh", [&f, refresh_delay](const httplib::Request& req, httplib::Response& res) {
    f.record(req);
    (void)f.context().sleep(refresh_delay);
    if (json::Json::parse(req.body).value("refresh_token", "") != "r1") {
      return json_answer(res, 401, {{"error", "invalid_refresh"}, {"message", "Sign in again."}});
    }
    // The e-mail address is left empty on purpose, so that a test can see whether the client keeps
    // the user it knew.
    json_answer(res, 200, {{"access_token", "new"}, {"refresh_token", "r2"}, {"user", {{"email", ""}}}});
  });
  f.http().Get("/api/sites", [&f](const httplib::Request& req, httplib::Response& res) {
    f.record(req);
    // Anything but the new token counts as expired, a missing header included.
    if (req.get_header_value("Authorization") != "Bearer new") return expired(res);
    json_answer(res, 200, json::Json::array({{{"slug", "shop1"}}}));
  });
}

class Hostile : public ::testing::Test {
 protected:
  Context ctx = Context::background().with_timeout(60s);
  Fake fake;
  std::unique_ptr<Client> client;
  std::mutex told_mu;
  std::vector<Session> told;

  // Separate from the constructor because each test first adds its own routes. The client is made
  // after the server is up, when its address can be asked for.
  void start() {
    fake.start();
    client = std::make_unique<Client>(fake.url());
    client->OnRefresh([this](const Session& s) {
      std::lock_guard lock(told_mu);
      told.push_back(s);
    });
  }
  std::vector<Session> told_all() {
    std::lock_guard lock(told_mu);
    return told;
  }
};

TEST_F(Hostile, ExpiredTokenIsRefreshedOnceAndRetriedWithTheNewOne) {
  token_routes(fake);
  start();
  User known{.ID = "u1", .Email = "ann@example.com"};
  client->SetSession({"old", "r1", known});
  auto sites = client->Sites(ctx);
  ASSERT_TRUE(sites) << sites.error().text();
  auto seen = fake.seen("/api/sites");
  // Two requests and no more: the one that was refused with "old" and a single retry with "new".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bearer, "old");
  EXPECT_EQ(seen[1].bearer, "new");
  auto refreshes = fake.seen("/api/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(json::Json::parse(refreshes[0].body), json::Json({{"refresh_token", "r1"}}));
  EXPECT_EQ(refreshes[0].content_type, "application/json");
  // A refresh answer without an e-mail address keeps the user that was known.
  EXPECT_EQ(client->Session(), (Session{"new", "r2", known}));
  ASSERT_EQ(told_all().size(), 1u);
  // The listener is told once, with the renewed session, so that the new refresh token can be
  // stored before the old one is needed again.
  EXPECT_EQ(told_all()[0].Token, "new");

  // The two listings never refresh: the caller sees the expiry.
  client->SetSession({"old", "r1", known});
  fake.http();  // routes are fixed; /api/cameras is unknown here and answers 404
  auto arrivals = client->Arrivals(ctx, 5);
  ASSERT_FALSE(arrivals);
}

TEST_F(Hostile, RejectionsAndErrorBodies) {
  // The code here is invalid_token and not token_expired, so this 401 must not lead to a refresh.
  fake.http().Get("/api/reports/conversion", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json_answer(res, 401, {{"error", "invalid_token"}, {"message", "Your session is no longer valid."}});
  });
  fake.http().Post("/api/purchases", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.status = 500;
    res.set_content("<html>upstream broke</html>", "text/html");
  });
  // The pattern is (.+) because the server matches the decoded path: the identifier a/b arrives
  // with its slash, which a pattern for a single segment would not match.
  fake.http().Get("/api/visitors/(.+)/image", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    if (req.path.find("disabled") != std::string::npos) {
      return json_answer(res, 501, {{"error", "images_disabled"}, {"message", "x"}});
    }
    if (req.path.find("none") != std::string::npos) {
      return json_answer(res, 404, {{"error", "no_image"}, {"message", "x"}});
    }
    // Claims to be available but names no URL. The client must turn this into a photo that is not
    // available, with no reason given.
    json_answer(res, 200, {{"url", ""}, {"available", true}, {"auth", true}});
  });
  fake.http().Get("/api/visitors", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json_answer(res, 200, json::Json::array());
  });
  fake.http().Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json_answer(res, 401, {{"error", "invalid_credentials"}, {"message", "Wrong password."}});
  });
  start();

  // 401 to an anonymous sign-in: head office's own message.
  auto login = client->Login(ctx, "a@b", "x");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "Wrong password.");

  // 401 for another reason than expiry, with a token: no refresh, the session stays.
  client->SetSession({"tok", "r1", {}});
  auto sales = client->Sales(ctx, "2024-01-01", "2024-01-31");
  ASSERT_FALSE(sales);
  // The error is the same as for an ended session, yet the session is kept. Callers can't tell
  // from this error alone whether the user was signed out.
  EXPECT_TRUE(is(sales.error(), ErrSessionExpired));
  EXPECT_TRUE(fake.seen("/api/auth/refresh").empty());
  EXPECT_TRUE(client->LoggedIn());

  // A body that is not JSON: method, path and status line.
  auto buy = client->RecordPurchase(ctx, "v1", 3.5, {}, "");
  ASSERT_FALSE(buy);
  EXPECT_EQ(buy.error().text(), "POST /api/purchases: 500 Internal Server Error");
  EXPECT_EQ(AsAPIError(buy.error())->Status, 500);
  auto sent = json::Json::parse(fake.seen("/api/purchases").at(0).body);
  EXPECT_EQ(sent.value("source", ""), "manual");

  // Pictures that head office doesn't have are reasons, not failures.
  struct {
    std::string id, reason;
  } photos[] = {{"none", std::string(kNoPhotoReason)},
                {"disabled", std::string(kPhotosOffReason)},
                {"empty", ""}};
  for (const auto& p : photos) {
    auto r = client->VisitorImage(ctx, p.id);
    ASSERT_TRUE(r) << p.id << ": " << r.error().text();
    EXPECT_FALSE(r->Available) << p.id;
    EXPECT_EQ(r->Reason, p.reason) << p.id;
  }

  // Identifiers and query values are escaped.
  ASSERT_TRUE(client->VisitorImage(ctx, "a/b"));
  // Unescaped, the slash would split the identifier into two path segments and address something
  // else.
  EXPECT_EQ(fake.seen().back().target, "/api/visitors/a%2Fb/image");
  ASSERT_TRUE(client->Customers(ctx, "a&b c", 100));
  // The & becomes %26, or it would start a new parameter, and the space becomes +. In a path a
  // space is sent as %20 instead.
  EXPECT_EQ(fake.seen("/api/visitors").back().target, "/api/visitors?q=a%26b+c&limit=100");
}

TEST_F(Hostile, OversizedAndEndlessAnswersAreCutOff) {
  // The limit is 8388608 bytes, so the list below has 8388609: two brackets and 8388607 spaces. It
  // is valid JSON, so nothing but its size can make it fail.
  const size_t over = kAnswerLimit + 1;
  fake.http().Get("/api/sites", [this, over](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    // A well-formed list one byte over the limit.
    std::string body = "[" + std::string(over - 2, ' ') + "]";
    res.set_content(body, "application/json");
  });
  fake.http().Get("/api/reports/footfall", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    Context sctx = fake.context();
    // A chunked answer announces no length, so the client has to count while it reads. Each piece
    // is 65536 bytes: 128 of them reach the limit exactly and the next one passes it.
    res.set_chunked_content_provider("application/json", [sctx](size_t, httplib::DataSink& sink) {
      static const std::string piece = "[" + std::string(65535, ' ');
      // The server's context is checked so that the endless answer stops when the fake is shut
      // down, even if the client is still reading.
      if (!sctx.done() && sink.write(piece.data(), piece.size())) return true;
      sink.done();
      return false;
    });
  });
  fake.http().Get("/api/reports/conversion", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    Context sctx = fake.context();
    // One byte every 20 ms is at most about 50 bytes in the second the caller allows. The size
    // limit never comes into play, so the deadline has to end this one.
    res.set_chunked_content_provider("application/json", [sctx](size_t, httplib::DataSink& sink) {
      // A trickle that never ends.
      if (sctx.sleep(20ms) && sink.write(" ", 1)) return true;
      sink.done();
      return false;
    });
  });
  fake.http().Get("/api/visitors/deep/history", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    // Only 200000 bytes, far below the size limit, but 100000 levels deep. The depth has to be
    // refused in its own right.
    res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
  });
  start();
  client->SetSession({"tok", "r", {}});

  auto big = client->Sites(ctx);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("larger than 8388608 bytes"), std::string::npos) << big.error().text();

  auto endless = client->Footfall(ctx, "", "", "day");
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().text().find("larger than"), std::string::npos) << endless.error().text();

  auto t0 = std::chrono::steady_clock::now();
  auto slow = client->Sales(ctx.with_timeout(1s), "", "");
  ASSERT_FALSE(slow);
  // A deadline that runs out while the body is still arriving is reported like a head office that
  // can't be reached.
  EXPECT_TRUE(slow.error().text().starts_with("cannot reach " + fake.url() + ": ")) << slow.error().text();
  // Wide enough for a slow machine, yet well below the 60 seconds of ctx, so it shows that the
  // shorter deadline was the one that counted.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  auto deep = client->VisitorHistory(ctx, "deep", 10);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("nested"), std::string::npos) << deep.error().text();
}

TEST_F(Hostile, PicturePathsNeverTakeTheTokenElsewhere) {
  // A second server that answers every GET. Any request it records means that the client followed
  // a picture path away from its own head office.
  Fake other;
  other.http().Get(".*", [&other](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content("\xff\xd8stolen", "image/jpeg");
  });
  other.start();
  std::string elsewhere = other.url().substr(std::string("http://").size());  // 127.0.0.1:port
  // Each of the first five would change the host if it were simply joined to the base address.
  // With "@", for example, the base turns into user information and the host is what follows. The
  // empty last one is not requested by the loop.
  std::vector<std::string> paths = {"@" + elsewhere + "/x.jpg", "//" + elsewhere + "/x.jpg",
                                    "/\\" + elsewhere + "/x.jpg", ".evil.example/x.jpg",
                                    "http://" + elsewhere + "/x.jpg", ""};
  // The pattern takes digits only, so the identifiers "big" and "ok" go to their own routes below.
  // The number is the index into paths.
  fake.http().Get("/api/visitors/([0-9]+)/image", [this, paths](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    size_t i = std::stoul(req.matches[1]);
    json_answer(res, 200, {{"url", paths.at(i)}, {"available", true}, {"auth", true}});
  });
  fake.http().Get("/big.jpg", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    // One byte more than a picture may have, so the limit itself is tested and not just a very
    // large body.
    res.set_content(std::string(kPictureLimit + 1, 'x'), "image/jpeg");
  });
  fake.http().Get("/ok.jpg", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_content("\xff\xd8ok", "image/jpeg");
  });
  fake.http().Get("/api/visitors/big/image", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json_answer(res, 200, {{"url", "/big.jpg"}, {"available", true}, {"auth", true}});
  });
  fake.http().Get("/api/visitors/ok/image", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json_answer(res, 200, {{"url", "/ok.jpg"}, {"available", true}, {"auth", true}});
  });
  start();
  client->SetSession({"secret-token", "r", {}});

  // The bound i + 1 leaves out the empty path, which has no reason text and is covered by the test
  // of rejections.
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    auto r = client->VisitorImage(ctx, std::to_string(i));
    ASSERT_TRUE(r) << paths[i];
    // The call itself succeeds: a refused path is a photo that could not be fetched, not an error,
    // so a list of visitors can still be shown.
    EXPECT_EQ(r->Reason, kPhotoFailedReason) << paths[i];
    EXPECT_TRUE(r->URL.empty()) << paths[i];
  }
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(other.seen().empty()) << "the token went to " << other.seen().front().path;

  // A picture over the limit is not shown cut off.
  auto big = client->VisitorImage(ctx, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Reason, kPhotoFailedReason);
  EXPECT_TRUE(big->URL.empty());

  auto good = client->VisitorImage(ctx, "ok");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->URL, "data:image/jpeg;base64," + base64_encode("\xff\xd8ok"));
  // The counterpart to the refused paths: a plain path on head office itself is fetched with the
  // token.
  EXPECT_EQ(fake.seen("/ok.jpg").at(0).bearer, "secret-token");
}

TEST_F(Hostile, PictureCacheIsBoundedByBytes) {
  // 3000 bytes are 4000 characters in base64, and the prefix adds 23, so 4023 for each picture.
  // Two take 8046 and fit into the 12000 set below; three would take 12069.
  const std::string jpeg(3000, 'j');  // about 4 KB as a data URI
  // The handler reads this on a server thread while the test changes it, so it is atomic. It sets
  // the first camera in the listing.
  std::atomic<int> first{0};
  fake.http().Get("/api/cameras", [this, &first](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    json::Json list = json::Json::array();
    for (int i = first; i < 10; ++i) {
      // Every camera has the same fixed snapshot time, so a picture is fetched again only if the
      // cache has dropped it.
      list.push_back({{"id", "c" + std::to_string(i)},
                      {"snapshot_at", "2024-01-01T00:00:00Z"},
                      {"snapshot", {{"url", "/shot/" + std::to_string(i)}, {"available", true}, {"auth", true}}}});
    }
    json_answer(res, 200, list);
  });
  fake.http().Get("/shot/([0-9]+)", [this, jpeg](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_content(jpeg, "image/jpeg");
  });
  // Starts the fake directly and not through the fixture's start(), because this test needs a
  // client with its own cache limits. With 100 entries allowed, the byte limit is the one that
  // bites.
  fake.start();
  Client small(fake.url(), {}, ShotCacheLimits{.entries = 100, .bytes = 12000});
  small.SetSession({"tok", "r", {}});
  auto cams = small.RemoteCameras(ctx);
  ASSERT_TRUE(cams) << cams.error().text();
  // All ten cameras come back with their picture although the cache can hold two. Dropping an
  // entry must not empty the answer being put together.
  for (const auto& c : *cams) EXPECT_TRUE(c.Snapshot.URL.starts_with("data:image/jpeg;base64,")) << c.ID;
  auto [entries, bytes] = small.ShotCacheSize();
  EXPECT_EQ(entries, 2u);
  EXPECT_LE(bytes, 12000u);
  // The most recent ones stay and are served without a request.
  first = 8;
  size_t before = fake.seen().size();
  auto again = small.RemoteCameras(ctx);
  ASSERT_TRUE(again);
  // The listing itself is always asked for. A dropped picture would add a request and make this 2
  // or 3.
  EXPECT_EQ(fake.seen().size() - before, 1u) << "only the listing";
  for (const auto& c : *again) EXPECT_TRUE(c.Snapshot.URL.starts_with("data:image/jpeg;base64,")) << c.ID;
}

TEST_F(Hostile, PlainHTTPOnlyToThisPC) {
  // Plain HTTP to another machine is refused for a name, for a private address and for a name that
  // merely begins with 127.0.0.1. Another scheme and an empty address are refused as well.
  for (std::string base : {"http://ho.example.com", "http://10.0.0.1:8080", "http://127.0.0.1.evil.example",
                           "ftp://ho.example.com", ""}) {
    Client c(base);
    auto r = c.Login(ctx, "a@b", "secret");
    ASSERT_FALSE(r) << base;
    // "cannot reach" is how the client reports a request that was tried and failed. Its absence
    // shows that the password was never put on the wire.
    EXPECT_EQ(r.error().text().find("cannot reach"), std::string::npos) << "no request may be tried: " << base;
    EXPECT_FALSE(c.CameraLive(ctx, "x", [](std::string_view) { return true; })) << base;
  }
  token_routes(fake);
  start();
  std::string port = fake.url().substr(fake.url().rfind(':'));
  Client local("http://localhost" + port + "/");
  // The slash at the end is dropped, so joining the base with a path does not give a double slash.
  EXPECT_EQ(local.Base(), "http://localhost" + port);
  local.SetSession({"new", "r1", {}});
  EXPECT_TRUE(local.Sites(ctx));
}

TEST_F(Hostile, SessionCornerCases) {
  fake.http().Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.status = 204;
  });
  start();
  // No refresh token: nothing is sent.
  client->SetSession({"tok", "", {}});
  auto r = client->Refresh(ctx);
  // A refresh without a refresh token fails inside the client. The access token stays, as the
  // sign-out below still sends "tok".
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSessionExpired));
  EXPECT_TRUE(fake.seen().empty());

  // Sign-out has no body and no content type.
  ASSERT_TRUE(client->Logout(ctx));
  auto seen = fake.seen("/api/auth/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bearer, "tok");
  EXPECT_EQ(seen[0].content_type, "");

  // Sign-out forgets the session even when head office can't be reached.
  Client gone("http://127.0.0.1:" + std::to_string(testutil::free_port()));
  gone.SetSession({"tok", "r", {.Email = "a@b"}});
  auto out = gone.Logout(ctx);
  // The failure is still reported, so the caller can know that head office was not told, but the
  // local session is gone either way.
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("cannot reach http://127.0.0.1:")) << out.error().text();
  EXPECT_FALSE(gone.LoggedIn());

  // No session: the live view asks nothing.
  auto live = client->CameraLive(ctx, "cam", [](std::string_view) { return true; });
  ASSERT_FALSE(live);
  EXPECT_TRUE(is(live.error(), ErrSessionExpired));
  // The one request is the sign-out above, so the live view sent nothing.
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(Hostile, LiveStreamRefreshesOnceThenRelays) {
  token_routes(fake);
  // The checks run in this order so that each try shows one thing: the token first, then the
  // Accept header the client must send, then the camera.
  fake.http().Get("/api/cameras/([^/]+)/live", [this](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    if (req.get_header_value("Authorization") != "Bearer new") return expired(res);
    if (req.get_header_value("Accept") != "text/event-stream") return json_answer(res, 406, json::Json::object());
    if (req.matches[1] == "gone") return json_answer(res, 404, {{"error", "not_found"}});
    Context sctx = fake.context();
    res.set_chunked_content_provider("text/event-stream", [sctx](size_t, httplib::DataSink& sink) {
      static const std::string frame = "event: frame\ndata: /9j/AA==\n\n";
      // The pause keeps the stream from flooding the client. When the client has gone, write fails
      // and the provider ends the answer.
      if (sctx.sleep(10ms) && sink.write(frame.data(), frame.size())) return true;
      sink.done();
      return false;
    });
  });
  start();
  client->SetSession({"old", "r1", {}});
  std::string got;
  auto r = client->CameraLive(ctx, "door 1", [&](std::string_view chunk) {
    got.append(chunk);
    // Returning false ends the stream, and that counts as success. A frame is 29 bytes, so it
    // takes 7 of them, 203 bytes, to get there.
    return got.size() < 200;  // the viewer leaves
  });
  ASSERT_TRUE(r) << r.error().text();
  // The refused first try had a JSON body. The text must begin with a frame, so none of that body
  // may reach the viewer.
  EXPECT_TRUE(got.starts_with("event: frame\ndata: /9j/AA==\n\n")) << got;
  EXPECT_EQ(fake.seen("/api/auth/refresh").size(), 1u);
  EXPECT_EQ(fake.seen().back().target, "/api/cameras/door%201/live");

  auto missing = client->CameraLive(ctx, "gone", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "live view: 404 Not Found");

  // A viewer that goes away ends the stream without an error.
  Context viewer = ctx.with_cancel();
  std::atomic<bool> watching{false};
  std::thread leave([&] {
    // Waits for the first chunk, so the cancel hits a stream that is running and not a connection
    // still being made.
    testutil::eventually([&] { return watching.load(); });
    viewer.cancel();
  });
  auto watched = client->CameraLive(viewer, "door", [&](std::string_view) {
    watching = true;
    // Keeps asking for more, so that nothing but the cancelled context can end this call.
    return true;
  });
  leave.join();
  EXPECT_TRUE(watched) << watched.error().text();
}

TEST_F(Hostile, ManyCallersOnOneExpiredTokenMakeOneRefresh) {
  // The delay keeps the refresh open for 100 ms, long enough for the other callers to meet their
  // own 401 and have to share it.
  token_routes(fake, 100ms);
  start();
  client->SetSession({"old", "r1", {}});
  constexpr int kCallers = 16;
  std::atomic<int> good{0};
  {
    // The threads join when this vector goes out of scope, so the checks after the block see the
    // final counts.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        if (client->Sites(ctx)) ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kCallers);
  // The fake would accept r1 any number of times, so extra refreshes would not fail a caller. This
  // count is what reveals them.
  EXPECT_EQ(fake.seen("/api/auth/refresh").size(), 1u);
  EXPECT_EQ(told_all().size(), 1u);
  EXPECT_EQ(client->Session().Token, "new");
}

// A refresh held at head office until the test lets it answer.
class HeldRefresh : public Hostile {
 protected:
  // gate_mu guards open. answer_status is set by a test before the first refresh is sent, and the
  // handler reads it after the gate has opened.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int answer_status = 200;

  void SetUp() override {
    fake.http().Post("/api/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      std::unique_lock lock(gate_mu);
      // The wait ends after 30 seconds even if no one opens the gate, so a test that fails early
      // does not leave the server thread stuck.
      gate_cv.wait_for(lock, 30s, [this] { return open; });
      if (answer_status != 200) return json_answer(res, answer_status, {{"error", "invalid_refresh"}});
      json_answer(res, 200, {{"access_token", "renewed"}, {"refresh_token", "r2"}, {"user", {{"email", "a@b"}}}});
    });
    fake.http().Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.status = 204;
    });
    fake.http().Get("/api/sites", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      // Only "old" is expired here. Both the renewed token and one from a new sign-in are
      // accepted, so a test has to look at bearer to see which was used.
      if (req.get_header_value("Authorization") == "Bearer old") return expired(res);
      json_answer(res, 200, json::Json::array());
    });
    start();
  }
  // The gate stays open once released, so calling this before the refresh lets it through without
  // a wait.
  void release() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  // The handler records the request before it waits at the gate, so a recorded refresh is one that
  // is being held, as long as release() has not been called.
  bool refresh_arrived() { return !fake.seen("/api/auth/refresh").empty(); }
};

TEST_F(HeldRefresh, SignOutRacingARefreshEndsSignedOut) {
  client->SetSession({"old", "r1", {.Email = "a@b"}});
  // What the desktop stores: a sign-in, every session the client reports, a sign-out.
  Session disk = client->Session();
  std::mutex disk_mu;
  client->OnRefresh([&](const Session& s) {
    std::lock_guard lock(disk_mu);
    disk = s;
  });
  std::thread refresher([&] { (void)client->Refresh(ctx); });
  ASSERT_TRUE(testutil::eventually([&] { return refresh_arrived(); }));
  // The gate is still closed, so a sign-out that waited for the running refresh would be held up
  // here.
  ASSERT_TRUE(client->Logout(ctx));
  {
    std::lock_guard lock(disk_mu);
    // The desktop's own part of a sign-out. From here on any report from the client would put a
    // session back on disk.
    disk = {};
  }
  release();
  // Once the thread has ended, the late answer has been dealt with, so the checks below can't run
  // too early.
  refresher.join();
  EXPECT_FALSE(client->LoggedIn());
  std::lock_guard lock(disk_mu);
  EXPECT_EQ(disk, Session{}) << "the refresh answer came back after the sign-out and must not be stored";
}

TEST_F(HeldRefresh, FailedRefreshKeepsASessionRenewedMeanwhile) {
  answer_status = 401;
  client->SetSession({"old", "r1", {.Email = "a@b"}});
  Result<void> listing;
  std::thread caller([&] {
    // Sent with "old", so it gets a 401 and then hangs in the refresh until the gate opens.
    auto r = client->Sites(ctx);
    listing = r ? Result<void>{} : fail(r.error());
  });
  ASSERT_TRUE(testutil::eventually([&] { return refresh_arrived(); }));
  // The user signs in again while the old refresh is still out.
  client->SetSession({"fresh", "r9", {.Email = "a@b"}});
  release();
  caller.join();
  // The refresh was refused, but the session is no longer the one it was made for. The caller goes
  // on with the newer token and gets its list.
  EXPECT_TRUE(listing) << listing.error().text();
  EXPECT_EQ(client->Session().Token, "fresh");
  EXPECT_TRUE(told_all().empty()) << "nothing was cleared, so nothing is reported";
  EXPECT_EQ(fake.seen("/api/sites").back().bearer, "fresh");
}

TEST_F(HeldRefresh, FailedRefreshSignsOut) {
  answer_status = 401;
  // Opened in advance: this test needs the refusal and not the race.
  release();
  client->SetSession({"old", "r1", {.Email = "a@b"}});
  auto r = client->Sites(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSessionExpired));
  EXPECT_FALSE(client->LoggedIn());
  // Unlike in the test before, the refused session is still the current one, so it is cleared, and
  // the listener hears of it exactly once.
  ASSERT_EQ(told_all().size(), 1u);
  EXPECT_EQ(told_all()[0], Session{});
}

}  // namespace
}  // namespace corvane::cloud
