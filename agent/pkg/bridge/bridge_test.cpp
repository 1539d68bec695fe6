/*
 * Checks the bridge from its pure payload functions outward: then Handle with its embedding cache
 * and image step, and at the end the webhook over real loopback HTTP. Rig joins a Bridge to a fake
 * queue, embedding source and uploader and to a clock moved by hand; an event is judged by what
 * those fakes recorded, by the bridge's counters and by the captured log lines. The bridge works
 * through pointers into the rig, so the rig has to be built first and destroyed last. Webhook
 * tests run the handler on server threads, which is why the fakes lock their records. A running
 * server must be stopped before its bridge goes away.
 */
#include "agent/pkg/bridge/bridge.hpp"

#include <sys/stat.h>

#include <cctype>

#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/net/event_server.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// --- fakes -------------------------------------------------------------------------------

using testutil::LogLines;

// Owns its topic, because Append receives a view whose text may be gone once the call returns.
struct Queued {
  std::string topic;
  Payload payload;
};

// A queue in memory, in order of arrival. With `error` set it refuses the message and records
// nothing, so `items` holds accepted messages alone.
class FakeQueue : public Queue {
 public:
  Result<void> Append(std::string_view topic, const Payload& payload) override {
    std::lock_guard g(mu);
    if (error) return fail(*error);
    items.push_back({std::string(topic), payload});
    return {};
  }
  // Returns a copy made under the lock, so a test can look through it while server threads go on
  // appending.
  std::vector<Queued> got() {
    std::lock_guard g(mu);
    return items;
  }
  std::mutex mu;
  std::vector<Queued> items;
  std::optional<Error> error;
};

// An embedding source with three behaviours, tried in this order: hang while `block` is set, fail
// while `error` is set, otherwise answer with the current vector and model.
class FakeEmbeddings : public Embeddings {
 public:
  Result<FaceEmbedding> Embedding(const Context& ctx, std::int64_t identity) override {
    std::unique_lock g(mu);
    // Recorded before the outcome is chosen, so failed and hung fetches count too. The cache tests
    // rely on this to tell a retry from a reused entry.
    calls.push_back(identity);
    if (block) {
      // Stays until the request's context ends, like a hung engine.
      blocked = true;
      // Wakes the stop test, which must not call stop before a request is really in progress.
      cv.notify_all();
      // The condition stays false, so the wait ends with the context and not with a notification.
      // The mutex is released meanwhile, which lets the test thread see `blocked`.
      ctx.wait(g, cv, [] { return false; });
      // The fallback text keeps this a failure even if the wait returned while the context had no
      // error of its own.
      return fail(ctx.err().value_or(Error("woken")));
    }
    if (error) return fail(*error);
    return FaceEmbedding{vector, model};
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard g(mu);
    return calls;
  }
  // Also clears `error`, so one call brings a failing source back to life with new values.
  void set(std::vector<float> v, std::string m) {
    std::lock_guard g(mu);
    vector = std::move(v);
    model = std::move(m);
    error.reset();
  }
  std::mutex mu;
  CondVar cv;
  std::vector<std::int64_t> calls;
  std::vector<float> vector{0.1f, -0.25f, 1.0f};
  std::string model = "facenet-test";
  std::optional<Error> error;
  // Set by the test and read by the handler's thread, so it is changed under `mu`. `blocked` is
  // the fake's answer that the hang has begun.
  bool block = false;
  bool blocked = false;
};

// Keeps the bytes of each upload, then answers with a fixed key, or with `error` when that is set.
// A refused upload is therefore recorded as well.
class FakeUploader : public Uploader {
 public:
  Result<std::string> UploadBytes(const Context& ctx, std::string_view bytes) const override {
    std::lock_guard g(mu);
    uploads.emplace_back(bytes);
    // Taken inside the call, so it shows how much time the bridge's own deadline leaves the
    // upload.
    deadline_left = ctx.remaining();
    if (error) return fail(*error);
    return key;
  }
  // UploadBytes is const in the interface, so the lock and the records have to be mutable.
  mutable std::mutex mu;
  mutable std::vector<std::string> uploads;
  mutable Context::Clock::duration deadline_left{};
  std::string key = "faces/demo-shop/abc.jpg";
  std::optional<Error> error;
};

// A clock the test moves by hand.
struct FakeClock {
  // Clock ticks added since `start`. Atomic, because a bridge may read the clock from a server
  // thread.
  std::atomic<Context::Clock::rep> offset{0};
  // Read from the real clock once, at construction. Afterwards time stands still until advance(),
  // so the age of a cache entry is exactly what the test added.
  Context::Clock::time_point start = Context::Clock::now();
  Context::Clock::time_point now() const { return start + Context::Clock::duration(offset.load()); }
  void advance(Context::Clock::duration d) { offset += d.count(); }
};

// Passes `data` on as given, so null, missing or wrongly typed values reach the code under test
// unchanged. `ts` is in seconds, with a fraction.
Event visit(std::string type, Json data, double ts = 1765800000.25, std::string camera = "door") {
  return Event{.Type = std::move(type), .CameraID = std::move(camera), .TS = ts, .Data = std::move(data)};
}

// The leading "cv/" is dropped in event ids, giving "acme.s1|...", but kept in the topic, giving
// "cv/acme.s1/visit".
constexpr std::string_view kPrefix = "cv/acme.s1";

// --- the payload, table by table ---------------------------------------------------------

