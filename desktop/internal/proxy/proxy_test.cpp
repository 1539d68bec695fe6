/*
 * Runs the relay over real loopback sockets: a test points the proxy at an upstream, takes a URL
 * from urlFor, requests it through one shared client and checks both the answer and, where it can,
 * what reached the upstream. The upstream is an in-process fake engine, a simulator or a scripted
 * live function, so engine relaying and head-office streams are tested apart. A proxy has to be
 * bound, directly or through start or watchRemote, before urlFor gives a usable URL. Stream counts
 * are mostly polled, because a relay may still be winding down when its viewer has already
 * returned.
 */
#include "desktop/internal/proxy/proxy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/internal/cloud/client.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// One client serves the whole file, including tests that call it from several threads at once, so
// it is const and holds no settings of a single test.
const net::HttpClient http(net::ClientOptions{.timeout = 15s});

std::string keyOf(const std::string& url) {
  auto at = url.find("/s/") + 3;
  return url.substr(at, url.find('/', at) - at);
}

// Reads a streaming answer until `want` bytes have come (or it ends), then drops it.
struct Taken {
  net::Response head;
  std::string body;
  // Stays false when http.stream reports an error, which is how a test tells an answer that was
  // cut off from one that finished.
  bool ok = false;
};
// The default context is built anew at each call, so each call has its own 15 seconds. The body
// can be longer than `want`, since whole chunks are appended before the size is checked.
Taken take(const std::string& url, size_t want, const Context& ctx = Context::background().with_timeout(15s)) {
  Taken t;
  auto r = http.stream(ctx, {.url = url}, [&](const net::Response& head, std::string_view chunk) {
    t.head = head;
    t.body.append(chunk);
    return t.body.size() < want;
  });
  // An answer without a body need not reach the callback, so the status and headers are taken
  // again from the result. On an error the head stays as the last chunk left it, or empty if there
  // was none.
  if (r) {
    t.ok = true;
    t.head.status = r->status;
    t.head.headers = r->headers;
  }
  return t;
}

// A stand-in engine that records what reached it and answers as the test says.
struct FakeEngine {
  net::LoopbackServer srv;
  // Guards `seen`, which the server's threads fill while the test thread reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Authorization
  FakeEngine() {
    // The first captured piece is the camera identifier and chooses the behaviour: "silent"
    // stalls, "moved" redirects, and other identifiers get a 100000-byte picture. The request is
    // recorded before that choice, so stalled and redirected requests are counted too.
    srv.http().Get(R"(/api/cameras/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen.emplace_back(req.target, req.get_header_value("Authorization"));
      }
      if (req.matches[1] == "silent") {
        // A little, then nothing for ever.
        res.set_chunked_content_provider("image/jpeg", [](size_t offset, httplib::DataSink& sink) {
          // `offset` counts the bytes already written, so only the first call sends "abc". Later
          // calls return true without writing, which keeps the chunked answer open with no data;
          // the sleep stops them from spinning.
          if (offset == 0) return sink.write("abc", 3);
          std::this_thread::sleep_for(50ms);
          return true;
        });
        return;
      }
      if (req.matches[1] == "moved") {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:1/elsewhere");
        return;
      }
      res.set_header("Cache-Control", "no-cache");
      // Present only so that the frame test can check that the relay leaves out headers it was not
      // meant to pass on.
      res.set_header("X-Engine-Secret", "internal");
      res.set_content(std::string(100000, 'j'), "image/jpeg");
    });
    EXPECT_TRUE(srv.start());
  }
  // Returns a copy made under the lock, so the caller can examine it while the server is still
  // recording.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The path names no file, so the user and password given here are the ones sent; the frame test
// compares them exactly.
std::shared_ptr<config::Creds> fixedCreds(std::string user, std::string pass) {
  return std::make_shared<config::Creds>("/nonexistent", std::move(user), std::move(pass));
}

