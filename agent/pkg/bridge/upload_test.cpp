/*
 * Exercises the face image uploader end to end against a head office simulator, and against a
 * loopback server where the raw PUT has to be seen. The normal path has two steps: a POST to
 * /api/agent/upload-url yields a key, a URL and headers, then the bytes are PUT to that URL. A 501
 * from the first step sends the bytes to /api/agent/faces instead, and a 501 there as well becomes
 * ErrImagesNotStored. Tests prove which route ran from the simulator's request log and upload
 * list, not from the returned key alone. Canned replies are posted to /_sim/errors before the
 * upload they should affect.
 */
#include "agent/pkg/bridge/upload.hpp"

#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;
using json::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string face_jpeg() { return testutil::read_text(testutil::source_dir() + "/tools/engine-sim/corvane/fixtures/face-0.jpg"); }

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  // Two digits per byte, zero padded, so byte 0x0a gives "0a". Without the padding the text would
  // be shorter than 64 characters and would not match the simulator's digest.
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// The upload the simulator holds under `key`, or null.
Json stored(sims::HeadOffice& ho, const std::string& key) {
  for (const auto& u : ho.call("GET", "/_sim/uploads")) {
    // An entry without a key reads as an empty string, so it is passed over instead of ending the
    // search with an exception.
    if (u.value("key", "") == key) return u;
  }
  return nullptr;
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-amz-acl"), "X-Amz-Acl");
  // Letters after the first of each dash-separated part are lowered, so "AMZ" becomes "Amz" and
  // the result does not depend on the case the server used.
  EXPECT_EQ(CanonicalHeaderKey("X-AMZ-META-ID"), "X-Amz-Meta-Id");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  // A space cannot appear in a header name, so the text comes back unchanged instead of as "Bad
  // Header".
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(UploadTarget, Decoding) {
  auto t = DecodeUploadTarget(R"({"key": "k", "url": "http://x/y", "headers": {"a": "1"}, "expires_in": 900})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Key, "k");
  EXPECT_EQ(t->URL, "http://x/y");
  EXPECT_EQ(t->Headers, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(t->ExpiresIn, 900);
  // Absent values and unknown members are accepted at this stage; a missing URL is only refused
  // later, by the upload itself. A member that is present with the wrong type fails the decoding,
  // as the cases below show.
  EXPECT_TRUE(DecodeUploadTarget("null"));
  EXPECT_TRUE(DecodeUploadTarget(R"({"key": "k", "extra": [1]})"));
  EXPECT_FALSE(DecodeUploadTarget(R"({"key": 5})"));
  EXPECT_FALSE(DecodeUploadTarget(R"({"headers": {"a": 1}})"));
  // A fractional number is refused, not rounded to 1 or 2.
  EXPECT_FALSE(DecodeUploadTarget(R"({"expires_in": 1.5})"));
  EXPECT_FALSE(DecodeUploadTarget(R"([])"));
  EXPECT_FALSE(DecodeUploadTarget(R"({"key": )"));
}

TEST(SpacesUploader, TwoStepUpload) {
  sims::HeadOffice ho;
  // The base ends in a slash here. The paths checked below hold a single slash at the join, so the
  // uploader has to cope with bases written either way.
  SpacesUploader up(ho.url() + "/", ho.token());
  std::string jpeg = face_jpeg();
  auto key = up.UploadBytes(Context::background(), jpeg);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_THAT(*key, StartsWith("faces/demo-shop/"));
  Json u = stored(ho, *key);
  ASSERT_FALSE(u.is_null());
  // Tells the signed PUT apart from the direct post, which the simulator records as "faces".
  EXPECT_EQ(u["via"], "upload-url");
  EXPECT_EQ(u["bytes"], jpeg.size());
  EXPECT_EQ(u["sha256"], sha256_hex(jpeg));
  EXPECT_EQ(u["content_type"], "image/jpeg");
  EXPECT_EQ(u["jpeg"], true);
  // Polled, so the test does not rely on the PUT being in the request log at the moment
  // UploadBytes returns.
  ASSERT_TRUE(testutil::eventually([&] { return !ho.requests_to("/storage/" + *key).empty(); }));
  EXPECT_EQ(ho.requests_to("/api/agent/upload-url").size(), 1u);
  EXPECT_THAT(ho.requests_to("/api/agent/faces"), IsEmpty());
  // The bytes stored are the bytes sent.
  net::HttpClient http;
  auto back = http.send(Context::background(), {.url = ho.url() + "/_sim/uploads/" + *key});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, jpeg);
}

TEST(SpacesUploader, UploadOfAFileLeavesTheFile) {
  sims::HeadOffice ho;
  testutil::TempDir dir;
  std::string path = dir.file("face.jpg");
  testutil::write_text(path, face_jpeg());
  SpacesUploader up(ho.url(), ho.token());
  auto key = up.Upload(Context::background(), path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(stored(ho, *key)["sha256"], sha256_hex(face_jpeg()));
  // Upload only reads the file. Removing it is left to the caller, and the bridge test at the end
  // checks that the bridge does so.
  EXPECT_TRUE(testutil::exists(path));
}

TEST(SpacesUploader, FallsBackToTheDirectPost) {
  // With this flag the simulator answers 501 on the upload-url route, as the last assertion
  // confirms. That status is what lets the uploader try the direct post.
  sims::HeadOffice ho({"--no-upload-url"});
  SpacesUploader up(ho.url(), ho.token());
  std::string jpeg = face_jpeg();
  auto key = up.UploadBytes(Context::background(), jpeg);
  ASSERT_TRUE(key) << key.error().text();
  Json u = stored(ho, *key);
  ASSERT_FALSE(u.is_null());
  EXPECT_EQ(u["via"], "faces");
  EXPECT_EQ(u["content_type"], "image/jpeg");
  EXPECT_EQ(u["sha256"], sha256_hex(jpeg));
  ASSERT_TRUE(testutil::eventually([&] { return ho.requests_to("/api/agent/faces").size() == 1; }));
  // One request shows that the uploader asked once and took the 501 as final, with no retry before
  // falling back.
  auto asked = ho.requests_to("/api/agent/upload-url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["status"], 501);
}

TEST(SpacesUploader, NoImageStorage) {
  sims::HeadOffice ho({"--no-images"});
  SpacesUploader up(ho.url(), ho.token());
  auto r = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(r);
  // Callers tell "this server keeps no images" from a real failure by the error's identity, so it
  // has to survive the trip through both routes. The text alone would not be enough for them.
  EXPECT_TRUE(r.error().is(ErrImagesNotStored));
  EXPECT_EQ(r.error().text(), "server does not store images");
  ASSERT_TRUE(testutil::eventually([&] { return ho.requests_to("/api/agent/faces").size() == 1; }));
  // Both routes were asked once: the 501 for the target leads to the direct post, and the 501 from
  // that ends the attempt.
  EXPECT_EQ(ho.requests_to("/api/agent/upload-url").size(), 1u);
  EXPECT_THAT(ho.call("GET", "/_sim/uploads"), IsEmpty());
}

TEST(SpacesUploader, NoTokenOrBaseMeansNoStorageAndNoRequest) {
  sims::HeadOffice ho;
  testutil::TempDir dir;
  std::string path = dir.file("face.jpg");
  testutil::write_text(path, face_jpeg());
  // Covers a blank token, a blank base and both blank by default construction. The file at path
  // exists and holds a real image, so a failure here can only come from the missing settings and
  // not from reading the file.
  for (auto up : {SpacesUploader(ho.url(), ""), SpacesUploader("", "token"), SpacesUploader()}) {
    auto a = up.Upload(Context::background(), path);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(ErrImagesNotStored));
    auto b = up.UploadBytes(Context::background(), "x");
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is(ErrImagesNotStored));
  }
  // Six calls leave the log empty, so the settings are checked before anything is sent.
  EXPECT_THAT(ho.call("GET", "/_sim/requests"), IsEmpty());
}

TEST(SpacesUploader, RejectedToken) {
  sims::HeadOffice ho;
  SpacesUploader up(ho.url(), "not-a-token");
  auto r = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(r);
  // The message is built from the step's name, the status with its reason phrase, and the reply
  // body, which here is a JSON object.
  EXPECT_THAT(r.error().text(), StartsWith("upload url returned 401 Unauthorized: {"));
  EXPECT_THAT(r.error().text(), HasSubstr("unauthorized"));
  // A 401 is a plain failure. Only a 501 opens the direct route, so the image is not posted with a
  // token that was already refused.
  EXPECT_THAT(ho.requests_to("/api/agent/faces"), IsEmpty());
}

TEST(SpacesUploader, IncompleteTargetIsNotTriedDirectly) {
  sims::HeadOffice ho;
  // Replaces the route's reply with a 200 that names a key but gives no URL. The body decodes, so
  // the failure has to come from the check for completeness that follows the decoding.
  ho.call("POST", "/_sim/errors",
          {{"method", "POST"}, {"path", "/api/agent/upload-url"}, {"status", 200}, {"text", R"({"key": "faces/x.jpg"})"}});
  SpacesUploader up(ho.url(), ho.token());
  auto r = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server returned an incomplete upload target");
  EXPECT_THAT(ho.requests_to("/api/agent/faces"), IsEmpty());
}

TEST(SpacesUploader, TargetRequestFails) {
  sims::HeadOffice ho;
  // The blanks round "busy" show that the reply body is trimmed before it goes into the error
  // text.
  ho.call("POST", "/_sim/errors", {{"method", "POST"}, {"path", "/api/agent/upload-url"}, {"status", 503}, {"text", "  busy  "}});
  SpacesUploader up(ho.url(), ho.token());
  auto r = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload url returned 503 Service Unavailable: busy");
}

TEST(SpacesUploader, TargetRefusesThePut) {
  sims::HeadOffice ho;
  // A complete target whose signature the simulator's storage does not accept. The first step
  // succeeds and the PUT gets the 403.
  std::string bogus = Json{{"key", "faces/demo-shop/k.jpg"}, {"url", ho.url() + "/storage/faces/demo-shop/k.jpg?sig=nope"}}.dump();
  ho.call("POST", "/_sim/errors", {{"method", "POST"}, {"path", "/api/agent/upload-url"}, {"status", 200}, {"text", bogus}});
  SpacesUploader up(ho.url(), ho.token());
  auto r = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(r);
  // "upload returned" names the PUT, while "upload url returned" names the request for a target,
  // so the wording shows which step failed.
  EXPECT_THAT(r.error().text(), StartsWith("upload returned 403 Forbidden: {"));
  EXPECT_THAT(r.error().text(), HasSubstr("bad_signature"));
}

TEST(SpacesUploader, DirectPostFailures) {
  sims::HeadOffice ho({"--no-upload-url"});
  SpacesUploader up(ho.url(), ho.token());
  // Each canned reply is posted just before the upload that should meet it, so the order of these
  // three blocks matters. The simulator still answers 501 for the target, which leads every
  // attempt to the direct post.
  ho.call("POST", "/_sim/errors", {{"method", "POST"}, {"path", "/api/agent/faces"}, {"status", 500}, {"text", "down"}});
  auto a = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "upload face returned 500 Internal Server Error: down");

  // A success status is not enough: without a key nothing could refer to the stored image, so the
  // upload counts as failed.
  ho.call("POST", "/_sim/errors", {{"method", "POST"}, {"path", "/api/agent/faces"}, {"status", 201}, {"text", "{}"}});
  auto b = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "server stored the face but named no key for it");

  ho.call("POST", "/_sim/errors", {{"method", "POST"}, {"path", "/api/agent/faces"}, {"status", 200}, {"text", "{"}});
  auto c = up.UploadBytes(Context::background(), face_jpeg());
  ASSERT_FALSE(c);
  // A reply that cannot be parsed must not look like a server without image storage, which the
  // bridge passes over without logging. The parser's wording is not pinned down here.
  EXPECT_FALSE(c.error().is(ErrImagesNotStored));
}