TEST(Payload, IdentityForms) {
  struct Case {
    const char* name;
    Json data;
    std::int64_t want;
  };
  // Fractions are cut toward zero: 42.9 gives 42 and -3.7 gives -3. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so an integer that took a detour through double would come out one
  // too small. The largest unsigned value must clamp to the signed maximum; a plain cast would
  // give -1.
  const Case cases[] = {
      {"float truncated", {{"identity_id", 42.9}}, 42},
      {"negative float toward zero", {{"identity_id", -3.7}}, -3},
      {"integer as is", {{"identity_id", 7}}, 7},
      {"large integer exactly", {{"identity_id", 9007199254740993LL}}, 9007199254740993LL},
      {"text", {{"identity_id", "42"}}, 0},
      {"bool", {{"identity_id", true}}, 0},
      {"null", {{"identity_id", nullptr}}, 0},
      {"object", {{"identity_id", {{"n", 1}}}}, 0},
      {"missing", Json::object(), 0},
      {"float beyond 64 bits clamped", {{"identity_id", 1e30}}, std::numeric_limits<std::int64_t>::max()},
      {"negative float beyond 64 bits", {{"identity_id", -1e30}}, std::numeric_limits<std::int64_t>::min()},
      {"unsigned beyond 63 bits", {{"identity_id", std::numeric_limits<std::uint64_t>::max()}},
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p = BuildPayload(kPrefix, visit("person.seen", c.data, 1234.5, "cam-2"));
    EXPECT_EQ(p.local_visitor_id, c.want);
    // The id carries the identity after conversion, not as posted, and the whole seconds of
    // 1234.5.
    EXPECT_EQ(p.event_id, fmt::format("acme.s1|cam-2|{}|1234", c.want));
  }
  // Data that is null, not merely an empty object, must give identity 0 without failing.
  Payload none = BuildPayload(kPrefix, Event{.Type = "person.new", .CameraID = "c", .TS = 1, .Data = nullptr});
  EXPECT_EQ(none.local_visitor_id, 0);
}

TEST(Payload, AttributesFiltering) {
  struct Case {
    const char* name;
    Json data;
    Json want;
  };
  // Identity, similarity and quality have payload fields of their own, so repeating them here
  // would send them twice; label and frame_quality are left out altogether. Names are matched with
  // their case, which is why "QUALITY" stays.
  const Case cases[] = {
      {"spec example",
       {{"label", "Visitor 3"}, {"frame_quality", 0.87}, {"age", 38}, {"image_path", "/f/face.jpg"}},
       {{"age", 38}, {"image_path", "/f/face.jpg"}}},
      {"all five dropped",
       {{"label", "x"}, {"quality", 0.5}, {"similarity", 0.3}, {"identity_id", 3}, {"frame_quality", 0.6}},
       Json::object()},
      {"values as received",
       {{"gender", "female"}, {"nested", {{"a", Json::array({1, 2.5, "three", nullptr})}}}, {"flag", false}},
       {{"gender", "female"}, {"nested", {{"a", Json::array({1, 2.5, "three", nullptr})}}}, {"flag", false}}},
      {"keys compared exactly", {{"Label", "kept"}, {"QUALITY", 1}}, {{"Label", "kept"}, {"QUALITY", 1}}},
      {"no data", nullptr, Json::object()},
      {"empty data", Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p = BuildPayload(kPrefix, visit("person.new", c.data));
    EXPECT_EQ(p.attributes, c.want);
    // Null data has to become an empty object, so that readers of the message find one type under
    // this key.
    EXPECT_TRUE(p.attributes.is_object());
  }
}

TEST(Payload, OccurredAtForms) {
  struct Case {
    double ts;
    const char* want;
  };
  // -1.5 means one and a half seconds before the epoch, hence 23:59:58.5 on the day before. Near
  // 1.77×10^18 neighbouring doubles lie 256 apart, so 1765800000250000000 ns cannot be held and
  // becomes the value 128 lower, which ends in 249999872.
  const Case cases[] = {
      {90.5, "1970-01-01T00:01:30.5Z"},
      {90, "1970-01-01T00:01:30Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1e-9, "1970-01-01T00:00:00.000000001Z"},
      {0.123456789, "1970-01-01T00:00:00.123456789Z"},
      {-1.5, "1969-12-31T23:59:58.5Z"},
      // TS×10^9 as a double, then truncated: the nanoseconds a 64-bit float can hold.
      {1765800000.25, "2025-12-15T12:00:00.249999872Z"},
      {1765800000, "2025-12-15T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    Payload p = BuildPayload(kPrefix, visit("person.new", {{"identity_id", 1}}, c.ts));
    EXPECT_EQ(format_rfc3339_nano(p.occurred_at), c.want);
    // Read back from the encoded message, so encode() is held to the same text as the formatter,
    // including the dropped trailing zeros: ".5" and not ".500000000".
    auto text = Json::parse(p.encode()).at("occurred_at").get<std::string>();
    EXPECT_EQ(text, c.want);
  }
}

// A single leading "cv/" is removed, so "cv/cv/x" keeps its second one, and a prefix without it is
// used as it stands. Seconds are cut toward zero, not rounded down: 0.99 gives 0 and -1.5 gives
// -1.
TEST(Payload, EventIDs) {
  EXPECT_EQ(eventID("cv/acme.s1", "cam-2", 42, 1234.5), "acme.s1|cam-2|42|1234");
  EXPECT_EQ(eventID("acme.s1", "cam-2", 42, 1234.5), "acme.s1|cam-2|42|1234");
  EXPECT_EQ(eventID("cv/cv/x", "c", 0, 0.99), "cv/x|c|0|0");
  EXPECT_EQ(eventID("cv/a.b", "c", -3, -1.5), "a.b|c|-3|-1");
  // The same event posted twice has the same id.
  auto ev = visit("person.new", {{"identity_id", 9}}, 1765800000.75);
  // Builds the payload twice from one event: a random or clock-based part in the id would make the
  // two differ, and a repeated post could no longer be recognised by its id.
  EXPECT_EQ(BuildPayload(kPrefix, ev).event_id, BuildPayload(kPrefix, ev).event_id);
}

// Integers count as numbers, but text is not parsed and true is not taken as 1: "0.9" and true
// both give 0.
TEST(Payload, NumbersAndFlags) {
  struct Case {
    const char* name;
    Json data;
    double similarity, quality;
  };
  const Case cases[] = {
      {"numbers", {{"similarity", 0.31}, {"quality", 0.82}}, 0.31, 0.82},
      {"integers", {{"similarity", 1}, {"quality", 0}}, 1.0, 0.0},
      {"similarity as text", {{"similarity", "0.9"}, {"quality", 0.5}}, 0.0, 0.5},
      {"bool and null", {{"similarity", true}, {"quality", nullptr}}, 0.0, 0.0},
      {"missing", Json::object(), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p = BuildPayload(kPrefix, visit("person.seen", c.data));
    EXPECT_EQ(p.similarity, c.similarity);
    EXPECT_EQ(p.quality, c.quality);
    EXPECT_FALSE(p.is_new);
  }
  // is_new follows from the type alone; no data is needed for it.
  EXPECT_TRUE(BuildPayload(kPrefix, visit("person.new", {})).is_new);
}

// Pins the text form: plain digits for 100, an exponent of at least two digits for 1e8 and 1e-7.
// 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so the literal itself is already
// 16777216. The smallest denormal is about 1.4e-45, yet "1e-45" is enough to read it back.
TEST(Payload, FloatFormatting) {
  struct Case {
    float v;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {-0.25f, "-0.25"},
      {1.0f, "1"},
      {100.0f, "100"},
      {0.123456789f, "0.12345679"},
      {16777217.0f, "16777216"},
      {1e-7f, "1e-07"},
      {1e8f, "1e+08"},
      {FLT_MAX, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text = formatFloat32(c.v);
    EXPECT_EQ(text, c.want);
    // Shortest form that reads back to the same 32-bit value.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.v);
  }
}

// Compares whole messages as text, since a parsed object would hide the order of the keys and the
// form of the numbers. The input also passes through the conversions: 42.9 becomes visitor 42, and
// 90.5 becomes 90 in the id.
TEST(Payload, EncodedWithSortedKeys) {
  Payload p = BuildPayload("cv/acme.s1", visit("person.new",
                                                {{"identity_id", 42.9},
                                                 {"similarity", 0.31},
                                                 {"quality", 0.5},
                                                 {"label", "Visitor 42"},
                                                 {"frame_quality", 0.87},
                                                 {"age", 38},
                                                 {"note", "<b>&</b>"}},
                                                90.5, "cam-2"));
  EXPECT_EQ(p.encode(),
            R"({"attributes":{"age":38,"note":"\u003cb\u003e\u0026\u003c/b\u003e"},"camera_id":"cam-2",)"
            R"("event_id":"acme.s1|cam-2|42|90","is_new":true,"local_visitor_id":42,)"
            R"("occurred_at":"1970-01-01T00:01:30.5Z","quality":0.5,"similarity":0.31})");
  // Once set, the three optional fields must appear at their sorted places among the others, not
  // at the end.
  p.embedding = std::vector<float>{0.1f, 0.123456789f, -1e-7f, 2.0f};
  p.model = "arcface-r100";
  p.image_key = "faces/demo-shop/1.jpg";
  EXPECT_EQ(p.encode(),
            R"({"attributes":{"age":38,"note":"\u003cb\u003e\u0026\u003c/b\u003e"},"camera_id":"cam-2",)"
            R"("embedding":[0.1,0.12345679,-1e-07,2],"event_id":"acme.s1|cam-2|42|90",)"
            R"("image_key":"faces/demo-shop/1.jpg","is_new":true,"local_visitor_id":42,"model":"arcface-r100",)"
            R"("occurred_at":"1970-01-01T00:01:30.5Z","quality":0.5,"similarity":0.31})");
  // Keys in lexical order, and valid JSON.
  Json j = Json::parse(p.encode());
  // The eight keys from before plus embedding, image_key and model.
  EXPECT_EQ(j.size(), 11u);
}

// Runs against a real spool on disk, to show that what is read back for sending is the payload's
// own text.
TEST(Payload, SpoolStoresTheEncodedText) {
  testutil::TempDir dir;
  auto spool = spool::Spool::Open(dir.file("spool"), 0);
  ASSERT_TRUE(spool) << spool.error().text();
  SpoolQueue q(**spool);
  Payload p = BuildPayload(kPrefix, visit("person.new", {{"identity_id", 3}}));
  p.embedding = std::vector<float>{0.1f, 0.2f};
  p.model = "m";
  ASSERT_TRUE(q.Append("cv/acme.s1/visit", p));
  auto entries = (*spool)->Peek(32);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Topic, "cv/acme.s1/visit");
  // Equal byte for byte: parsing and writing the JSON again on the way could change the float
  // texts or the escapes.
  EXPECT_EQ((*entries)[0].Payload, p.encode());
  // Widened to a double, 0.1f would be written as 0.10000000149011612, so the short form shows
  // that the 32-bit value was formatted directly.
  EXPECT_THAT((*entries)[0].Payload, HasSubstr(R"("embedding":[0.1,0.2])"));
}

// --- Handle ------------------------------------------------------------------------------

struct Rig {
  // The bridge gets pointers to these members, and its Wake and Now functions capture `this`. The
  // rig must therefore stay in place and outlive the bridge, so tests declare it first.
  FakeQueue queue;
  FakeEmbeddings embeddings;
  FakeUploader uploader;
  LogLines log;
  FakeClock clock;
  // Atomic, because the webhook tests have Wake called from server threads.
  std::atomic<int> wakes{0};

  // Leaves Key unset, so a bridge makes its own, and ImageRoot unset, so no image is taken unless
  // ImageRig adds the folder. The named fields must stay in the order in which Options declares
  // them.
  Bridge::Options options(std::string prefix = std::string(kPrefix)) {
    return Bridge::Options{.queue = &queue,
                           .embeddings = &embeddings,
                           .TopicPrefix = std::move(prefix),
                           .Log = &log.log,
                           .uploader = &uploader,
                           .Wake = [this] { wakes++; },
                           .Now = [this] { return clock.now(); }};
  }
};

// The plain path with nothing failing: fetch the embedding, queue one message, count it, wake the
// pump once and log nothing.
TEST(Handle, SpecVisitIsQueuedOnTheVisitTopic) {
  Rig rig;
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 42.9}}, 90.5)));
  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "cv/acme.s1/visit");
  const Payload& p = got[0].payload;
  EXPECT_EQ(format_rfc3339_nano(p.occurred_at), "1970-01-01T00:01:30.5Z");
  EXPECT_EQ(p.local_visitor_id, 42);
  EXPECT_TRUE(p.is_new);
  EXPECT_THAT(p.event_id, ::testing::EndsWith("|42|90"));
  EXPECT_EQ(p.embedding, std::vector<float>({0.1f, -0.25f, 1.0f}));
  EXPECT_EQ(p.model, "facenet-test");
  EXPECT_FALSE(p.image_key);
  EXPECT_EQ(b.Accepted(), 1u);
  EXPECT_EQ(b.Skipped(), 0u);
  EXPECT_EQ(rig.wakes, 1);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