// The rows sit on the edges of the rule: 64 characters pass and 65 fail, and "..." passes because
// only the exact names "." and ".." are refused. "a%2Fb" fails on the percent sign, so an escaped
// slash cannot get through as part of an identifier.
TEST(SafeCameraID, Table) {
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"cam-1", true}, {"A_b.9-z", true}, {std::string(64, 'a'), true}, {"...", true},
      {"", false}, {".", false}, {"..", false}, {std::string(65, 'a'), false}, {"a/b", false},
      {"front door", false}, {"caf\xc3\xa9", false}, {"a%2Fb", false}, {"a\nb", false},
  };
  StreamProxy proxy;
  // Without binding, urlFor would return empty text for the good identifiers as well, and the
  // second check would fail on them.
  ASSERT_TRUE(proxy.bind());
  for (const auto& c : cases) {
    EXPECT_EQ(safeCameraID(c.id), c.safe) << quote(c.id);
    EXPECT_EQ(proxy.urlFor(c.id, "stream.mjpeg").empty(), !c.safe) << quote(c.id);
  }
}

TEST(StreamProxy, URLShapeAndBindingOnce) {
  StreamProxy proxy;
  EXPECT_EQ(proxy.urlFor("cam-1", "stream.mjpeg"), "");  // not bound yet
  ASSERT_TRUE(proxy.bind());
  auto url = proxy.urlFor("cam-1", "stream.mjpeg");
  // The key is 64 lower-case hexadecimal digits, which is 256 bits.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/s/[0-9a-f]{64}/cam-1/stream\.mjpeg)"))) << url;
  // start and watchRemote after bind keep the same port and key, so handed-out URLs stay valid.
  ASSERT_TRUE(proxy.start("127.0.0.1:8010", fixedCreds("u", "p")));
  ASSERT_TRUE(proxy.watchRemote([](const Context&, std::string_view, const LiveSink&) { return Result<void>{}; }));
  EXPECT_EQ(proxy.urlFor("cam-1", "stream.mjpeg"), url);
  // A space in the host makes start fail even though the proxy is already bound and has accepted
  // an engine before.
  EXPECT_FALSE(proxy.start("http://exa mple", nullptr));
  proxy.stop();
  EXPECT_EQ(proxy.urlFor("cam-1", "stream.mjpeg"), "");
}

