#pragma once
// The event bridge: the loopback webhook the engine posts its events to, turning each visit
// into one queued head-office message with the visitor's embedding and face image.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/bridge/embeddings.hpp"
#include "agent/pkg/bridge/upload.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/net/event_server.hpp"

namespace corvane::spool {
class Spool;
}

namespace corvane::bridge {

using Event = contract::engine::Event;

// The most of a webhook request body that is read.
inline constexpr std::size_t kMaxEventBytes = 1 << 20;
// The time allowed to read a webhook request's line, and all of its headers, from its start.
inline constexpr std::chrono::seconds kRequestLineTimeout{3};
inline constexpr std::chrono::seconds kHeaderTimeout{5};
// How long the stop function waits for requests in progress.
inline constexpr std::chrono::seconds kStopGrace{3};
// How long a fetched embedding is reused for its identity.
inline constexpr std::chrono::minutes kEmbeddingTTL{30};
// The overall limit of one face-image upload.
inline constexpr std::chrono::seconds kImageUploadTimeout{90};

// One visit message. Encoded as a JSON object with its keys in lexical order.
struct Payload {
  std::string event_id;
  SysTime occurred_at;
  std::string camera_id;
  bool is_new = false;
  double similarity = 0;
  double quality = 0;
  std::int64_t local_visitor_id = 0;
  json::Json attributes = json::Json::object();
  std::optional<std::vector<float>> embedding;  // set together with `model`
  std::optional<std::string> model;
  std::optional<std::string> image_key;

  // The JSON text: keys sorted, occurred_at in RFC 3339 with up to nine fraction digits, each
  // embedding element in the shortest form that reads back to the same 32-bit float.
  [[nodiscard]] std::string encode() const;
};

// Where the bridge's messages go.
class Queue {
 public:
  virtual ~Queue() = default;
  [[nodiscard]] virtual Result<void> Append(std::string_view topic, const Payload& payload) = 0;
};

// The spool as the bridge's queue: each payload is stored as its encoded JSON text.
class SpoolQueue final : public Queue {
 public:
  explicit SpoolQueue(spool::Spool& spool) : spool_(spool) {}
  [[nodiscard]] Result<void> Append(std::string_view topic, const Payload& payload) override;