// Types are matched exactly, so other capitals or a trailing space make another type. A skipped
// event is a success to the caller and must end before any embedding is fetched.
TEST(Handle, OtherEventTypesAreSkipped) {
  Rig rig;
  Bridge b(rig.options());
  for (auto type : {"person.left", "Person.New", "", "person.new "}) {
    ASSERT_TRUE(b.Handle(Context::background(), visit(type, {{"identity_id", 1}})));
  }
  EXPECT_EQ(b.Skipped(), 4u);
  EXPECT_EQ(b.Accepted(), 0u);
  EXPECT_THAT(rig.queue.got(), IsEmpty());
  EXPECT_THAT(rig.embeddings.seen(), IsEmpty());
  EXPECT_EQ(rig.wakes, 0);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

// Without a prefix there is no topic to queue under, so visits are dropped as skipped, not failed,
// and no work is spent on enriching them.
TEST(Handle, UnclaimedPCSkipsVisits) {
  Rig rig;
  testutil::TempDir dir;
  std::string face = dir.file("face.jpg");
  testutil::write_text(face, "jpeg");
  Bridge b(rig.options(""));
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 5}, {"image_path", face}})));
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.seen", {{"identity_id", 5}})));
  EXPECT_EQ(b.Skipped(), 2u);
  EXPECT_EQ(b.Accepted(), 0u);
  EXPECT_THAT(rig.queue.got(), IsEmpty());
  EXPECT_THAT(rig.embeddings.seen(), IsEmpty());
  EXPECT_THAT(rig.uploader.uploads, IsEmpty());
  EXPECT_EQ(rig.wakes, 0);
}