TEST(StreamProxy, RefusesEverythingButOurOwnRequests) {
  FakeEngine engine;
  StreamProxy proxy;
  ASSERT_TRUE(proxy.start(engine.srv.url(), fixedCreds("u", "p")));
  auto url = proxy.urlFor("cam-1", "frame.jpg");
  std::string key = keyOf(url);
  std::string upper = to_lower(key);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keeps only the scheme, host and port, so that each row can supply its own path to the same
  // listener.
  std::string base = url.substr(0, url.find("/s/"));
  struct Case {
    std::string name;
    std::string path;
    int status;
    // Empty text means that the body is not compared, as for the good request, whose answer is a
    // long picture.
    std::string body;
    std::string method = "GET";
    net::Headers headers = {};
  } cases[] = {
      {"right", "/s/" + key + "/cam-1/frame.jpg", 200, ""},
      {"wrong key", "/s/" + std::string(64, '0') + "/cam-1/frame.jpg", 404, "404 page not found\n"},
      {"key in upper case", "/s/" + upper + "/cam-1/frame.jpg", 404, "404 page not found\n"},
      {"short key", "/s/" + key.substr(0, 63) + "/cam-1/frame.jpg", 404, "404 page not found\n"},
      {"fifth piece", "/s/" + key + "/cam-1/frame.jpg/", 404, "404 page not found\n"},
      {"other prefix", "/x/" + key + "/cam-1/frame.jpg", 404, "404 page not found\n"},
      {"unsafe id", "/s/" + key + "/../frame.jpg", 404, "404 page not found\n"},
      {"escaped slash", "/s/" + key + "/a%2Fb/frame.jpg", 404, "404 page not found\n"},
      {"other file", "/s/" + key + "/cam-1/config.json", 404, "404 page not found\n"},
      {"live without head office", "/s/" + key + "/cam-1/live.mjpeg", 502, "not signed in to head office\n"},
      {"post", "/s/" + key + "/cam-1/frame.jpg", 405, "method not allowed\n", "POST"},
      {"delete", "/s/" + key + "/cam-1/frame.jpg", 405, "method not allowed\n", "DELETE"},
      {"rebound host", "/s/" + key + "/cam-1/frame.jpg", 403, "wrong host\n", "GET",
       {{"Host", "rebound.example:" + base.substr(base.rfind(':') + 1)}}},
  };
  for (const auto& c : cases) {
    auto r = http.send(Context::background(), {.method = c.method, .url = base + c.path, .headers = c.headers});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
    // The two headers are expected on refusals as well as on the picture, so an early return in
    // the handler must not skip them.
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer") << c.name;
  }
  // Only the one good request reached the engine.
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST(StreamProxy, FramePassesQueryAndCredentialsAndOnlyChosenHeaders) {
  FakeEngine engine;
  StreamProxy proxy;
  // The base ends in a slash here, and the path recorded below must still begin with a single one,
  // so the two are not simply joined.
  ASSERT_TRUE(proxy.start(engine.srv.url() + "/", fixedCreds("corvane", "s3cret")));
  auto r = http.send(Context::background(), {.url = proxy.urlFor("cam-1", "frame.jpg") + "?w=320&q=a%20b"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(100000, 'j'));
  EXPECT_EQ(r->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->header("Cache-Control"), "no-cache");
  EXPECT_EQ(r->header("X-Engine-Secret"), "");
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query arrives as it was sent: "%20" is neither decoded nor written in another form on the
  // way.
  EXPECT_EQ(seen[0].first, "/api/cameras/cam-1/frame.jpg?w=320&q=a%20b");
  EXPECT_EQ(seen[0].second, "Basic " + base64_encode("corvane:s3cret"));

  // HEAD answers the engine's status and headers without a body.
  auto h = http.send(Context::background(), {.method = "HEAD", .url = proxy.urlFor("cam-1", "frame.jpg")});
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");

  // A redirect is handed to the page as it is, never followed with the credentials.
  auto moved = http.send(Context::background(), {.url = proxy.urlFor("moved", "frame.jpg")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  // One request each for the GET, the HEAD and the redirect. The redirect points at port 1 instead
  // of the engine, so it is the 302 above, not this count, that shows it was not followed.
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST(StreamProxy, UnreachableEngine) {
  StreamProxy proxy;
  // start does not need a running engine: it succeeds on a port where nothing listens, and the
  // failure shows only when a picture is asked for. Credentials may be null.
  ASSERT_TRUE(proxy.start("http://127.0.0.1:" + std::to_string(testutil::free_port()), nullptr));
  auto r = http.send(Context::background(), {.url = proxy.urlFor("cam-1", "frame.jpg")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "engine unreachable\n");
}

// The first address of this machine that is not loopback, or empty text.
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (auto* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, and the cast below is valid only for IPv4
    // entries, so both other kinds are passed over first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (!std::string_view(buf).starts_with("127.")) out = buf;
  }
  freeifaddrs(list);
  return out;
}

TEST(StreamProxy, CredentialsNeverReachAnEngineElsewhere) {
  std::string addr = outsideAddress();
  if (addr.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  httplib::Server outside;
  std::atomic<int> hits{0};
  // A starting value other than empty text separates a handler that did not run from one that saw
  // no Authorization header.
  std::string auth = "unset";
  std::mutex mu;
  outside.Get(R"(/api/cameras/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth = req.get_header_value("Authorization");
    hits++;
    res.set_content("jpeg", "image/jpeg");
  });
  // Binding comes before the serving thread starts, so the port is known when the proxy is given
  // its address.
  int port = outside.bind_to_any_port(addr);
  ASSERT_GT(port, 0);
  std::jthread serving([&] { outside.listen_after_bind(); });
  testutil::LogLines log;
  StreamProxy proxy(&log.log);
  ASSERT_TRUE(proxy.start(addr + ":" + std::to_string(port), fixedCreds("corvane", "s3cret")));
  auto r = http.send(Context::background(), {.url = proxy.urlFor("cam-1", "frame.jpg")});
  // The server is stopped before the next ASSERT: a failed ASSERT returns at once, and the
  // thread's destructor would then wait for a server that is still listening.
  outside.stop();
  ASSERT_TRUE(r) << r.error().text();
  // The picture is still relayed from an engine elsewhere; only the credentials are held back, and
  // the log says so.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(auth, "");
  EXPECT_TRUE(log.has("is not on this computer")) << log.all().size();
}

TEST(StreamProxy, QuietEngineIsDroppedAfterTheIdleLimit) {
  FakeEngine engine;
  // Only the idle limit changes. The default of 20 seconds would break the 10-second bound below,
  // so passing shows that the given limit is the one applied.
  StreamProxy proxy(StreamProxy::Limits{.upstream_idle = 500ms});
  ASSERT_TRUE(proxy.start(engine.srv.url(), nullptr));
  auto started = std::chrono::steady_clock::now();
  // The engine sends 3 bytes and the reader waits for 1048576, so the reader does not stop by
  // itself and the end has to come from the proxy.
  auto t = take(proxy.urlFor("silent", "frame.jpg"), 1 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(t.body, "abc");
  EXPECT_FALSE(t.ok);  // cut off, not finished
  EXPECT_TRUE(eventually([&] { return proxy.streams() == 0; }));
}

// The real engine simulator with one connected camera.
struct SimEngine {
  testutil::sims::Engine sim;
  config::UserPass creds;
  explicit SimEngine(testutil::Env env = {}) : sim(testutil::sims::EngineOptions{.env = env}) {
    // The simulator's credentials file may not be readable as soon as the process starts, so it is
    // read again until it holds a user name.
    EXPECT_TRUE(eventually([&] {
      creds = config::EngineCredentials(sim.creds_file());
      return !creds.user.empty();
    }));
    // An engine that refuses everything gets its camera once the test has renewed the credentials.
    if (!env.contains("CORVANE_SIM_REJECT_AUTH")) {
      EXPECT_EQ(addCamera(), 201);
    }
  }
  // Returns the HTTP status, or 0 when there was no answer, so that callers can poll it while the
  // engine is still taking up new credentials.
  int addCamera() {
    auto added = http.send(Context::background(), {.method = "POST",
                                                   .url = sim.url() + "/api/cameras",
                                                   .headers = {{"Content-Type", "application/json"}},
                                                   .basic = net::BasicAuth{creds.user, creds.password},
                                                   .body = R"({"id": "door", "label": "Door", "host": "door.example"})"});
    return added ? added->status : 0;
  }
};

TEST(StreamProxyEngine, RelaysMJPEGAndFramesWithTheEnginesCredentials) {
  SimEngine engine;
  StreamProxy proxy;
  auto creds = std::make_shared<config::Creds>(engine.sim.creds_file(), "", "");
  ASSERT_TRUE(proxy.start(engine.sim.url(), creds));
  auto t = take(proxy.urlFor("door", "stream.mjpeg"), 200000);
  // "boundary=frame" is the engine's own boundary, passed through unchanged; live views from head
  // office use kMJPEGBoundary instead.
  EXPECT_EQ(t.head.header("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
  EXPECT_NE(t.body.find("--frame"), std::string::npos);
  EXPECT_NE(t.body.find("\xff\xd8"), std::string::npos);  // a JPEG start
  auto f = http.send(Context::background(), {.url = proxy.urlFor("door", "frame.jpg") + "?width=320"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_TRUE(f->body.starts_with("\xff\xd8"));
  EXPECT_TRUE(eventually([&] { return proxy.streams() == 0; }));
}

TEST(StreamProxyEngine, RetriesOnceAfterTheEngineReplacedItsCredentials) {
  SimEngine engine(testutil::Env{{"CORVANE_SIM_REJECT_AUTH", "1"}});
  auto creds = std::make_shared<config::Creds>(engine.sim.creds_file(), "", "");
  StreamProxy proxy;
  ASSERT_TRUE(proxy.start(engine.sim.url(), creds));
  // Unchanged credentials: the engine's refusal reaches the page as it is.
  auto refused = http.send(Context::background(), {.url = proxy.urlFor("door", "frame.jpg")});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "bad credentials\n");
  // The proxy keeps the same Creds object throughout, so the new password can reach it only
  // through this file.
  testutil::write_text(engine.sim.creds_file(), "username=corvane\npassword=renewed\n");
  // This is the fixture's own copy, used by addCamera. Without it the POST below would go on
  // sending the old password and would not get 201.
  engine.creds = {"corvane", "renewed"};
  ASSERT_TRUE(eventually([&] { return engine.addCamera() == 201; }));
  auto ok = http.send(Context::background(), {.url = proxy.urlFor("door", "frame.jpg")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST(StreamProxyEngine, StreamCapAndAViewerLeavingEndsTheUpstream) {
  SimEngine engine;
  StreamProxy proxy(StreamProxy::Limits{.max_streams = 2});
  ASSERT_TRUE(proxy.start(engine.sim.url(), std::make_shared<config::Creds>(engine.sim.creds_file(), "", "")));
  auto url = proxy.urlFor("door", "stream.mjpeg");
  // Two viewers that keep watching until told to leave.
  std::atomic<bool> leave{false};
  std::atomic<int> watching{0};
  auto viewer = [&] {
    // Each viewer counts itself once however many chunks it gets, so a count of 2 means that both
    // relays are delivering and both slots are taken before the third request is sent.
    bool counted = false;
    (void)http.stream(Context::background().with_timeout(60s), {.url = url}, [&](const net::Response&, std::string_view) {
      if (!counted) {
        counted = true;
        watching++;
      }
      return !leave.load();
    });
  };
  // If an ASSERT below returns before `leave` is set, the destructors still join these threads;
  // the 60-second context then ends the wait.
  std::jthread a(viewer), b(viewer);
  ASSERT_TRUE(eventually([&] { return watching.load() == 2; }, 20s));
  EXPECT_EQ(proxy.streams(), 2u);
  auto third = http.send(Context::background(), {.url = url});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->body, "too many camera streams\n");
  // The viewers go; their upstreams end with them, at the engine's next picture.
  leave = true;
  a.join();
  b.join();
  EXPECT_TRUE(eventually([&] { return proxy.streams() == 0; }, 3s));
  // A new stream must be accepted again, which shows that the slots were given back and not merely
  // that the viewers left.
  auto again = take(url, 1000);
  EXPECT_GE(again.body.size(), 1000u);
}

TEST(StreamProxyEngine, StopEndsStreamsInProgress) {
  SimEngine engine;
  StreamProxy proxy;
  ASSERT_TRUE(proxy.start(engine.sim.url(), std::make_shared<config::Creds>(engine.sim.creds_file(), "", "")));
  auto url = proxy.urlFor("door", "stream.mjpeg");
  std::atomic<bool> got{false};
  std::jthread viewer([&] {
    (void)http.stream(Context::background().with_timeout(60s), {.url = url}, [&](const net::Response&, std::string_view) {
      got = true;
      // The viewer does not stop of its own accord, so a quick end has to come from stop().
      return true;
    });
  });
  ASSERT_TRUE(eventually([&] { return got.load(); }, 20s));
  auto started = std::chrono::steady_clock::now();
  proxy.stop();
  viewer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(proxy.streams(), 0u);
  auto after = http.send(Context::background().with_timeout(3s), {.url = url});
  // A closed listener normally gives a connection error; an answer of 404 is accepted as well,
  // since that also refuses the URL.
  EXPECT_TRUE(!after || after->status == 404);
}

// Another local process floods the proxy's port with slow connections that have no key: a
// viewer with the key still gets its pictures at once, and the proxy holds few connections.
TEST(StreamProxyEngine, ViewersGetFramesThroughAFloodOfSlowConnections) {
  SimEngine engine;
  StreamProxy proxy;
  ASSERT_TRUE(proxy.start(engine.sim.url(), std::make_shared<config::Creds>(engine.sim.creds_file(), "", "")));
  std::string port = proxy.address().substr(proxy.address().rfind(':') + 1);
  // Both counts are above the default max_keyless of 256, so the proxy has to shed connections in
  // each round.
  for (int count : {500, 2000}) {
    SCOPED_TRACE(count);
    testutil::Child flood({CORVANE_SLOW_CLIENTS, port, std::to_string(count), "500", "500", "/s"});
    ASSERT_TRUE(flood.wait_for_output("ready", 30s)) << flood.output();
    std::this_thread::sleep_for(1s);
    // The stream up to the end of its first whole picture.
    auto started = std::chrono::steady_clock::now();
    std::string body;
    (void)http.stream(Context::background().with_timeout(10s), {.url = proxy.urlFor("door", "stream.mjpeg")},
                      [&](const net::Response&, std::string_view chunk) {
                        body.append(chunk);
                        size_t start = body.find("\xff\xd8");
                        // Reads on until an end marker follows the first start marker. The search
                        // covers all the text gathered so far, so a marker split between two
                        // chunks is still found, and an end marker before the start does not
                        // count.
                        return start == std::string::npos || body.find("\xff\xd9", start) == std::string::npos;
                      });
    auto first = std::chrono::steady_clock::now() - started;
    size_t start = body.find("\xff\xd8");
    ASSERT_NE(start, std::string::npos) << body.size();
    EXPECT_NE(body.find("\xff\xd9", start), std::string::npos);
    EXPECT_LT(first, 10s);  // a picture comes, while keyless connections are shed; how fast is the bench's figure
    auto f = http.send(Context::background(), {.url = proxy.urlFor("door", "frame.jpg")});
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->status, 200);
    EXPECT_TRUE(f->body.starts_with("\xff\xd8"));
    // Ends this round's connections before the next begins, so that the second round is not 500
    // and 2000 together.
    flood.stop();
  }
  EXPECT_TRUE(eventually([&] { return proxy.streams() == 0; }));
}

// Another local process pours keyless bytes into the proxy's port from 48 connections as fast
// as it takes them: a viewer's keyed requests are still answered at once.
TEST(StreamProxyEngine, KeyedRequestsStayQuickWhileKeylessBytesPourIn) {
  SimEngine engine;
  StreamProxy proxy;
  ASSERT_TRUE(proxy.start(engine.sim.url(), std::make_shared<config::Creds>(engine.sim.creds_file(), "", "")));
  std::string port = proxy.address().substr(proxy.address().rfind(':') + 1);
  // Sends 20 requests one after another, 100 ms apart, and returns their times sorted. Callers
  // rely on the order: index 10 of the 20 is read as the median and back() as the maximum.
  auto paced = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 20; i++) {
      auto started = std::chrono::steady_clock::now();
      auto f = http.send(Context::background().with_timeout(10s), {.url = proxy.urlFor("door", "frame.jpg")});
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      EXPECT_TRUE(f && f->status == 200) << (f ? f->status_line : f.error().text());
      std::this_thread::sleep_for(100ms);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  (void)paced();
  // The run before this one is thrown away, so one-off costs of the first requests do not count in
  // the idle figures.
  auto calm = paced();
  fmt::print("idle: p50 {:.1f} ms, max {:.1f} ms\n", calm[calm.size() / 2], calm.back());
  for (const char* pattern : {"blank", "crlf", "keyless"}) {
    SCOPED_TRACE(pattern);
    testutil::Child flood({CORVANE_SLOW_CLIENTS, port, "48", "0", "0", "/s", pattern});
    ASSERT_TRUE(flood.wait_for_output("ready", 30s)) << flood.output();
    std::this_thread::sleep_for(500ms);
    auto ms = paced();
    fmt::print("48 connections sending {}: p50 {:.1f} ms, max {:.1f} ms\n", pattern, ms[ms.size() / 2], ms.back());
    // A second: how fast is the release build's figure; keyless bytes once cost seconds.
    EXPECT_LT(ms[ms.size() / 2], 1000);
    flood.stop();
  }
}

// A live request that plays canned head-office answers, one per opening.
struct Scripted {
  std::mutex mu;
  // Entry n belongs with entry n of `fails`, so the two lists must have the same length.
  std::vector<std::vector<std::string>> answers;  // chunks of each opening
  std::vector<bool> fails;                         // whether each opening ends in failure
  int opened = 0;
  LiveFn fn() {
    // The function keeps a pointer to this object, so the object must outlive the proxy that calls
    // it; the tests declare it first.
    return [this](const Context& ctx, std::string_view, const LiveSink& sink) -> Result<void> {
      std::vector<std::string> chunks;
      bool failing = true;
      {
        std::lock_guard lock(mu);
        int n = opened++;
        if (n >= static_cast<int>(answers.size())) {
          // Nothing more to say: hold the stream open until the viewer goes.
          while (!ctx.done()) std::this_thread::sleep_for(10ms);
          return fail(*ctx.err());
        }
        chunks = answers[n];
        failing = fails[n];
      }
      for (const auto& c : chunks) {
        // A sink that refuses more ends the request normally, even for an opening marked as
        // failing.
        if (!sink(c)) return {};
      }
      if (failing) return failf("stream broke");
      return {};
    };
  }
  int openings() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// The blank line at the end completes the event; without it the reader would still be waiting for
// more fields.
std::string frameMessage(std::string_view jpeg) { return "event: frame\ndata: " + base64_encode(jpeg) + "\n\n"; }

TEST(StreamProxyLive, EventStreamBecomesMJPEG) {
  Scripted live;
  // One event with two data lines and CRLF endings. Only "second" is expected below, so a later
  // data line replaces the earlier one instead of being joined to it.
  std::string two = "event: frame\r\ndata: " + base64_encode("first") + "\r\ndata: " + base64_encode("second") + "\r\n\r\n";
  // The message is cut after 9 and after 26 bytes: first inside the word "frame", then 7
  // characters into the Base64 text. A frame comes out only if the reader keeps unfinished lines
  // between calls.
  std::string split_msg = frameMessage("split across reads");
  live.answers = {
      {": keep-alive\n\n", two, "event: frame\ndata: not base64!!\n\n", "event: other\ndata: " + base64_encode("x") + "\n\n",
       split_msg.substr(0, 9), split_msg.substr(9, 17), split_msg.substr(26), "event: frame\ndata: \n\n"},
      // After a normal end the stream is opened again and frames continue in the same answer.
      {frameMessage("after reopening")},
  };
  // The first opening ends normally, so it is followed by a second one after reopen_wait.
  live.fails = {false, true};
  StreamProxy proxy(StreamProxy::Limits{.reopen_wait = 100ms});
  ASSERT_TRUE(proxy.watchRemote(live.fn()));
  // The comparison is exact, so the invalid Base64, the event of another name and the empty data
  // line must each produce nothing, not even an empty part.
  std::string want = mjpegPart("second") + mjpegPart("split across reads") + mjpegPart("after reopening");
  auto t = take(proxy.urlFor("cam-1", "live.mjpeg"), want.size());
  EXPECT_EQ(t.head.header("Content-Type"), "multipart/x-mixed-replace; boundary=corvaneframe");
  EXPECT_EQ(t.head.header("Cache-Control"), "no-store");
  EXPECT_EQ(t.body, want);
  EXPECT_EQ(mjpegPart("abc"), "--corvaneframe\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n");
  EXPECT_TRUE(eventually([&] { return proxy.streams() == 0; }));
}

TEST(StreamProxyLive, FailureBeforeAnyFrameEndsWithHeadersOnly) {
  Scripted live;
  live.answers = {{": keep-alive\n\n"}};
  live.fails = {true};
  StreamProxy proxy(StreamProxy::Limits{.reopen_wait = 100ms});
  ASSERT_TRUE(proxy.watchRemote(live.fn()));
  auto r = http.send(Context::background(), {.url = proxy.urlFor("cam-1", "live.mjpeg")});
  ASSERT_TRUE(r) << r.error().text();
  // The status is 200 although the live request failed, so the viewer learns of the failure only
  // from the empty body.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // A failure before the first frame is final: the 100 ms reopening applies to streams that ended
  // normally.
  EXPECT_EQ(live.openings(), 1);
}

TEST(StreamProxyLive, OverlongLineIsAReadError) {
  EventStreamReader reader([](std::string_view) { return true; });
  std::string big(1 << 20, 'A');
  bool ok = reader.feed("data: ");
  // No chunk has a line break, so it is all one line. With the eighth chunk it is 6 + 8 x 1048576
  // = 8388614 bytes, 6 past kMaxLine; the loop allows a ninth. The callback returns true, so only
  // the length can make feed fail.
  for (int i = 0; ok && i < 9; i++) ok = reader.feed(big);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(reader.overlong());
}

TEST(StreamProxyLive, HeadOfficeSimulatorFramesReachTheViewer) {
  testutil::sims::HeadOffice ho;
  ho.call("PUT", "/_sim/sites/demo-shop/cameras",
          {{"cameras", {{{"camera_id", "door"}, {"label", "Door"}, {"host", "10.0.0.5"}}}}});
  cloud::Client client(ho.url());
  auto ctx = Context::background().with_timeout(30s);
  ASSERT_TRUE(client.Login(ctx, "manager@example.com", "corvane"));
  auto cams = client.RemoteCameras(ctx);
  ASSERT_TRUE(cams && cams->size() == 1);
  const std::string id = cams->front().ID;
  StreamProxy proxy;
  // The client is captured by reference and declared before the proxy, so it is destroyed after it
  // and outlives the relays that use it.
  ASSERT_TRUE(proxy.watchRemote([&client](const Context& c, std::string_view id, const LiveSink& sink) {
    return client.CameraLive(c, id, sink);
  }));
  std::string got;
  std::atomic<bool> watching{false}, done{false};
  std::jthread viewer([&] {
    (void)http.stream(ctx, {.url = proxy.urlFor(id, "live.mjpeg")}, [&](const net::Response&, std::string_view chunk) {
      watching = true;
      got.append(chunk);
      // Looks through everything received, because a part may be spread over several chunks and
      // earlier pictures may come first.
      return got.find(mjpegPart("picture two")) == std::string::npos;
    });
    done = true;
  });
  // Frames pushed before the proxy watches are not seen: push until one arrives.
  ASSERT_TRUE(eventually([&] {
    ho.raw("POST", "/_sim/frames/" + id, "picture one");
    return watching.load();
  }, 20s));
  EXPECT_TRUE(eventually([&] {
    // Pushed repeatedly until the viewer has stopped, so a single missed picture does not fail the
    // test.
    ho.raw("POST", "/_sim/frames/" + id, "picture two");
    return done.load();
  }, 20s));
  // `got` has no lock, so the viewer must have finished before it is read here. `done` is also set
  // when the stream ends for another reason, which is why the text is checked again.
  viewer.join();
  EXPECT_NE(got.find(mjpegPart("picture two")), std::string::npos) << got.size();
}

}  // namespace
}  // namespace corvane::desktop
