/*
 * Exercises the embedding client against an in-process server with settable answers, a port where
 * nothing answers, a server that stalls, and the engine simulator with its credentials file.
 * FakeEngine records the path and Authorization header of each request it matches, so tests can
 * check what was sent as well as what came back. Decoder cases call DecodeEmbedding directly and
 * need no server. The simulator tests read the credentials from the file below its data directory,
 * so the engine has to be constructed before that file is read.
 */
#include "agent/pkg/bridge/embeddings.hpp"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in engine that answers every embedding request with what the test sets.
class FakeEngine {
 public:
  // The handler runs on the server's side while the test thread may call answer(), so both take mu
  // before touching the status, the body or the recorded lists. A server that fails to start
  // throws here, which fails the test before any request is made.
  FakeEngine() {
    server.http().Get(R"(/api/identities/(-?\d+)/embedding)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      paths.push_back(req.path);
      auths.push_back(req.get_header_value("Authorization"));
      res.status = status;
      res.set_content(body, "application/json");
    });
    if (!server.start()) throw std::runtime_error("fake engine did not start");
  }
  void answer(int s, std::string b) {
    std::lock_guard g(mu);
    status = s;
    body = std::move(b);
  }

  net::LoopbackServer server;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"identity_id": 7, "model": "arcface-r100", "embedding": [0.1, -0.5, 1, 0.123456789]})";
  std::vector<std::string> paths;
  std::vector<std::string> auths;
};

TEST(EngineEmbeddings, AsksTheEngineWithBasicAuthentication) {
  FakeEngine engine;
  // Both slashes have to go: if one stayed, the path would begin with "//api" and miss the
  // server's route.
  EngineEmbeddings e(engine.server.url() + "//", "corvane", "s3cret");
  EXPECT_EQ(e.Base, engine.server.url());
  auto r = e.Embedding(Context::background(), 7);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Model, "arcface-r100");
  // The values are parsed as doubles and then narrowed, so they are compared with float literals.
  // The body's extra "identity_id" field must not disturb decoding.
  EXPECT_EQ(r->Vector, std::vector<float>({0.1f, -0.5f, 1.0f, 0.123456789f}));
  EXPECT_EQ(engine.paths, std::vector<std::string>{"/api/identities/7/embedding"});
  EXPECT_EQ(engine.auths, std::vector<std::string>{"Basic " + base64_encode("corvane:s3cret")});
}

TEST(EngineEmbeddings, NoUserNoAuthentication) {
  FakeEngine engine;
  // The user name alone decides whether credentials are sent, so this password must not show up. A
  // missing header is recorded as an empty string.
  EngineEmbeddings e(engine.server.url(), "", "ignored");
  ASSERT_TRUE(e.Embedding(Context::background(), 12));
  EXPECT_EQ(engine.auths, std::vector<std::string>{""});
}