// A fetch needs an identity above zero. A missing one counts as 0, and -4 is no number the engine
// is asked about, but both visits are still queued.
TEST(Handle, NoIdentityAsksForNoEmbedding) {
  Rig rig;
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.seen", {{"quality", 0.7}}, 1000.9, "cam")));
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.seen", {{"identity_id", -4}}, 1000.9, "cam")));
  EXPECT_THAT(rig.embeddings.seen(), IsEmpty());
  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.local_visitor_id, 0);
  // 1000.9 is cut to 1000; rounding would have given 1001.
  EXPECT_EQ(got[0].payload.event_id, "acme.s1|cam|0|1000");
  EXPECT_FALSE(got[0].payload.embedding);
  EXPECT_FALSE(got[0].payload.model);
  EXPECT_THAT(got[0].payload.encode(), ::testing::Not(HasSubstr("embedding")));
}

// Having no embedding source is a valid setup, so unlike a failed fetch it leaves no log line.
TEST(Handle, NoEmbeddingSourceSendsCountsOnly) {
  Rig rig;
  auto o = rig.options();
  o.embeddings = nullptr;
  Bridge b(o);
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 3}})));
  ASSERT_EQ(rig.queue.got().size(), 1u);
  EXPECT_FALSE(rig.queue.got()[0].payload.embedding);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

// The embedding is an extra: a failed fetch costs one log line, not the visit. Vector and model
// stay unset together, so a message has no model name without the numbers it describes.
TEST(Handle, EmbeddingFailureIsLoggedAndTheVisitGoesOut) {
  Rig rig;
  rig.embeddings.error = Error("engine returned an empty embedding");
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.seen", {{"identity_id", 7}})));
  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].payload.embedding);
  EXPECT_FALSE(got[0].payload.model);
  EXPECT_THAT(rig.log.all(), ::testing::ElementsAre("no embedding for identity 7, sending counts only: "
                                                    "engine returned an empty embedding"));
  EXPECT_EQ(b.Accepted(), 1u);
}

// Losing the message is what makes Handle fail. The visit counts as failed and not as accepted,
// and the pump is left asleep because nothing new waits for it.
TEST(Handle, QueueFailureIsCountedAndWakesNothing) {
  Rig rig;
  rig.queue.error = Error("spool: disk full");
  Bridge b(rig.options());
  auto r = b.Handle(Context::background(), visit("person.new", {{"identity_id", 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "queue visit: spool: disk full");
  // The added "queue visit: " must not hide the cause: callers can still recognise the queue's own
  // error through the wrapping.
  EXPECT_TRUE(r.error().is(*rig.queue.error));
  EXPECT_EQ(b.Failed(), 1u);
  EXPECT_EQ(b.Accepted(), 0u);
  EXPECT_EQ(rig.wakes, 0);
}

// Sets the queue and the prefix alone. The identity and the image path lead Handle past the
// missing embedding source, logger and waker, and past the steady clock used when Now is not
// given.
TEST(Handle, WithoutWakeOrLogNothingBreaks) {
  FakeQueue queue;
  Bridge b(Bridge::Options{.queue = &queue, .TopicPrefix = "cv/a.b"});
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 1}, {"image_path", "/nope"}})));
  EXPECT_EQ(b.Accepted(), 1u);
}

// --- the embedding cache -----------------------------------------------------------------

TEST(EmbeddingCache, ThirtyMinutesPerIdentity) {
  // Timeline for identity 7: fetched at 0 minutes, reused at 29, fetched again at 31, reused at
  // 41. The use at 29 minutes does not prolong the entry, because its age counts from the fetch.
  Rig rig;
  Bridge b(rig.options());
  auto ctx = Context::background();
  ASSERT_TRUE(b.Handle(ctx, visit("person.new", {{"identity_id", 7}})));
  rig.clock.advance(29min);
  ASSERT_TRUE(b.Handle(ctx, visit("person.seen", {{"identity_id", 7}})));
  EXPECT_EQ(rig.embeddings.seen(), std::vector<std::int64_t>({7}));

  // Another identity has its own entry.
  ASSERT_TRUE(b.Handle(ctx, visit("person.new", {{"identity_id", 8}})));
  EXPECT_EQ(rig.embeddings.seen(), std::vector<std::int64_t>({7, 8}));

  // 31 minutes after the first fetch: a new request, whose result replaces the entry.
  rig.clock.advance(2min);
  rig.embeddings.set({0.5f, 0.5f}, "facenet-v2");
  ASSERT_TRUE(b.Handle(ctx, visit("person.seen", {{"identity_id", 7}})));
  EXPECT_EQ(rig.embeddings.seen(), std::vector<std::int64_t>({7, 8, 7}));
  // At 41 minutes the entry is 10 minutes old, counted from the second fetch. Had the first fetch
  // time been kept, it would have expired and a fourth request would show up.
  rig.clock.advance(10min);
  ASSERT_TRUE(b.Handle(ctx, visit("person.seen", {{"identity_id", 7}})));
  EXPECT_EQ(rig.embeddings.seen(), std::vector<std::int64_t>({7, 8, 7}));

  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 5u);
  // Message 1 is the visit at 29 minutes, 3 the one at 31 and 4 the one at 41. The model is cached
  // with its vector, so a reused entry names the model that made it.
  EXPECT_EQ(got[1].payload.model, "facenet-test");
  EXPECT_EQ(got[3].payload.model, "facenet-v2");
  EXPECT_EQ(got[4].payload.embedding, std::vector<float>({0.5f, 0.5f}));
  EXPECT_EQ(got[4].payload.model, "facenet-v2");
}

// The limit itself is outside: at 30 minutes less 1 ns the entry is reused, at exactly 30 minutes
// it is fetched anew. The hand-moved clock makes such an exact step possible.
TEST(EmbeddingCache, ExactlyThirtyMinutesIsStale) {
  Rig rig;
  Bridge b(rig.options());
  ASSERT_TRUE(b.embedding(Context::background(), 3));
  rig.clock.advance(30min - 1ns);
  ASSERT_TRUE(b.embedding(Context::background(), 3));
  EXPECT_EQ(rig.embeddings.seen().size(), 1u);
  rig.clock.advance(1ns);
  ASSERT_TRUE(b.embedding(Context::background(), 3));
  EXPECT_EQ(rig.embeddings.seen().size(), 2u);
}