 private:
  spool::Spool& spool_;
};

// How long an idle connection from the engine is kept open: longer than HTTP clients keep
// theirs, so a reused connection is never cut under a request.
inline constexpr std::chrono::seconds kIdleKeepAlive{120};

// A running webhook: its URL and the operation that stops it.
struct Listening {
  std::string url;             // http://127.0.0.1:<port>/events/<key>: for the engine only
  std::string shown;           // the URL with its key masked, for logs and screens
  std::function<void()> stop;  // graceful: stops accepting, waits at most 3 s for requests
};

// The engine's event as posted: one JSON value read from the start of `body`, nested at most
// json::kMaxDepth deep; what follows the value is not looked at.
[[nodiscard]] Result<Event> DecodeEvent(std::string_view body);

// What the webhook does with each event it decoded, under the request's context (it ends when
// the engine drops the connection or the server stops waiting); an error is logged and
// answered 500.
using EventHandler = std::function<Result<void>(const Context& ctx, const Event& event)>;

// The webhook as a service of the loopback server: POST `path` ("/events/<key>") with a JSON
// body of at most kMaxEventBytes goes to `handle`; a request line without the key gets 404 and
// the connection is closed; other methods get 405, other bodies 415, and a Host other than
// `host` (when given) 403, all before any body is read.
[[nodiscard]] net::EventServer::Service WebhookService(std::string host, std::string path, EventHandler handle,
                                                       Logger* log);

// The loopback server's settings for the webhook: its deadlines, its size limit, its caps.
[[nodiscard]] net::EventServer::Options WebhookServerOptions(Logger* log);

// Serves the webhook at `path` on 127.0.0.1 at a free port, in the background, until the
// server is stopped.
[[nodiscard]] Result<std::unique_ptr<net::EventServer>> ServeWebhook(const std::string& path, EventHandler handle,
                                                                     Logger* log);

// The webhook URL with its key replaced by asterisks.
[[nodiscard]] std::string MaskURL(std::string_view url);

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Queue* queue = nullptr;            // where messages go; required
    Embeddings* embeddings = nullptr;  // may be absent
    std::string TopicPrefix;           // "cv/<client>.<site>"; empty while the PC is not claimed
    Logger* Log = nullptr;             // may be absent: then nothing is logged
    Uploader* uploader = nullptr;      // may be absent
    std::function<void()> Wake;        // the pump's waker; may be absent; never blocks
    std::function<Clock::time_point()> Now;  // the embedding cache's clock; absent: the steady clock
    // The folder the engine saves face images in. An "image_path" elsewhere is not read, sent
    // or removed; empty: no image is taken at all.
    std::string ImageRoot;
    // The secret last path element of the webhook; empty: a fresh random one.
    std::string Key;
  };

  explicit Bridge(Options options);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves the webhook on 127.0.0.1 at a free port, in the background, until the returned
  // stop function runs (`ctx` does not stop it). The bridge must outlive that call.
  [[nodiscard]] Result<Listening> Listen(const Context& ctx);

  // The webhook as a service for any loopback server: POST "/events/<key>" with a JSON body;
  // other methods there get 405 "post only", other paths 404 "404 page not found", other
  // bodies 415. When `host` is given, requests naming another Host are refused.
  [[nodiscard]] net::EventServer::Service Handler(std::string host = {});

  // The webhook's path: "/events/" and the key.
  [[nodiscard]] std::string Path() const;

  // Processes one event; fails only when the visit could not be queued.
  [[nodiscard]] Result<void> Handle(const Context& ctx, const Event& event);

  // The identity's embedding, reused for 30 minutes after a successful fetch.
  [[nodiscard]] Result<FaceEmbedding> embedding(const Context& ctx, std::int64_t identity);

  // Uploads the image at `path`, records its key as `image_key` and removes the file
  // whatever the outcome. An empty path does nothing.
  void attachImage(const Context& ctx, Payload& payload, const std::string& path);

  // Events queued, ignored, and those whose queueing failed.
  [[nodiscard]] std::uint64_t Accepted() const;
  [[nodiscard]] std::uint64_t Skipped() const;
  [[nodiscard]] std::uint64_t Failed() const;
  // Visits that went out without their face picture because the upload failed (not counted
  // where head office stores no pictures).
  [[nodiscard]] std::uint64_t ImagesNotSent() const;

 private:
  struct cached {
    std::vector<float> vector;
    std::string model;
    Clock::time_point at;
  };

  void bump(std::uint64_t& counter);
  Clock::time_point now() const;

  const Options o_;
  std::string path_;
  mutable std::mutex mu_;
  std::map<std::int64_t, cached> seen_;
  std::uint64_t accepted_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t imagesNotSent_ = 0;
};

// The payload of a visit event before enrichment (no embedding, model or image key).
[[nodiscard]] Payload BuildPayload(std::string_view prefix, const Event& event);

// "acme.s1|cam-2|42|1234" for prefix "cv/acme.s1", camera "cam-2", identity 42, ts 1234.5.
[[nodiscard]] std::string eventID(std::string_view prefix, std::string_view camera_id, std::int64_t identity,
                                  double ts);
// An integer value as is; a number's integer part (toward zero, clamped to 64 bits); else 0.
[[nodiscard]] std::int64_t asInt(const json::Json* value);
// A number's value; else 0.
[[nodiscard]] double asFloat(const json::Json* value);
// The data's keys except label, quality, similarity, identity_id and frame_quality.
[[nodiscard]] json::Json attributes(const json::Json& data);
// The instant `ts` seconds after the Unix epoch, truncated to whole nanoseconds.
[[nodiscard]] SysTime occurredAt(double ts);
// The shortest decimal text that reads back to the same 32-bit float.
[[nodiscard]] std::string formatFloat32(float v);

}  // namespace corvane::bridge