TEST(EngineEmbeddings, StatusOtherThan200) {
  FakeEngine engine;
  EngineEmbeddings e(engine.server.url(), "u", "p");
  struct Case {
    int status;
    const char* want;
  };
  // 204 is a success code in HTTP but still an error here, because only a 200 is decoded. No Creds
  // is set, so the 401 takes the same path as the others and the four cases make exactly four
  // requests.
  for (auto c : {Case{404, "engine returned 404 Not Found"}, Case{401, "engine returned 401 Unauthorized"},
                 Case{500, "engine returned 500 Internal Server Error"}, Case{204, "engine returned 204 No Content"}}) {
    engine.answer(c.status, "no such identity");
    auto r = e.Embedding(Context::background(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A 401 is not retried.
  EXPECT_EQ(engine.paths.size(), 4u);
}

TEST(EngineEmbeddings, Answers) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;  // empty: success
  };
  // A want_error of "?" means that decoding must fail with some non-empty text, without fixing the
  // words. The other errors are compared in full, and an empty string expects success.
  const Case cases[] = {
      {"empty list", R"({"model": "m", "embedding": []})", "engine returned an empty embedding"},
      {"missing list", R"({"model": "m"})", "engine returned an empty embedding"},
      {"null list", R"({"model": "m", "embedding": null})", "engine returned an empty embedding"},
      {"null answer", "null", "engine returned an empty embedding"},
      {"no model is fine", R"({"embedding": [1]})", ""},
      {"integers", R"({"model": "m", "embedding": [1, -2, 0]})", ""},
      {"broken", R"({"model": "m", "embedding": [1,)", "?"},
      {"not an object", R"([1, 2])", "?"},
      {"text values", R"({"model": "m", "embedding": ["1"]})", "?"},
      {"model not text", R"({"model": 5, "embedding": [1]})", "?"},
      {"too big for 32 bits", R"({"model": "m", "embedding": [1e39]})", "embedding value 1e+39 does not fit a 32-bit float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeEmbedding(c.body);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      if (c.want_error != "?") {
        EXPECT_EQ(r.error().text(), c.want_error);
      }
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

TEST(EngineEmbeddings, AnswerOverOneMiBDoesNotDecode) {
  FakeEngine engine;
  std::string big = R"({"model": "m", "embedding": [1)";
  while (big.size() <= kEmbeddingBodyLimit) big += ",0.5";
  // The closing "]}" makes the text valid JSON, so only the size cap can make this call fail. The
  // loop above stops at the first length over the cap, which keeps the body just past 1 MiB.
  engine.answer(200, big + "]}");
  EngineEmbeddings e(engine.server.url(), "", "");
  EXPECT_FALSE(e.Embedding(Context::background(), 1));
}

TEST(EngineEmbeddings, EngineDown) {
  // The request fails before there is any status, so this covers the transport error, whose text
  // has to name the method and the full URL.
  EngineEmbeddings e("http://127.0.0.1:" + std::to_string(testutil::free_port()), "", "");
  auto r = e.Embedding(Context::background(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("GET \"http://127.0.0.1:"));
  EXPECT_THAT(r.error().text(), HasSubstr("/api/identities/1/embedding"));
}

TEST(EngineEmbeddings, EndsWithTheContext) {
  net::LoopbackServer slow;
  slow.http().Get(R"(/api/identities/(\d+)/embedding)", [&](const httplib::Request&, httplib::Response& res) {
    (void)slow.context().sleep(20s);
    // Even a late "{}" would give an error, for want of a list, so the failed result alone proves
    // little. The elapsed time checked below is what shows that the request was cut short.
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(slow.start());
  EngineEmbeddings e(slow.url(), "", "");
  auto start = std::chrono::steady_clock::now();
  // The context allows 200 ms and the client itself 10 s. Ending in under 5 s therefore shows that
  // the context stopped the request and not the client's own limit.
  auto r = e.Embedding(Context::background().with_timeout(200ms), 1);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  slow.stop(100ms);
}

// The real engine simulator: the same unit vector for an identity every time.
TEST(EngineEmbeddings, AgainstTheEngineSimulator) {
  testutil::TempDir dir;
  sims::Engine engine({.data_dir = dir.file("state"), .env = {{"CORVANE_SIM_VISIT_SECONDS", "off"}}});
  auto creds = config::EngineCredentials(dir.file("state") + "/data/api_credentials.txt");
  ASSERT_FALSE(creds.user.empty());
  EngineEmbeddings e(engine.url(), creds.user, creds.password);
  auto a = e.Embedding(Context::background(), 5);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Vector.size(), 128u);
  EXPECT_FALSE(a->Model.empty());
  double norm = 0;
  for (float v : a->Vector) norm += double(v) * v;
  // The sum of squares is compared without a square root, since a unit vector gives 1 either way.
  // The tolerance absorbs float rounding across the 128 values.
  EXPECT_NEAR(norm, 1.0, 1e-5);
  auto b = e.Embedding(Context::background(), 5);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  auto zero = e.Embedding(Context::background(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "engine returned 404 Not Found");

  // No Creds is set on this client, so the rejection comes straight back as an error.
  EngineEmbeddings wrong(engine.url(), creds.user, "wrong");
  auto denied = wrong.Embedding(Context::background(), 5);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "engine returned 401 Unauthorized");
}

// A PC whose engine wrote its credentials only after the pipeline was built: the holder
// follows the file, and a rejection is repeated once with what the file holds now.
TEST(EngineEmbeddings, FollowsCredentialsTheEngineWritesLater) {
  testutil::TempDir dir;
  sims::Engine engine({.data_dir = dir.file("state"), .env = {{"CORVANE_SIM_VISIT_SECONDS", "off"}}});
  std::string file = dir.file("state") + "/data/api_credentials.txt";
  auto written = config::EngineCredentials(file);
  ASSERT_FALSE(written.user.empty());

  // Known at start as nothing: the holder reads the file on first use.
  EngineEmbeddings fresh(engine.url(), "", "");
  // This file does not exist, so the holder has no user to offer and the request goes out without
  // authentication. Refresh() finds nothing newer after the 401, and the call must end with the
  // error instead of looping.
  fresh.Creds = std::make_shared<config::Creds>(dir.file("nowhere-yet.txt"), "", "");
  auto none = fresh.Embedding(Context::background(), 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "engine returned 401 Unauthorized");
  // Swapping the holder on the same client is enough, because Embedding consults Creds on each
  // call.
  fresh.Creds = std::make_shared<config::Creds>(file, "", "");
  auto got = fresh.Embedding(Context::background(), 5);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Vector.size(), 128u);

  // Fixed credentials are never replaced from the file.
  EngineEmbeddings fixed(engine.url(), written.user, "wrong");
  // The file holds a pair that works, so a success here would mean that it had displaced the
  // configured password.
  fixed.Creds = std::make_shared<config::Creds>(file, written.user, "wrong");
  auto denied = fixed.Embedding(Context::background(), 5);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "engine returned 401 Unauthorized");
}

TEST(EngineEmbeddings, EngineSimulatorWithEmptyEmbeddings) {
  testutil::TempDir dir;
  sims::Engine engine({.data_dir = dir.file("state"),
                       .env = {{"CORVANE_SIM_VISIT_SECONDS", "off"}, {"CORVANE_SIM_EMPTY_EMBEDDING", "1"}}});
  auto creds = config::EngineCredentials(dir.file("state") + "/data/api_credentials.txt");
  EngineEmbeddings e(engine.url(), creds.user, creds.password);
  auto r = e.Embedding(Context::background(), 5);
  ASSERT_FALSE(r);
  // This text comes from the decoder, which is reached only on a 200, so the case differs from an
  // unknown identity's 404.
  EXPECT_EQ(r.error().text(), "engine returned an empty embedding");
}

}  // namespace
}  // namespace corvane::bridge