TEST(SpacesUploader, SizeLimits) {
  sims::HeadOffice ho;
  testutil::TempDir dir;
  SpacesUploader up(ho.url(), ho.token());
  // The content is no JPEG at all, so this also shows that the uploader checks the size and not
  // the format.
  std::string exact(kMaxImageBytes, '\xab');
  testutil::write_text(dir.file("exact.jpg"), exact);
  auto ok = up.Upload(Context::background(), dir.file("exact.jpg"));
  ASSERT_TRUE(ok) << ok.error().text();
  // The limit is inclusive: 2097152 bytes go through and 2097153 do not.
  EXPECT_EQ(stored(ho, *ok)["bytes"], kMaxImageBytes);

  testutil::write_text(dir.file("big.jpg"), exact + "x");
  auto big = up.Upload(Context::background(), dir.file("big.jpg"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "image is 2097153 bytes, over the 2097152 limit");
  // The same bytes go in through both entry points, because a limit checked only on the file's
  // size would let oversized memory buffers through.
  auto big_bytes = up.UploadBytes(Context::background(), exact + "x");
  ASSERT_FALSE(big_bytes);
  EXPECT_EQ(big_bytes.error().text(), "image is 2097153 bytes, over the 2097152 limit");

  testutil::write_text(dir.file("empty.jpg"), "");
  auto empty = up.Upload(Context::background(), dir.file("empty.jpg"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "image file is empty");
  // The wording differs from the file case, "image is empty" against "image file is empty", so the
  // log tells which entry point was used.
  auto empty_bytes = up.UploadBytes(Context::background(), "");
  ASSERT_FALSE(empty_bytes);
  EXPECT_EQ(empty_bytes.error().text(), "image is empty");

  auto missing = up.Upload(Context::background(), dir.file("missing.jpg"));
  ASSERT_FALSE(missing);
  // The text pairs the failing call and its path with the system's message for a file that does
  // not exist.
  EXPECT_EQ(missing.error().text(), "stat " + dir.file("missing.jpg") + ": No such file or directory");
  // Only the exact one asked for a target.
  EXPECT_EQ(ho.requests_to("/api/agent/upload-url").size(), 1u);
}

TEST(SpacesUploader, HeadOfficeDown) {
  // Nothing should be listening on a port that was just free, so the connection fails. The token
  // is not blank, because a blank one would end the call before any request.
  SpacesUploader up("http://127.0.0.1:" + std::to_string(testutil::free_port()), "token");
  auto r = up.UploadBytes(Context::background(), "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("ask for an upload url: POST \"http://127.0.0.1:"));
}

// What the PUT carries, seen by a stand-in storage.
TEST(SpacesUploader, PutCarriesTheTargetHeadersAndNoToken) {
  net::LoopbackServer fake;
  // The handlers run on the server's threads while the test body reads the same variables, so both
  // sides take this lock.
  std::mutex mu;
  httplib::Headers put_headers;
  std::string put_body;
  fake.http().Post("/api/agent/upload-url", [&](const httplib::Request&, httplib::Response& res) {
    // The URL is built when the request arrives, by which time the server has been started. The
    // content-length of 1 is deliberately false and is checked against the real length below.
    Json t{{"key", "k1"},
           {"url", fake.url() + "/put/here"},
           {"headers", {{"content-type", "image/jpeg"}, {"x-amz-acl", "private"}, {"content-length", "1"}}},
           {"expires_in", 60}};
    res.set_content(t.dump(), "application/json");
  });
  fake.http().Put("/put/here", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    put_headers = req.headers;
    put_body = req.body;
    res.status = 201;
  });
  ASSERT_TRUE(fake.start());
  SpacesUploader up(fake.url(), "tok");
  auto key = up.UploadBytes(Context::background(), "jpeg bytes");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "k1");
  std::lock_guard g(mu);
  EXPECT_EQ(put_body, "jpeg bytes");
  auto header = [&](const char* name) {
    auto it = put_headers.find(name);
    return it == put_headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "image/jpeg");
  EXPECT_EQ(header("X-Amz-Acl"), "private");
  // "jpeg bytes" is 10 bytes long. The length comes from the body, and the target's "1" must not
  // reach the wire, or storage would read a single byte.
  EXPECT_EQ(header("Content-Length"), "10");
  // The PUT may go to another host than head office, so the agent's token must stay out of it.
  EXPECT_EQ(header("Authorization"), "<none>");
  fake.stop();
}