// An expired entry is no fallback: while the engine fails, the caller gets the engine's error and
// not the old vector.
TEST(EmbeddingCache, FailedFetchLeavesTheCacheAlone) {
  Rig rig;
  Bridge b(rig.options());
  auto ctx = Context::background();
  ASSERT_TRUE(b.embedding(ctx, 7));
  rig.clock.advance(31min);
  rig.embeddings.error = Error("engine returned 503 Service Unavailable");
  auto r = b.embedding(ctx, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "engine returned 503 Service Unavailable");
  // The expired entry is not used, and every call tries again until one succeeds.
  EXPECT_FALSE(b.embedding(ctx, 7));
  // One successful fetch and two failed ones. After the source recovers, a fourth call succeeds,
  // and the fifth lookup is answered from the cache.
  EXPECT_EQ(rig.embeddings.seen().size(), 3u);
  rig.embeddings.set({2.0f}, "m2");
  auto ok = b.embedding(ctx, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Vector, std::vector<float>({2.0f}));
  ASSERT_TRUE(b.embedding(ctx, 7));
  EXPECT_EQ(rig.embeddings.seen().size(), 4u);
}

// With no earlier entry, a failure must not leave one behind either, or one bad moment would keep
// an identity without its embedding for 30 minutes.
TEST(EmbeddingCache, FailuresAreNotCached) {
  Rig rig;
  rig.embeddings.error = Error("boom");
  Bridge b(rig.options());
  EXPECT_FALSE(b.embedding(Context::background(), 1));
  EXPECT_FALSE(b.embedding(Context::background(), 1));
  EXPECT_EQ(rig.embeddings.seen().size(), 2u);
}

// --- the face image ----------------------------------------------------------------------

struct ImageRig : Rig {
  // Members are initialised in the order of declaration, and `root` and `face` are built from
  // `dir`, so it has to come first.
  testutil::TempDir dir;
  // One level below the temporary folder, which leaves room for files that lie beside the engine's
  // folder and not in it.
  std::string root = dir.file("data");
  std::string face = root + "/faces/face-1765800000-3.jpg";
  ImageRig() {
    std::filesystem::create_directories(root + "/faces");
    // The byte 0xff cannot occur in UTF-8, so these bytes would not survive being treated as text
    // on the way to the uploader.
    testutil::write_text(face, "\xff\xd8\xff jpeg");
  }
  // Hides Rig::options, which is not virtual: called on an ImageRig it adds the image folder,
  // called through a Rig it would not.
  Bridge::Options options() {
    auto o = Rig::options();
    o.ImageRoot = root;
    return o;
  }
  Event event(const std::string& path) { return visit("person.new", {{"identity_id", 3}, {"image_path", path}}); }
  Event event() { return event(face); }
};

// The whole image step with a working uploader: read the file, upload its bytes, record the
// returned key, remove the file, and all that before the message is queued.
TEST(AttachImage, KeyRecordedAndFileRemoved) {
  ImageRig rig;
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  ASSERT_EQ(rig.uploader.uploads, std::vector<std::string>{"\xff\xd8\xff jpeg"});
  EXPECT_FALSE(testutil::exists(rig.face));
  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.image_key, "faces/demo-shop/abc.jpg");
  // image_path travels under attributes too.
  EXPECT_EQ(got[0].payload.attributes.at("image_path"), rig.face);
  // The upload runs under a 90 s deadline.
  EXPECT_GT(rig.uploader.deadline_left, 80s);
  // The remaining time is read a moment after the deadline is set, so it is checked as a range and
  // not as exactly 90 s.
  EXPECT_LE(rig.uploader.deadline_left, 90s);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

// The error arrives wrapped, so the bridge has to look for ErrImagesNotStored inside it and not
// compare the outermost error. This outcome is not a failure: no log line and no count, but the
// file is still removed.
TEST(AttachImage, NoImageStorageIsSilent) {
  ImageRig rig;
  rig.uploader.error = wrap(ErrImagesNotStored, "wrapped on the way");
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  EXPECT_FALSE(testutil::exists(rig.face));
  EXPECT_FALSE(rig.queue.got().at(0).payload.image_key);
  EXPECT_THAT(rig.log.all(), IsEmpty());
  EXPECT_EQ(b.ImagesNotSent(), 0u);
}

// The file is removed although the upload failed, so there is no later attempt with it. The log
// names the file without its folder. One visit raises both Accepted and ImagesNotSent; the two
// counters do not exclude each other.
TEST(AttachImage, FailureIsLoggedAndTheVisitGoesOut) {
  ImageRig rig;
  rig.uploader.error = Error("upload returned 403 Forbidden: no");
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  EXPECT_FALSE(testutil::exists(rig.face));
  EXPECT_FALSE(rig.queue.got().at(0).payload.image_key);
  EXPECT_THAT(rig.log.all(), ::testing::ElementsAre("image upload failed for face-1765800000-3.jpg, sending the "
                                                    "visit without it: upload returned 403 Forbidden: no"));
  EXPECT_EQ(b.Accepted(), 1u);
  EXPECT_EQ(b.ImagesNotSent(), 1u);
}

// Face images must not pile up on the PC, so the file goes even when there is nowhere to send it.
TEST(AttachImage, WithoutUploaderTheFileIsStillRemoved) {
  ImageRig rig;
  auto o = rig.options();
  o.uploader = nullptr;
  Bridge b(o);
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  EXPECT_FALSE(testutil::exists(rig.face));
  EXPECT_FALSE(rig.queue.got().at(0).payload.image_key);
}

// A number under image_path is not turned into a file name, and empty text means no image. Neither
// case keeps the visit from being queued.
TEST(AttachImage, NonTextOrEmptyPathIsIgnored) {
  ImageRig rig;
  Bridge b(rig.options());
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 3}, {"image_path", 12}})));
  ASSERT_TRUE(b.Handle(Context::background(), visit("person.new", {{"identity_id", 3}, {"image_path", ""}})));
  EXPECT_THAT(rig.uploader.uploads, IsEmpty());
  EXPECT_EQ(rig.queue.got().size(), 2u);
  // Calls attachImage directly, to show that it handles an empty path itself and does not depend
  // on Handle to filter it out.
  Payload p;
  b.attachImage(Context::background(), p, "");
  EXPECT_THAT(rig.uploader.uploads, IsEmpty());
}

// Uses the real uploader with an address where nothing is expected to answer. The logged error is
// about opening the file, so the step ended before any connection was tried.
TEST(AttachImage, FileAlreadyGone) {
  ImageRig rig;
  std::filesystem::remove(rig.face);
  SpacesUploader real("http://127.0.0.1:1", "token");
  auto o = rig.options();
  o.uploader = &real;
  Bridge b(o);
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  // The open fails and is logged; the removal reports nothing.
  EXPECT_THAT(rig.log.all(),
              ::testing::ElementsAre("image upload failed for face-1765800000-3.jpg, sending the visit without it: "
                                     "open " + platform::clean(rig.face) + ": " + testutil::missing_file_text()));
}

