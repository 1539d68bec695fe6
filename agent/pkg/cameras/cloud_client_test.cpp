/*
 * Checks the head-office client against a fake HTTP peer that answers from a lambda and records
 * what it received. Tests usually set the answer, run one operation, then compare both the Result
 * and the recorded requests, so a wrong path, header or body shows even when the call succeeds.
 * Table-driven tests build a new peer for each case, which keeps request counts from leaking
 * between cases. Errors are compared by text, since that text is part of what callers get.
 */
#include "agent/pkg/cameras/cloud_client.hpp"

#include <gtest/gtest.h>

#include "agent/pkg/cameras/fake_peer.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::cameras {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePeer;
using testing::Seen;

const Context bg = Context::background();

TEST(CloudClient, NewTrimsTheBase) {
  auto c = NewCloudClient("https://ho.example/", "tok");
  EXPECT_EQ(c->Base, "https://ho.example");
  EXPECT_EQ(c->Token, "tok");
  EXPECT_FALSE(c->Upload);
}

TEST(CloudClient, WithoutATokenNothingIsSent) {
  FakePeer ho;
  auto c = NewCloudClient(ho.url(), "");
  // Counts uploader calls separately, because an upload through this callback would never show up
  // in the peer's list.
  int uploads = 0;
  c->Upload = [&](const Context&, std::string_view) -> Result<std::string> {
    uploads++;
    return std::string("key");
  };
  EXPECT_FALSE(c->Claimed());
  // The operations run while this list is built, so the peer and the upload counter must still be
  // untouched when they are checked below.
  std::vector<std::pair<std::string, std::string>> got{
      {"Desired", error_text(c->Desired(bg))},
      {"Report", error_text(c->Report(bg, Report{}))},
      {"Pending", error_text(c->Pending(bg))},
      {"Submit", error_text(c->Submit(bg, CheckResult{.CameraID = "door"}))},
      {"LiveWanted", error_text(c->LiveWanted(bg))},
      // Snapshots too, even with an uploader of its own: an unclaimed PC sends no pictures.
      {"PutSnapshot", error_text(c->PutSnapshot(bg, "door", "JPEG"))},
      {"UploadSnapshot", error_text(c->UploadSnapshot(bg, "JPEG"))},
  };
  for (const auto& [op, text] : got) EXPECT_EQ(text, "this PC is not claimed by a company yet") << op;
  auto r = c->Desired(bg);
  ASSERT_FALSE(r);
  // The text alone would also match an unrelated error with the same wording; is() checks that
  // callers can recognise the sentinel itself.
  EXPECT_TRUE(is(r.error(), ErrNotClaimed));
  EXPECT_TRUE(ho.seen().empty());
  EXPECT_EQ(uploads, 0);
}

