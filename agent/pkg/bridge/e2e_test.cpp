// The bridge end to end: the real engine simulator posts its visits into a bridge whose queue
// is a real spool, with embeddings from that engine and face images stored with the real
// head-office simulator.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;
using json::Json;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The engine's credentials are only known once it has started, and it starts only once the
// bridge listens: the bridge asks through this, which is pointed at the engine later.
class LateEmbeddings : public Embeddings {
 public:
  void set(std::unique_ptr<EngineEmbeddings> e) {
    std::lock_guard g(mu_);
    e_ = std::move(e);
  }
  Result<FaceEmbedding> Embedding(const Context& ctx, std::int64_t identity) override {
    EngineEmbeddings* e = nullptr;
    {
      std::lock_guard g(mu_);
      e = e_.get();
      calls_++;
    }
    if (e == nullptr) return failf("engine not known yet");
    return e->Embedding(ctx, identity);
  }
  int calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<EngineEmbeddings> e_;
  int calls_ = 0;
};

TEST(BridgeEndToEnd, EngineVisitsReachTheSpoolWithEmbeddingAndImage) {
  testutil::TempDir dir;
  std::string state = dir.file("state");

  // Head office, and this PC claimed with it.
  sims::HeadOffice ho;
  auto boot = ho.call("POST", "/api/agent/enrol", {{"site_token", "DEMO-SHOP-1"}});
  std::string prefix = contract::headoffice::TopicRoot(boot.at("client_slug").get<std::string>(),
                                                       boot.at("site_slug").get<std::string>());
  ASSERT_EQ(prefix, "cv/demo.demo-shop");
  SpacesUploader uploader(ho.url(), boot.at("agent_token").get<std::string>());

  // The bridge on a real spool.
  auto spool = spool::Spool::Open(dir.file("spool"), 0);
  ASSERT_TRUE(spool) << spool.error().text();
  SpoolQueue queue(**spool);
  LateEmbeddings embeddings;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
  Logger log([&](std::string_view l) {
    std::lock_guard g(log_mu);
    log_lines.emplace_back(l);
  }, Logger::Zone::utc);
  std::atomic<int> wakes{0};
  Bridge bridge({.queue = &queue,
                 .embeddings = &embeddings,
                 .TopicPrefix = prefix,
                 .Log = &log,
                 .uploader = &uploader,
                 .Wake = [&] { wakes++; },
                 .ImageRoot = state + "/data"});
  auto listening = bridge.Listen(Context::background());
  ASSERT_TRUE(listening) << listening.error().text();

  // The engine, told where the bridge is.
  sims::Engine engine({.data_dir = state, .webhook = listening->url, .env = {{"CORVANE_SIM_VISIT_SECONDS", "0.3"}}});
  std::string creds_path;
  {
    testutil::ScopedEnv data_dir("CORVANE_DATA_DIR", state);
    creds_path = paths::APICredentials();
  }
  auto creds = config::EngineCredentials(creds_path);
  ASSERT_FALSE(creds.user.empty()) << engine.child().output();
  embeddings.set(std::make_unique<EngineEmbeddings>(engine.url(), creds.user, creds.password));

  // A camera makes the engine record visits.
  net::HttpClient http(net::ClientOptions{.timeout = 10s});
  net::BasicAuth auth{creds.user, creds.password};
  auto added = http.send(Context::background(), {.method = "POST",
                                                 .url = engine.url() + "/api/cameras",
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .basic = auth,
                                                 .body = R"({"id": "door", "label": "Door", "host": "door-camera.example"})"});
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 201) << added->body;

  // Wait for a few visits, among them a returning visitor.
  auto seen_returning = [&] {
    auto entries = (*spool)->Peek(1000);
    if (!entries || entries->size() < 4) return false;
    for (const auto& e : *entries) {
      if (Json::parse(e.Payload).value("is_new", true) == false) return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::eventually(seen_returning, 60s)) << engine.child().output();

  // Stop the visits, let the last post finish, then stop the engine and the bridge.
  auto removed = http.send(Context::background(),
                           {.method = "DELETE", .url = engine.url() + "/api/cameras/door", .basic = auth});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 204);
  std::this_thread::sleep_for(1s);
  engine.child().stop();
  listening->stop();

  auto entries = (*spool)->Peek(1000);
  ASSERT_TRUE(entries);
  ASSERT_GE(entries->size(), 4u);
  EXPECT_EQ(bridge.Accepted(), entries->size());
  EXPECT_EQ(bridge.Failed(), 0u);
  EXPECT_EQ(bridge.Skipped(), 0u);
  EXPECT_EQ(wakes.load(), static_cast<int>(entries->size()));

  // What head office stored.
  std::map<std::string, Json> uploads;
  for (const auto& u : ho.call("GET", "/_sim/uploads")) uploads[u.at("key").get<std::string>()] = u;

  std::set<std::int64_t> identities;
  std::set<std::string> event_ids;
  std::map<std::uint64_t, std::vector<float>> vectors;  // as written, read back as 32-bit floats
  const std::regex float_text(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?(e[-+][0-9]+)?)");
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.Payload);
    EXPECT_EQ(e.Topic, "cv/demo.demo-shop/visit");
    Json p = Json::parse(e.Payload);

    // Keys, in lexical order as the payload was written.
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"attributes", "camera_id", "embedding", "event_id", "image_key", "is_new",
                                              "local_visitor_id", "model", "occurred_at", "quality", "similarity"}));
    auto pos = [&](const char* k) { return e.Payload.find(std::string("\"") + k + "\":"); };
    EXPECT_LT(pos("attributes"), pos("camera_id"));
    EXPECT_LT(pos("model"), pos("occurred_at"));
    EXPECT_LT(pos("quality"), pos("similarity"));

    EXPECT_EQ(p["camera_id"], "door");
    std::int64_t id = p["local_visitor_id"].get<std::int64_t>();
    EXPECT_GT(id, 0);
    identities.insert(id);
    std::string event_id = p["event_id"].get<std::string>();
    EXPECT_THAT(event_id, StartsWith("demo.demo-shop|door|" + std::to_string(id) + "|"));
    event_ids.insert(event_id);
    auto when = parse_rfc3339(p["occurred_at"].get<std::string>());
    ASSERT_TRUE(when);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 5min);
    EXPECT_EQ(event_id.substr(event_id.rfind('|') + 1),
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count()));
    EXPECT_GT(p["quality"].get<double>(), 0);
    EXPECT_GT(p["similarity"].get<double>(), 0);

    // Attributes: the engine's extra data, image_path included; label and frame_quality gone.
    const Json& attrs = p["attributes"];
    for (const char* k : {"gender", "age", "age_range", "emotion", "image_path"}) EXPECT_TRUE(attrs.contains(k)) << k;
    for (const char* k : {"label", "frame_quality", "quality", "similarity", "identity_id"}) {
      EXPECT_FALSE(attrs.contains(k)) << k;
    }
    // The face file was uploaded, then deleted.
    std::string face = attrs["image_path"].get<std::string>();
    EXPECT_THAT(face, StartsWith(state + "/data/faces/"));
    EXPECT_FALSE(testutil::exists(face)) << face;
    std::string key = p["image_key"].get<std::string>();
    ASSERT_TRUE(uploads.contains(key)) << key;
    EXPECT_EQ(uploads[key]["via"], "upload-url");
    EXPECT_EQ(uploads[key]["jpeg"], true);
    EXPECT_EQ(uploads[key]["content_type"], "image/jpeg");

    // The embedding is the engine's, each number in the shortest form of its 32-bit value.
    ASSERT_EQ(p["embedding"].size(), 128u);
    EXPECT_FALSE(p["model"].get<std::string>().empty());
    std::string raw = e.Payload.substr(pos("embedding"));
    raw = raw.substr(raw.find('[') + 1);
    raw = raw.substr(0, raw.find(']'));
    std::size_t start = 0;
    for (std::size_t i = 0; i < 128; i++) {
      std::size_t comma = raw.find(',', start);
      std::string item = raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      EXPECT_TRUE(std::regex_match(item, float_text)) << item;
      float v = std::strtof(item.c_str(), nullptr);
      EXPECT_EQ(formatFloat32(v), item);
      vectors[e.Seq].push_back(v);
      start = comma + 1;
    }
  }
  // Visits of one identity within one second share their id (head office deduplicates).
  EXPECT_LE(event_ids.size(), entries->size());
  EXPECT_GE(event_ids.size(), identities.size());

  // Every face the engine saved is gone.
  std::string faces = state + "/data/faces";
  if (std::filesystem::exists(faces)) {
    EXPECT_THAT(testutil::list_dir(faces), IsEmpty());
  }
  // One upload per visit, nothing more.
  EXPECT_EQ(uploads.size(), entries->size());

  // The embeddings are exactly the engine's vectors (the simulator's are the same for an
  // identity every time, so a second engine on the same state answers for them).
  sims::Engine again({.data_dir = state, .env = {{"CORVANE_SIM_VISIT_SECONDS", "off"}}});
  EngineEmbeddings fresh(again.url(), creds.user, creds.password);
  for (const auto& e : *entries) {
    Json p = Json::parse(e.Payload);
    auto want = fresh.Embedding(Context::background(), p["local_visitor_id"].get<std::int64_t>());
    ASSERT_TRUE(want) << want.error().text();
    EXPECT_EQ(vectors[e.Seq], want->Vector);
    EXPECT_EQ(p["model"], want->Model);
  }
  // The cache kept it to one engine request per identity (two events may race for one).
  EXPECT_LE(embeddings.calls(), static_cast<int>(entries->size()));
  EXPECT_GE(embeddings.calls(), static_cast<int>(identities.size()));

  std::lock_guard g(log_mu);
  EXPECT_THAT(log_lines, IsEmpty());
}

}  // namespace
}  // namespace corvane::bridge