#ifndef _WIN32  // symbolic links and FIFOs; Windows has its own case in platform_windows_test
// A path from outside names the file to read and delete, so only a regular file the engine
// saved beneath its data folder is taken; everything else is left unread and in place.
TEST(AttachImage, PathsOutsideTheEngineFolderAreNotTouched) {
  // Each path is refused for one reason, and the log line must name that reason. The files are
  // checked afterwards, since a refused path must be neither read nor removed.
  ImageRig rig;
  std::string secret = rig.dir.file("secret.txt");  // beside the data folder, not in it
  testutil::write_text(secret, "root:x:0:0");
  std::string link = rig.root + "/faces/link.jpg";
  std::filesystem::create_symlink(secret, link);
  // By its name this folder lies inside the root, but it leads back to the parent. A check of the
  // path text alone would let "elsewhere/secret.txt" through.
  std::string linked_dir = rig.root + "/elsewhere";
  std::filesystem::create_directory_symlink(rig.dir.path(), linked_dir);
  std::string folder = rig.root + "/faces/folder.jpg";
  std::filesystem::create_directories(folder);
  // Opening a FIFO for reading normally waits until someone writes to it, so it has to be refused
  // without hanging the handler.
  std::string fifo = rig.root + "/faces/fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {secret, "is not inside"},
      {rig.root + "/../secret.txt", "is not inside"},
      {rig.root + "/faces/../../secret.txt", "is not inside"},
      {"faces/face-1765800000-3.jpg", "is not inside"},  // relative
      {rig.root, "is not inside"},
      {link, "is a link"},
      {linked_dir + "/secret.txt", "passes through a link"},
      {folder, "is not a regular file"},
      {fifo, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is shared by all the cases, so each one compares with the count before it: exactly
    // one new line, the refusal.
    size_t before = rig.log.all().size();
    Bridge b(rig.options());
    ASSERT_TRUE(b.Handle(Context::background(), rig.event(c.path)));
    EXPECT_FALSE(rig.queue.got().back().payload.image_key);
    auto lines = rig.log.all();
    ASSERT_EQ(lines.size(), before + 1);
    // The path comes from the event, so it is logged in quoted form.
    EXPECT_THAT(lines.back(), StartsWith("ignoring image_path " + quote(c.path) + ": "));
    EXPECT_THAT(lines.back(), HasSubstr(c.why));
  }
  EXPECT_THAT(rig.uploader.uploads, IsEmpty());
  EXPECT_EQ(testutil::read_text(secret), "root:x:0:0");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::exists(fifo));

  // No folder configured: no image at all.
  auto o = rig.options();
  // Differs from a missing uploader: there the file is removed, here it is left alone, because
  // without a folder the bridge cannot tell which files are the engine's.
  o.ImageRoot.clear();
  Bridge none(o);
  ASSERT_TRUE(none.Handle(Context::background(), rig.event()));
  EXPECT_TRUE(testutil::exists(rig.face));
  EXPECT_THAT(rig.uploader.uploads, IsEmpty());
}
#endif

// A file swapped in under the name after it was opened is not the one removed.
TEST(AttachImage, RemovesOnlyTheFileItRead) {
#ifdef _WIN32
  GTEST_SKIP() << "a file open for reading keeps its name taken on Windows, so nothing can be swapped in under it";
#endif

  // Works on the open file directly, because the swap has to happen between opening and removing,
  // a moment that cannot be hit from outside through attachImage.
  ImageRig rig;
  auto file = platform::open_confined(rig.root, rig.face);
  ASSERT_TRUE(file) << file.error().text();
  std::filesystem::remove(rig.face);
  testutil::write_text(rig.face, "another");
  // Succeeds although the name now belongs to another file: the file that was opened is gone
  // already, so nothing is left to do.
  ASSERT_TRUE(file->remove());
  EXPECT_EQ(testutil::read_text(rig.face), "another");
}

// A connection to this address would fail and be logged as an upload error, so the empty log shows
// that the uploader gave up quietly before trying one.
TEST(AttachImage, NoTokenUploadsNothingLogsNothingAndRemoves) {
  ImageRig rig;
  SpacesUploader real("http://127.0.0.1:1", "");
  auto o = rig.options();
  o.uploader = &real;
  Bridge b(o);
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  EXPECT_FALSE(testutil::exists(rig.face));
  EXPECT_FALSE(rig.queue.got().at(0).payload.image_key);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

// The message is about the file and not about the connection, so an empty file is turned down
// before any request is made. It is removed all the same.
TEST(AttachImage, EmptyFileIsLoggedAndRemoved) {
  ImageRig rig;
  testutil::write_text(rig.face, "");
  SpacesUploader real("http://127.0.0.1:1", "token");
  auto o = rig.options();
  o.uploader = &real;
  Bridge b(o);
  ASSERT_TRUE(b.Handle(Context::background(), rig.event()));
  EXPECT_FALSE(testutil::exists(rig.face));
  EXPECT_THAT(rig.log.all(), ::testing::ElementsAre("image upload failed for face-1765800000-3.jpg, sending the "
                                                    "visit without it: image file is empty"));
}

// --- the webhook -------------------------------------------------------------------------

net::Request jsonPost(std::string url, std::string body);

// Status 0 means that no response came; no HTTP answer has it, so a check for any real status
// fails too.
struct Answer {
  int status = 0;
  std::string body;
};

// Gives each test a bridge of its own, listening on a free port, and an HTTP client in the place
// of the engine.
class Webhook : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<Bridge>(rig.options());
    auto l = bridge->Listen(Context::background());
    ASSERT_TRUE(l) << l.error().text();
    listening = *l;
  }
  void TearDown() override {
    // `stop` is empty when Listen failed or when a test has stopped the server itself. Otherwise
    // the server must end here, before the bridge and the rig it works on are destroyed.
    if (listening.stop) listening.stop();
  }
  std::string base() const { return listening.url.substr(0, listening.url.size() - bridge->Path().size()); }
  Answer send(net::Request req) {
    auto r = http.send(Context::background(), req);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    return {r->status, r->body};
  }
  // An empty `path` stands for the right one, with the bridge's key.
  Answer post(const std::string& body, std::string path = "") {
    if (path.empty()) path = bridge->Path();
    return send(jsonPost(base() + path, body));
  }

  // Declared before the bridge and so destroyed after it, as the bridge points into the rig.
  Rig rig;
  std::unique_ptr<Bridge> bridge;
  Listening listening;
  net::HttpClient http{net::ClientOptions{.timeout = 20s}};
};

// Sets the JSON content type, without which the webhook answers 415 before it reads the body.
net::Request jsonPost(std::string url, std::string body) {
  return {.method = "POST", .url = std::move(url), .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Holds the five keys that are filtered out of the attributes plus gender and age, so exactly
// those two must remain.
const std::string kVisit =
    R"({"type": "person.new", "camera_id": "door", "ts": 1765800000.25,
        "data": {"identity_id": 3, "similarity": 0.31, "quality": 0.82, "frame_quality": 0.87,
                 "label": "Visitor 3", "gender": "female", "age": 38}})";