TEST(CloudClient, RequestsCarryTheTokenAndTheirBodies) {
  FakePeer ho;
  ho.answer([](const Seen& s) {
    // The same path takes GET for the desired list and POST for reports, so the method has to be
    // part of the match.
    if (s.target == "/api/agent/cameras" && s.method == "GET") {
      return Answer{.body = R"({"cameras": [{"id": "hc-1", "camera_id": "door", "label": "Door", "port": 554,
                                            "enabled": true, "revision": 3, "tuning": {"gate": 1}}]})"};
    }
    if (s.target == "/api/agent/checks" && s.method == "GET") {
      return Answer{.body = R"({"checks": [{"camera_id": "door", "kind": "placement", "seconds": 20}]})"};
    }
    if (s.target == "/api/agent/live") return Answer{.body = R"({"cameras": ["hc-1", "hc-2"]})"};
    // Reached by the POSTs, whose answer body the client does not read.
    return Answer{.body = "{}"};
  });
  auto c = NewCloudClient(ho.url(), "tok");

  auto desired = c->Desired(bg);
  ASSERT_TRUE(desired) << desired.error().text();
  ASSERT_EQ(desired->size(), 1u);
  // Fields absent from the JSON, such as the host and path, must keep their defaults for this
  // whole-struct comparison to hold.
  EXPECT_EQ((*desired)[0], (Desired{.ID = "hc-1", .CameraID = "door", .Label = "Door", .Port = 554,
                                    .Tuning = {{"gate", 1}}, .Enabled = true, .Revision = 3}));
  auto jobs = c->Pending(bg);
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(*jobs, (std::vector<Job>{{"door", "placement", 20}}));
  auto wanted = c->LiveWanted(bg);
  ASSERT_TRUE(wanted) << wanted.error().text();
  EXPECT_EQ(*wanted, (std::vector<std::string>{"hc-1", "hc-2"}));

  ASSERT_TRUE(c->Report(bg, Report{}));
  Desired adopt{.CameraID = "cam-9", .Label = "cam-9", .Enabled = true};
  ASSERT_TRUE(c->Report(bg, Report{.States = {{"door", true, "k1"}, {"yard", false, ""}}, .Adopt = {adopt}}));
  ASSERT_TRUE(c->Submit(bg, CheckResult{.CameraID = "door", .OK = false, .Headline = "no"}));

  // The list follows call order: 0 to 2 are the three GETs, 3 the empty report, 4 the full report
  // and 5 the check result. Adding a call above shifts these indexes.
  auto seen = ho.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_EQ(s.auth, "Bearer tok");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/api/agent/cameras");
  EXPECT_EQ(seen[3].content_type, "application/json");
  // A report with no states and no adoptions leaves both keys out instead of sending empty lists.
  EXPECT_EQ(seen[3].body, "{}");
  // Parsed values are compared, so key order and spacing do not matter, but an extra or missing
  // key does. The "yard" state has an empty snapshot key and must omit it, whereas an adopted
  // camera writes its fields out even when they are empty or zero.
  EXPECT_EQ(json::Json::parse(seen[4].body),
            json::Json::parse(R"({"state": [{"camera_id": "door", "connected": true, "snapshot_key": "k1"},
                                            {"camera_id": "yard", "connected": false}],
                                  "adopt": [{"id": "", "camera_id": "cam-9", "label": "cam-9", "host": "",
                                             "port": 0, "path": "", "username": "", "password": "",
                                             "max_width": 0, "tuning": {}, "enabled": true, "revision": 0,
                                             "deleted": false}]})"));
  EXPECT_EQ(seen[5].target, "/api/agent/checks");
  // "ok" is sent even when false, while the unset text fields are left out.
  EXPECT_EQ(json::Json::parse(seen[5].body), (json::Json{{"camera_id", "door"}, {"ok", false}, {"headline", "no"}}));
}

TEST(CloudClient, AnswersAndStatuses) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want_error;  // "?" for any decoding error
    size_t want_cameras = 0;
  };
  // The oversized answer is valid JSON when whole: 13 characters, 4194304 spaces and "]}" make
  // 4194319 bytes. Cut at 4194304 it loses its closing brackets, so the decoding error shows that
  // the limit was applied. The 403 case carries a message in its body to show that the body stays
  // out of the error.
  std::vector<Case> cases{
      {"204 is an empty list", {204, ""}, ""},
      {"403 names the status only", {403, R"({"error": "forbidden", "message": "no"})"}, "head office: 403 Forbidden"},
      {"401 is an ordinary error", {401, "{}"}, "head office: 401 Unauthorized"},
      {"an undecodable answer", {200, "<html>"}, "?"},
      {"an answer over 4 MiB is not decoded", {200, R"({"cameras": [)" + std::string(4 << 20, ' ') + "]}"}, "?"},
      {"a list", {200, R"({"cameras": [{"camera_id": "a"}, {"camera_id": "b"}]})"}, "", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer ho;
    // The answer is copied into the lambda, so the peer does not depend on the loop variable.
    ho.answer([a = tc.answer](const Seen&) { return a; });
    auto r = NewCloudClient(ho.url(), "tok")->Desired(bg);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), tc.want_cameras);
    } else if (tc.want_error == "?") {
      ASSERT_FALSE(r);
      // The parser's wording is not pinned; the missing prefix is enough to tell a decoding error
      // from a refused status.
      EXPECT_FALSE(r.error().text().starts_with("head office")) << r.error().text();
    } else {
      EXPECT_EQ(error_text(r), tc.want_error);
    }
  }
}

