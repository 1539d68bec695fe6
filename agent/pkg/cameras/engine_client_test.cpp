/*
 * Checks EngineClient over real HTTP against a FakePeer, which records what was sent and answers
 * as the test dictates. The table tests build a new peer and client for each case, so request
 * counts and positions in `seen()` belong to that case alone. The tests cover the requests on the
 * wire, the decoding and cutting of answers, the repeat after a 401 and the polling of a walk-past
 * check. Polling tests shorten PlacementPoll, and where needed PlacementSlack, before calling
 * Placement, to replace waits of seconds with milliseconds.
 */
#include "agent/pkg/cameras/engine_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>

#include "agent/pkg/cameras/fake_peer.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePeer;
using testing::Seen;

const Context bg = Context::background();

TEST(EngineClient, NewTrimsTheBase) {
  // Two slashes show that the whole trailing run is removed, not just one.
  auto c = NewEngineClient("http://127.0.0.1:8010//", "u", "p");
  EXPECT_EQ(c->Base, "http://127.0.0.1:8010");
  EXPECT_EQ(c->User, "u");
  EXPECT_EQ(c->Password, "p");
  EXPECT_EQ(c->Creds, nullptr);
}

TEST(EngineClient, RequestsCarryTheRightMethodPathAndBody) {
  Local cam{.ID = "cam-1", .Host = "10.0.0.5", .Port = 554, .Path = "/live"};
  struct Case {
    std::string name;
    std::function<Result<void>(EngineClient&)> op;
    std::string method, target;
    json::Json body;  // null: no body expected
  };
  // The id "a/b" goes unchanged into the body of an add but is escaped as a%2Fb in a path, where a
  // bare slash would split the segment. The update case expects an empty "id" although `cam` has
  // one.
  std::vector<Case> cases{
      {"update", [&](EngineClient& c) { return c.Update(bg, "cam-1", cam); }, "PATCH", "/api/cameras/cam-1",
       {{"id", ""}, {"host", "10.0.0.5"}, {"port", 554}, {"path", "/live"}, {"connected", false}}},
      {"add", [&](EngineClient& c) { return c.Add(bg, Local{.ID = "a/b", .Label = "Door"}); }, "POST",
       "/api/cameras", {{"id", "a/b"}, {"label", "Door"}, {"connected", false}}},
      {"remove with a space", [](EngineClient& c) { return c.Remove(bg, "front door"); }, "DELETE",
       "/api/cameras/front%20door", nullptr},
      {"remove with a slash", [](EngineClient& c) { return c.Remove(bg, "a/b"); }, "DELETE", "/api/cameras/a%2Fb",
       nullptr},
      {"frame with width and quality",
       [](EngineClient& c) -> Result<void> {
         // Frame returns a string, so the lambda drops the picture and passes on just the error to
         // fit the common `op` type.
         if (auto r = c.Frame(bg, "a/b", 640, 60); !r) return fail(r.error());
         return {};
       },
       "GET", "/api/cameras/a%2Fb/frame.jpg?quality=60&width=640", nullptr},
      {"frame with width only",
       [](EngineClient& c) -> Result<void> {
         if (auto r = c.Frame(bg, "door", 320, 0); !r) return fail(r.error());
         return {};
       },
       "GET", "/api/cameras/door/frame.jpg?width=320", nullptr},
      {"snapshot",
       [](EngineClient& c) -> Result<void> {
         if (auto r = c.Snapshot(bg, "front door"); !r) return fail(r.error());
         return {};
       },
       "GET", "/api/cameras/front%20door/frame.jpg", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer engine;
    // The added slash must not reach the wire; untrimmed, the target would start with "//api".
    auto client = NewEngineClient(engine.url() + "/", "corvane", "pw");
    // No handler is set, so the peer answers 200 with an empty body. That suits these operations
    // because none of them decodes JSON; List or Test would fail here.
    ASSERT_TRUE(tc.op(*client));
    auto seen = engine.seen();
    // Must be an ASSERT, since the lines below index the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, tc.method);
    EXPECT_EQ(seen[0].target, tc.target);
    EXPECT_EQ(seen[0].auth, "Basic " + base64_encode("corvane:pw"));
    if (tc.body.is_null()) {
      EXPECT_EQ(seen[0].body, "");
    } else {
      EXPECT_EQ(seen[0].content_type, "application/json");
      // Compared as parsed values, so key order and spacing in the sent text do not matter.
      EXPECT_EQ(json::Json::parse(seen[0].body), tc.body);
    }
  }
}

TEST(EngineClient, NoAuthorizationWithoutAUserName) {
  FakePeer engine;
  // One answer serves both calls: List decodes it as an empty array and Frame takes it as plain
  // bytes.
  engine.answer([](const Seen&) { return Answer{.body = "[]"}; });
  auto client = NewEngineClient(engine.url(), "", "ignored");
  ASSERT_TRUE(client->List(bg));
  ASSERT_TRUE(client->Frame(bg, "door", 0, 0));
  for (const auto& s : engine.seen()) EXPECT_EQ(s.auth, "");
}

TEST(EngineClient, ListAndTestDecodeTheirAnswers) {
  FakePeer engine;
  // List and Test share this peer, so the answer is chosen by target.
  engine.answer([](const Seen& s) {
    if (s.target == "/api/cameras/test") {
      return Answer{.body = R"({"ok": true, "width": 1920, "height": 1080, "snapshot_jpeg_b64": "/9j/"})"};
    }
    return Answer{.body = R"([{"id": "door", "label": "Door", "host": "h", "port": 554, "connected": true,
                               "has_password": true, "tuning": {"gate": 0.5}}, {"id": "yard"}])"};
  });
  auto client = NewEngineClient(engine.url(), "u", "p");
  auto list = client->List(bg);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The answer's "has_password" key has no counterpart in the expected value, so decoding has to
  // tolerate it.
  EXPECT_EQ((*list)[0], (Local{.ID = "door", .Label = "Door", .Host = "h", .Port = 554,
                               .Tuning = {{"gate", 0.5}}, .Connected = true}));
  // Keys absent from the answer leave their fields at the defaults.
  EXPECT_EQ((*list)[1], Local{.ID = "yard"});

  auto verdict = client->Test(bg, Local{.ID = "door", .Host = "h"});
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(*verdict, (TestResult{.OK = true, .Width = 1920, .Height = 1080, .Snapshot = "/9j/"}));
  // Index 1 because the List request was recorded first. "connected" is sent even when false,
  // while the unset label and port are left out.
  EXPECT_EQ(json::Json::parse(engine.seen()[1].body), (json::Json{{"id", "door"}, {"host", "h"}, {"connected", false}}));
}