TEST_F(Webhook, URLIsLoopbackEventsWithASecretKey) {
  EXPECT_THAT(listening.url, StartsWith("http://127.0.0.1:"));
  // std::regex: GoogleTest's own matcher knows no classes or counts on every system.
  EXPECT_TRUE(std::regex_match(listening.url, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/events/[0-9a-f]{32})")))
      << listening.url;
  // Eight asterisks stand for the 32 digits of the key, so the masked form does not show its
  // length either.
  EXPECT_EQ(listening.shown, base() + "/events/********");
  EXPECT_EQ(MaskURL(listening.url), listening.shown);
  // Every bridge has a key of its own.
  Bridge other(rig.options());
  // The options name no key, so two bridges built from the same options still end up with
  // different paths.
  EXPECT_NE(other.Path(), bridge->Path());
}

TEST_F(Webhook, VisitAnswered204) {
  auto a = post(kVisit);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  auto got = rig.queue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "cv/acme.s1/visit");
  EXPECT_EQ(got[0].payload.attributes, Json({{"gender", "female"}, {"age", 38}}));
  EXPECT_EQ(bridge->Accepted(), 1u);
  EXPECT_EQ(rig.wakes, 1);
}

// A wrong method is answered before the event is looked at. The PUT carries a complete visit, and
// the counters still add up to 0, so Handle was not reached.
TEST_F(Webhook, OnlyPost) {
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto a = send({.method = method, .url = listening.url});
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "post only\n");
  }
  auto put = send({.method = "PUT", .url = listening.url, .body = kVisit});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(bridge->Accepted() + bridge->Skipped() + bridge->Failed(), 0u);
}

TEST_F(Webhook, OtherPathsAre404) {
  std::string key = bridge->Path().substr(std::string("/events/").size());
  std::string nearby = key;
  // Changes the last digit alone, giving a key of the right length that is wrong in one place.
  nearby.back() = nearby.back() == '0' ? '1' : '0';
  std::string upper = key;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string path : {std::string("/other"), std::string("/"), std::string("/events"), std::string("/events/"),
                           "/events/" + nearby, "/events/" + key + "x", "/events/" + key + "/", "/Events/" + key,
                           "/" + key + "/events", "/events/" + key.substr(1), "/events/" + upper}) {
    if (path == bridge->Path()) continue;  // a key of digits only has no upper case
    SCOPED_TRACE(path);
    auto a = post(kVisit, path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    // A GET here gets 404 and not 405, so the path is judged before the method: without the key, a
    // caller does not learn that a webhook exists.
    auto g = send({.url = base() + path});
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.body, "404 page not found\n");
  }
  EXPECT_THAT(rig.queue.got(), IsEmpty());
  // A query string does not change the path.
  EXPECT_EQ(post(kVisit, bridge->Path() + "?x=1").status, 204);
}

// A page in a browser may post forms and plain text anywhere without asking, and may reach the
// port under a name of its own: neither gets through.
TEST_F(Webhook, OnlyJSONFromTheLoopbackAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"Content-Type", "text/plain"}}, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {{{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {{{"Content-Type", ""}}, 415},
      {{{"Content-Type", "application/json; charset=utf-8"}}, 204},
      {{{"Content-Type", "Application/JSON"}}, 204},
      {{{"Content-Type", "application/json"}, {"Host", "localhost:" + base().substr(base().rfind(':') + 1)}}, 403},
      {{{"Content-Type", "application/json"}, {"Host", "rebound.example:" + base().substr(base().rfind(':') + 1)}}, 403},
      {{{"Content-Type", "application/json"}, {"Host", "127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.back().first + ": " + c.headers.back().second);
    auto a = send({.method = "POST", .url = listening.url, .headers = c.headers, .body = kVisit});
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // The two visits are the JSON cases with a charset and with capitals; a refused request leaves
  // no trace in the counters.
  EXPECT_EQ(bridge->Accepted(), 2u);
}

// Deep nesting is refused while parsing, before any copy of the value could recurse.
TEST_F(Webhook, DeeplyNestedBodiesAreRefused) {
  // Puts `depth` nested arrays inside the event's data. Together with the event object and the
  // data object that makes depth + 2 levels.
  auto nested = [](int depth) {
    return R"({"type":"person.new","camera_id":"door","ts":1,"data":{"identity_id":1,"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  // 200000 brackets on each side come to about 400 KB, well below the 1 MiB limit, so it is the
  // depth and not the size that gets this body refused.
  auto deep = post(nested(200000));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "bad json\n");
  EXPECT_EQ(post(nested(json::kMaxDepth + 1)).status, 400);
  // Within the limit (the event object and its data take two levels) it goes through.
  EXPECT_EQ(post(nested(json::kMaxDepth - 2)).status, 204);
  // Just the body that uses exactly kMaxDepth levels was accepted.
  EXPECT_EQ(bridge->Accepted(), 1u);
}

// Valid JSON of the wrong shape is refused like broken text: an array, a bare null, a number as
// type, data that is a list.
TEST_F(Webhook, BadJSON) {
  for (const char* body : {"", "{", "not json", "[]", "\"text\"", "null", R"({"type": 5})", R"({"ts": "soon"})",
                           R"({"type": "person.new", "data": [1, 2]})", R"({"camera_id": null, "data": "x"})"}) {
    SCOPED_TRACE(body);
    auto a = post(body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "bad json\n");
  }
  // Decoding fails before Handle is called, so a bad body counts neither as skipped nor as failed,
  // and it is not logged.
  EXPECT_EQ(bridge->Accepted() + bridge->Skipped() + bridge->Failed(), 0u);
  EXPECT_THAT(rig.log.all(), IsEmpty());
}

TEST_F(Webhook, BodyOverOneMiBIsCutOff) {
  // 1 MiB plus one byte, the JSON ending after the limit.
  std::string head = R"({"type": "person.new", "camera_id": "door", "ts": 1, "data": {"identity_id": 1, "pad": ")";
  std::string tail = R"("}})";
  // The padding fills whatever head and tail leave, so the closing brace is the one byte beyond
  // the limit. The parser then sees unfinished text, which is why the answer is "bad json" and not
  // a status about size.
  std::string body = head + std::string(kMaxEventBytes + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kMaxEventBytes + 1);
  auto a = post(body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "bad json\n");

  // Exactly 1 MiB is read whole.
  std::string fits = head + std::string(kMaxEventBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxEventBytes);
  EXPECT_EQ(post(fits).status, 204);
  EXPECT_EQ(bridge->Accepted(), 1u);
  EXPECT_EQ(bridge->Skipped() + bridge->Failed(), 0u);
}

// The body comes from a callback and its length is not announced, so the server can find the limit
// only by counting while it reads.
TEST_F(Webhook, ChunkedBodyOverOneMiBIsCutOff) {
  std::string head = R"({"type": "person.new", "camera_id": "door", "ts": 1, "data": {"pad": ")";
  std::size_t total = 3 << 20, sent = 0;
  bool headed = false;
  net::Request req = jsonPost(listening.url, "");
  req.source = [&](std::span<char> buf, const Context&) -> Result<size_t> {
    if (!headed) {
      headed = true;
      std::copy(head.begin(), head.end(), buf.begin());
      // The opening of the JSON counts toward the 3 MiB, so the whole body has exactly `total`
      // bytes. The text is never closed, so no cut through it could give a valid event.
      sent += head.size();
      return head.size();
    }
    // Returning 0 ends the body.
    if (sent >= total) return 0;
    size_t n = std::min(buf.size(), total - sent);
    std::fill_n(buf.begin(), n, 'x');
    sent += n;
    return n;
  };
  auto r = http.send(Context::background(), req);
  // The server may answer before the client has sent everything; either way nothing is queued.
  if (r) {
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "bad json\n");
  }
  EXPECT_THAT(rig.queue.got(), IsEmpty());
}