TEST(CloudClient, SnapshotsGoThroughTheUploaderOrDirectly) {
  const Error& not_stored = contract::headoffice::ErrImagesNotStored;
  struct Case {
    std::string name;
    UploadFunc upload;
    std::string want_key, want_error;
    bool want_put;
  };
  // The second case wraps the sentinel, so it passes only if the client looks through the wrapping
  // and not just at the outer error. The third must return the upload error and leave the peer
  // without a request.
  std::vector<Case> cases{
      {"uploader gives a key", [](const Context&, std::string_view) -> Result<std::string> { return "img/1"; },
       "img/1", "", false},
      {"no image storage: put directly",
       [&](const Context&, std::string_view) -> Result<std::string> { return fail(wrap(not_stored, "upload")); }, "",
       "", true},
      {"another upload failure is returned",
       [](const Context&, std::string_view) -> Result<std::string> { return failf("upload: 500 Internal Server Error"); },
       "", "upload: 500 Internal Server Error", false},
      {"no uploader: put directly", nullptr, "", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer ho;
    ho.answer([](const Seen&) { return Answer{204, ""}; });
    auto c = NewCloudClient(ho.url(), "tok");
    // The nullptr case makes an empty std::function, which is what the client tests for before
    // calling it.
    c->Upload = tc.upload;
    auto key = c->PutSnapshot(bg, "front door", "JPEG");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, tc.want_key);
    } else {
      EXPECT_EQ(error_text(key), tc.want_error);
    }
    auto seen = ho.seen();
    // Zero requests matter as much as one: a put after a successful or failed upload would store
    // the picture by a route the caller was not told about.
    ASSERT_EQ(seen.size(), tc.want_put ? 1u : 0u);
    if (tc.want_put) {
      EXPECT_EQ(seen[0].method, "PUT");
      // The space in the id has to be percent-encoded, or it would break the request line.
      EXPECT_EQ(seen[0].target, "/api/agent/cameras/front%20door/snapshot");
      EXPECT_EQ(seen[0].content_type, "image/jpeg");
      EXPECT_EQ(seen[0].auth, "Bearer tok");
      EXPECT_EQ(seen[0].body, "JPEG");
    }
  }
}

TEST(CloudClient, DirectSnapshotRefusalNamesTheStatus) {
  FakePeer ho;
  ho.answer([](const Seen&) { return Answer{404, R"({"error": "not_found"})"}; });
  EXPECT_EQ(error_text(NewCloudClient(ho.url(), "tok")->PutSnapshot(bg, "door", "J")), "head office: 404 Not Found");
}

TEST(CloudClient, UploadSnapshotNeedsAnUploader) {
  // Nothing is expected to listen here, and no request is needed: the first call fails before any
  // upload, the second ends in the callback.
  auto c = NewCloudClient("http://127.0.0.1:1", "tok");
  EXPECT_EQ(error_text(c->UploadSnapshot(bg, "J")), "images are not enabled for this deployment");
  c->Upload = [](const Context&, std::string_view bytes) -> Result<std::string> { return "k-" + std::string(bytes); };
  EXPECT_EQ(c->UploadSnapshot(bg, "J").value_or(""), "k-J");
}

TEST(CloudClient, PushLiveErrorCarriesStatusAndText) {
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
  };
  // The refusal text is trimmed, so "  not wanted\n" ends up as "not wanted", and 6000 bytes are
  // cut to 4096. The last case shows that a 2xx answer is not parsed on this route.
  std::vector<Case> cases{
      {"409 with a short text", {409, "  not wanted\n", "text/plain"}, "head office: 409 Conflict: not wanted"},
      {"the answer text is cut at 4096 bytes", {403, std::string(6000, 'f'), "text/plain"},
       "head office: 403 Forbidden: " + std::string(4096, 'f')},
      {"a 2xx with an answer that is no object is still success", {200, "nonsense"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer ho;
    ho.answer([a = tc.answer](const Seen&) { return a; });
    int calls = 0;
    // Hands over one byte and then 0, which marks the end of the stream. The counter is captured
    // by reference, so copies of this source share it.
    net::BodySource once = [&](std::span<char> buf, const Context&) -> Result<size_t> {
      if (calls++ > 0) return size_t{0};
      buf[0] = 'x';
      return size_t{1};
    };
    auto r = NewCloudClient(ho.url(), "tok")->PushLive(bg, "hc-1", once);
    EXPECT_EQ(error_text(r), tc.want);
    auto seen = ho.seen();
    // A refused push must not be repeated: the source is used up after its first pass.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/agent/cameras/hc-1/live");
    EXPECT_EQ(seen[0].content_type, "application/octet-stream");
    EXPECT_EQ(seen[0].auth, "Bearer tok");
  }
}

TEST(CloudClient, LiveEngineIDMapsHeadOfficeIds) {
  FakePeer ho;
  // "hc-2" appears twice on purpose: the first entry, "till", must win over "later".
  ho.answer([](const Seen&) {
    return Answer{.body = R"({"cameras": [{"id": "hc-1", "camera_id": "door"}, {"id": "hc-2", "camera_id": "till"},
                                          {"id": "hc-2", "camera_id": "later"}]})"};
  });
  auto c = NewCloudClient(ho.url(), "tok");
  EXPECT_EQ(c->LiveEngineID(bg, "hc-2").value_or(""), "till");
  EXPECT_EQ(error_text(c->LiveEngineID(bg, "hc-9")), "camera hc-9 is not one of this site's");
}

}  // namespace
}  // namespace corvane::cameras