TEST(EngineClient, ErrorAnswersBecomeErrorTexts) {
  struct Case {
    std::string name;
    Answer answer;
    std::function<std::string(EngineClient&)> op;
    // Empty means a decoding error, whose exact wording is not fixed here.
    std::string want;
  };
  auto list = [](EngineClient& c) { return error_text(c.List(bg)); };
  std::string long_body(5000, 'x');
  // In the last case the body is 1 MiB plus 2 bytes. The cut removes the closing bracket, so valid
  // JSON becomes undecodable.
  std::vector<Case> cases{
      {"500 with a JSON body", {500, "{\"error\":\"boom\"}\n"}, list,
       "engine 500 Internal Server Error: {\"error\":\"boom\"}"},
      {"404 with blanks around the text", {404, "  camera door not found \n", "text/plain"},
       [](EngineClient& c) { return error_text(c.Remove(bg, "door")); }, "engine 404 Not Found: camera door not found"},
      {"a long body is cut at 2048 bytes", {409, long_body, "text/plain"}, list,
       "engine 409 Conflict: " + std::string(2048, 'x')},
      {"frame errors carry only the status", {503, "camera not connected", "text/plain"},
       [](EngineClient& c) { return error_text(c.Frame(bg, "door", 640, 60)); }, "engine 503 Service Unavailable"},
      {"an undecodable answer", {200, "not json"}, list, ""},
      {"an answer over 1 MiB is not decoded", {200, "[" + std::string(1 << 20, ' ') + "]"}, list, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer engine;
    engine.answer([a = tc.answer](const Seen&) { return a; });
    auto client = NewEngineClient(engine.url(), "u", "p");
    std::string got = tc.op(*client);
    if (tc.want.empty()) {
      EXPECT_NE(got, "");  // a decoding error
      // The "engine " prefix marks a refusal by status; a 200 that cannot be decoded must not look
      // like one.
      EXPECT_FALSE(got.starts_with("engine ")) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST(EngineClient, FrameIsCutAtEightMiB) {
  FakePeer engine;
  // The peer sends 100 bytes more than the limit. The call still succeeds and returns exactly the
  // first 8 MiB.
  engine.answer([](const Seen&) { return Answer{.body = std::string(kEngineFrameLimit + 100, 'j'), .content_type = "image/jpeg"}; });
  auto client = NewEngineClient(engine.url(), "u", "p");
  auto pic = client->Frame(bg, "door", 0, 0);
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ(pic->size(), kEngineFrameLimit);
}

// The engine accepts only the password of the credentials file as it is when asked.
TEST(EngineClient, RejectedRequestIsRepeatedOnlyWithNewCredentials) {
  struct Case {
    std::string name;
    std::string start_user;  // a non-empty start makes the holder fixed
    bool engine_rewrites_file;
    bool use_holder;
    size_t want_requests;
    bool want_ok;
  };
  // In the first case the old password gets a 401, the file then holds the new one, Refresh finds
  // it and the second request passes: two requests. In the others there is nothing new to follow,
  // so the first refusal is final.
  std::vector<Case> cases{
      {"file changed after the rejection", "", true, true, 2, true},
      {"file unchanged", "", false, true, 1, false},
      {"fixed credentials are not refreshed", "corvane", true, true, 1, false},
      {"no holder", "", true, false, 1, false},
  };
  // Frames follow the file like every other request: a PC whose engine writes its credentials
  // after the agent started must not get 401 for every picture.
  struct Op {
    std::string name;
    std::function<std::string(EngineClient&)> call;  // the error text, empty on success
    // The texts differ because Frame discards the body of a refusal while List quotes it.
    std::string refused;
  } ops[] = {
      {"list", [](EngineClient& c) { return error_text(c.List(bg)); }, "engine 401 Unauthorized: bad credentials"},
      {"frame", [](EngineClient& c) { return error_text(c.Frame(bg, "door", 0, 0)); }, "engine 401 Unauthorized"},
  };
  for (const auto& op : ops) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(op.name + ": " + tc.name);
      testutil::TempDir dir;
      std::string file = dir.file("api_credentials.txt");
      testutil::write_text(file, "username=corvane\npassword=old\n");
      // Declared after `file`, so it is destroyed first and the server stops before the string its
      // handler refers to is gone.
      FakePeer engine;
      engine.answer([&](const Seen& s) {
        if (s.auth == "Basic " + base64_encode("corvane:new")) return Answer{.body = "[]"};
        // Written before the 401 is sent, so the new password is already in the file when the
        // client reacts by refreshing.
        if (tc.engine_rewrites_file) testutil::write_text(file, "username=corvane\npassword=new\n");
        return Answer{401, "bad credentials\n", "text/plain"};
      });
      auto client = NewEngineClient(engine.url(), "corvane", "old");
      // With an empty start user the holder takes its credentials from the file; otherwise it is
      // fixed to the old password and the rewritten file must make no difference.
      if (tc.use_holder) client->Creds = std::make_shared<config::Creds>(file, tc.start_user, tc.start_user.empty() ? "" : "old");
      auto err = op.call(*client);
      EXPECT_EQ(engine.seen().size(), tc.want_requests);
      EXPECT_EQ(err.empty(), tc.want_ok) << err;
      if (!tc.want_ok) {
        EXPECT_EQ(err, op.refused);
      }
    }
  }
}

TEST(EngineClient, PlacementPollsUntilTheCheckStops) {
  struct Case {
    std::string name;
    int running_polls;  // GETs answered with "running" true before the final one
    // "null" is a marker for leaving the key out, not a JSON null that gets sent.
    std::string final_running;  // JSON value of "running" in the final answer
    int64_t seconds;
    int want_gets_at_least;
    bool want_running;
  };
  // With two running polls the third GET says false, hence at least 3. The last case has 0 seconds
  // plus 300 ms of slack; 1000 polls at 5 ms would need 5 seconds, so the deadline comes first.
  std::vector<Case> cases{
      {"stops when running turns false", 2, "false", 5, 3, false},
      {"a missing running ends it", 0, "null", 5, 1, false},
      {"running as text ends it", 0, "\"yes\"", 5, 1, false},
      {"still running at the deadline comes back as is", 1000, "true", 0, 1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer engine;
    // Atomic because the handler runs on the server's thread while the test reads the count.
    std::atomic<int> gets{0};
    engine.answer([&](const Seen& s) {
      if (s.method == "POST") return Answer{.body = R"({"running": true})"};
      int n = ++gets;
      if (n <= tc.running_polls) return Answer{.body = R"({"running": true, "elapsed": )" + std::to_string(n) + "}"};
      std::string running = tc.final_running == "null" ? "" : "\"running\": " + tc.final_running + ", ";
      return Answer{.body = "{" + running + R"("verdict": "good", "headline": "ok"})"};
    });
    auto client = NewEngineClient(engine.url(), "u", "p");
    client->PlacementPoll = 5ms;
    // The deadline case waits this out in full, so it sets how long that case takes.
    client->PlacementSlack = 300ms;
    auto r = client->Placement(bg, "door", tc.seconds);
    ASSERT_TRUE(r) << r.error().text();
    // A lower bound, because the number of polls before a deadline depends on timing.
    EXPECT_GE(gets.load(), tc.want_gets_at_least);
    // `contains` goes first, since indexing a missing key would insert it. The text "yes" does not
    // equal true, so that case counts as not running.
    EXPECT_EQ(r->contains("running") && (*r)["running"] == true, tc.want_running);
    auto seen = engine.seen();
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/cameras/door/commission");
    EXPECT_EQ(json::Json::parse(seen[0].body), (json::Json{{"seconds", tc.seconds}}));
    EXPECT_EQ(seen.back().target, "/api/cameras/door/commission");
  }
}

TEST(EngineClient, PlacementReportsTheEndOfItsContext) {
  FakePeer engine;
  engine.answer([](const Seen&) { return Answer{.body = R"({"running": true})"}; });
  auto client = NewEngineClient(engine.url(), "u", "p");
  client->PlacementPoll = 10ms;
  // Far shorter than the 25 seconds asked for, so the context ends the wait and not the check's
  // own deadline.
  auto ctx = bg.with_timeout(150ms);
  auto r = client->Placement(ctx, "door", 25);
  // The answers said running until then, yet the result is the context's error and not the last
  // answer.
  EXPECT_EQ(error_text(r), "context deadline exceeded");
}

TEST(EngineClient, PlacementIgnoresFailedPolls) {
  FakePeer engine;
  std::atomic<int> gets{0};
  engine.answer([&](const Seen& s) {
    if (s.method == "POST") return Answer{.body = R"({"running": true})"};
    // The first poll fails and is skipped; the second says the check has stopped. That makes
    // exactly two GETs.
    if (++gets == 1) return Answer{500, "busy", "text/plain"};
    return Answer{.body = R"({"running": false, "verdict": "poor"})"};
  });
  auto client = NewEngineClient(engine.url(), "u", "p");
  client->PlacementPoll = 5ms;
  auto r = client->Placement(bg, "door", 5);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value("verdict", ""), "poor");
  EXPECT_EQ(gets.load(), 2);
}

TEST(EngineClient, PlacementStartFailureIsReturnedAtOnce) {
  FakePeer engine;
  engine.answer([](const Seen&) { return Answer{404, "unknown camera", "text/plain"}; });
  auto client = NewEngineClient(engine.url(), "u", "p");
  EXPECT_EQ(error_text(client->Placement(bg, "door", 5)), "engine 404 Not Found: unknown camera");
  // A single request shows that no poll follows a refused start.
  EXPECT_EQ(engine.seen().size(), 1u);
}

TEST(EngineClient, TransportErrorsPassThrough) {
  // Nothing is expected to listen on a port just reported free, so the connection itself fails.
  auto client = NewEngineClient("http://127.0.0.1:" + std::to_string(testutil::free_port()), "u", "p");
  auto r = client->List(bg);
  ASSERT_FALSE(r);
  // The text starts with the method and not with "engine ", which tells a failed connection from a
  // refusal by the engine.
  EXPECT_TRUE(r.error().text().starts_with("GET ")) << r.error().text();
}

}  // namespace
}  // namespace corvane::cameras