// To the engine a skipped event looks like a queued one: both get 204, and only the counters tell
// them apart.
TEST_F(Webhook, SkippedEventsGet204) {
  auto a = post(R"({"type": "person.left", "camera_id": "door", "ts": 5})");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(bridge->Skipped(), 1u);
  EXPECT_THAT(rig.queue.got(), IsEmpty());
  // Keys not listed are ignored; missing ones leave fields empty.
  EXPECT_EQ(post(R"({"type": "person.seen", "extra": [1], "data": null})").status, 204);
  // A visit with no camera, no time and null data is still a visit, because its type alone decides
  // that.
  EXPECT_EQ(rig.queue.got().size(), 1u);
}

// The engine gets a fixed text, while the cause goes to the log together with the event's type.
TEST_F(Webhook, QueueFailureIs500) {
  rig.queue.error = Error("spool: disk full");
  auto a = post(kVisit);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "queue failed\n");
  EXPECT_EQ(bridge->Failed(), 1u);
  EXPECT_EQ(rig.wakes, 0);
  EXPECT_THAT(rig.log.all(), ::testing::ElementsAre("event person.new: queue visit: spool: disk full"));
}

TEST_F(Webhook, StopEndsTheServer) {
  ASSERT_EQ(post(kVisit).status, 204);
  listening.stop();
  // Nothing listens on the port any more, so the request fails without any HTTP status.
  auto r = http.send(Context::background(), jsonPost(listening.url, kVisit));
  EXPECT_FALSE(r);
  listening.stop();  // a second call is harmless
  // Cleared so that TearDown does not call it again.
  listening.stop = nullptr;
}

TEST_F(Webhook, StopWaitsAtMostThreeSecondsForEnrichment) {
  {
    // The handler's thread reads `block` under the same lock.
    std::lock_guard g(rig.embeddings.mu);
    rig.embeddings.block = true;
  }
  std::optional<Result<net::Response>> answer;
  // Posted from a second thread, because the request does not return while the embedding source
  // hangs, and this thread has to call stop meanwhile.
  std::jthread engine([&] { answer = http.send(Context::background(), jsonPost(listening.url, kVisit)); });
  {
    std::unique_lock g(rig.embeddings.mu);
    // Without this wait, stop could run before the request had reached the handler and would
    // return at once, with nothing to wait for.
    ASSERT_TRUE(rig.embeddings.cv.wait_for(g, 10s, [&] { return rig.embeddings.blocked; }));
  }
  auto start = std::chrono::steady_clock::now();
  listening.stop();
  listening.stop = nullptr;
  auto took = std::chrono::steady_clock::now() - start;
  // The full grace period must pass, because the fake does not give up by itself. The lower bound
  // allows 100 ms for timer differences, the upper one 3 s for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  // The client thread uses `answer` and the URL, so it is joined while both still exist.
  engine.join();
  // The enrichment gave up when the server ran out of patience; the visit went out without it.
  EXPECT_EQ(rig.queue.got().size(), 1u);
  EXPECT_FALSE(rig.queue.got().at(0).payload.embedding);
}

// Takes the webhook without Listen: here the caller starts and stops the server. Handler gets no
// host, so requests are not checked for the Host they name.
TEST(WebhookHandler, ServesOnAnyServer) {
  Rig rig;
  Bridge b(rig.options());
  net::EventServer server;
  // Set before start(), so the first request already finds the webhook.
  server.set_service(b.Handler());
  ASSERT_TRUE(server.start());
  net::HttpClient http(net::ClientOptions{.timeout = 10s});
  auto ok = http.send(Context::background(), jsonPost(server.url() + b.Path(), kVisit));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  auto get = http.send(Context::background(), {.url = server.url() + b.Path()});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto other = http.send(Context::background(), {.url = server.url() + "/x"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found\n");
  server.stop();
  EXPECT_EQ(rig.queue.got().size(), 1u);
}

// Eight engines post ten events each, 80 in all, for three identities. Every post must be
// answered, counted, queued and followed by a wake, with no update lost between threads.
TEST(WebhookConcurrency, ManyPostsAtOnce) {
  Rig rig;
  Bridge b(rig.options());
  auto l = b.Listen(Context::background());
  ASSERT_TRUE(l);
  std::vector<std::jthread> engines;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    engines.emplace_back([&, i] {
      net::HttpClient http(net::ClientOptions{.timeout = 20s});
      for (int k = 0; k < 10; k++) {
        // Doubled braces are how fmt writes a single one. k % 3 + 1 gives the identities 1 to 3,
        // so the threads compete for the same cache entries.
        std::string body = fmt::format(R"({{"type":"person.seen","camera_id":"c{}","ts":{},"data":{{"identity_id":{}}}}})",
                                       i, k, k % 3 + 1);
        auto r = http.send(Context::background(), jsonPost(l->url, body));
        if (r && r->status == 204) ok++;
      }
    });
  }
  // Destroying a jthread joins it, so all posts are answered before stop and before the totals are
  // compared.
  engines.clear();
  l->stop();
  EXPECT_EQ(ok, 80);
  EXPECT_EQ(b.Accepted(), 80u);
  EXPECT_EQ(rig.queue.got().size(), 80u);
  EXPECT_EQ(rig.wakes, 80);
  // Not exactly three: threads that miss the same identity at once may each fetch it before the
  // first result is stored. Three is the least, one per identity, and 80 the most, one per visit.
  EXPECT_LE(rig.embeddings.seen().size(), 80u);
  EXPECT_GE(rig.embeddings.seen().size(), 3u);
}

}  // namespace
}  // namespace corvane::bridge