TEST(SpacesUploader, PutWithoutContentTypeSendsNone) {
  net::LoopbackServer fake;
  std::mutex mu;
  std::string put_type = "<unset>", ask_type = "<unset>", ask_auth;
  fake.http().Post("/api/agent/upload-url", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    ask_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
    ask_auth = req.get_header_value("Authorization");
    // No headers member is given, so the uploader has nothing to copy and must not make up a
    // content type for the PUT.
    res.set_content(Json{{"key", "k2"}, {"url", fake.url() + "/put"}}.dump(), "application/json");
  });
  fake.http().Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    put_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
    res.status = 200;
  });
  ASSERT_TRUE(fake.start());
  SpacesUploader up(fake.url(), "tok");
  ASSERT_TRUE(up.UploadBytes(Context::background(), "b"));
  std::lock_guard g(mu);
  EXPECT_EQ(put_type, "<none>");
  EXPECT_EQ(ask_type, "<none>");
  EXPECT_EQ(ask_auth, "Bearer tok");
  fake.stop();
}

// The bridge with the real uploader and head office: a 501 from both routes leaves the visit
// without an image, logs nothing and removes the file.
TEST(SpacesUploader, BridgeWithoutImageStorage) {
  sims::HeadOffice ho({"--no-images"});
  SpacesUploader up(ho.url(), ho.token());
  testutil::TempDir dir;
  std::string face = dir.file("face.jpg");
  testutil::write_text(face, face_jpeg());
  // Keeps a copy of each payload and always succeeds, so what the bridge queued can be read
  // afterwards. The first argument is ignored.
  struct Q : Queue {
    std::vector<Payload> got;
    Result<void> Append(std::string_view, const Payload& p) override {
      got.push_back(p);
      return {};
    }
  } queue;
  std::vector<std::string> lines;
  // Collects whatever the bridge logs. The sink holds a reference to lines, which is declared
  // first and so outlives the logger.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Logger::Zone::utc);
  // The face file lies directly in the directory given as ImageRoot.
  Bridge b({.queue = &queue, .TopicPrefix = "cv/demo.demo-shop", .Log = &log, .uploader = &up, .ImageRoot = dir.path()});
  ASSERT_TRUE(b.Handle(Context::background(),
                       Event{.Type = "person.new", .CameraID = "door", .TS = 5, .Data = {{"identity_id", 1}, {"image_path", face}}}));
  ASSERT_EQ(queue.got.size(), 1u);
  // The visit is still queued, only without a key, since missing image storage is a normal setup
  // and not an error.
  EXPECT_FALSE(queue.got[0].image_key);
  EXPECT_FALSE(testutil::exists(face));
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace corvane::bridge
