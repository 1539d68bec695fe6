/*
 * Receives the engine's events over a local webhook and turns sightings of people into visit
 * messages on the spool. A request must carry the secret path, then pass the header checks, before
 * its body is decoded and given to Bridge::Handle. Handle builds the payload, tries to add a face
 * embedding and an image key, appends the result to the queue and wakes the sender. A failed
 * enrichment costs only the extra data; a failed append is the engine's to know about, as a 500.
 * Requests may run on several threads, so mu_ guards the counters and the embedding cache, and it
 * is not held during fetches or uploads.
 */
#include "agent/pkg/bridge/bridge.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;
using contract::engine::kPersonNew;
using contract::engine::kPersonSeen;
using contract::engine::kWebhookPath;

// Data keys that never travel under "attributes".
constexpr std::string_view kNotAttributes[] = {"label", "quality", "similarity", "identity_id", "frame_quality"};

// A double's integer part toward zero, clamped to the 64-bit range (NaN gives 0).
std::int64_t truncInt64(double v) {
  if (std::isnan(v)) return 0;
  // Casting a double outside the 64-bit range is undefined, so both ends are cut off first. The
  // bound is 2^63 because the largest int64 has no exact double.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Null means either that data is no object or that the key is absent. The pointer leads into data,
// so it must not outlive it.
const json::Json* member(const json::Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string jsonText(const std::string& s) { return json::dump(json::Json(s)); }

// The media type of a Content-Type header, lower-cased, without parameters.
std::string mediaType(std::string_view value) {
  // "Application/JSON; charset=utf-8" gives "application/json". Without a semicolon, find returns
  // npos and substr takes the whole value.
  return to_lower(trim_space(value.substr(0, value.find(';'))));
}

}  // namespace

// A field of the wrong type makes get throw; it is caught here so that the webhook can answer 400
// for it just as for broken JSON.
Result<Event> DecodeEvent(std::string_view body) {
  auto j = json::parse_prefix(body);
  if (!j) return fail(j.error());
  try {
    return j->get<Event>();
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

std::string MaskURL(std::string_view url) {
  std::string out = redact_url(url);
  size_t at = out.rfind(std::string(kWebhookPath) + "/");
  if (at == std::string::npos) return out;
  at += kWebhookPath.size() + 1;
  if (at < out.size()) out.replace(at, std::string::npos, "********");
  return out;
}

// --- the payload -------------------------------------------------------------------------

std::string formatFloat32(float v) {
  // to_chars writes the shortest digits that read back as the same float: 0.1f gives "0.1", where
  // widening it to double first would give 0.10000000149011612.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::int64_t asInt(const json::Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return truncInt64(value->get<double>());
  return 0;
}

// A missing or non-numeric value reads as 0, so the payload cannot tell it from a real 0.
double asFloat(const json::Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  return value->get<double>();
}

// The result is an object whatever data is. {"label":"a","age":30} gives {"age":30}; erasing a key
// that is absent does nothing.
json::Json attributes(const json::Json& data) {
  json::Json out = json::Json::object();
  if (!data.is_object()) return out;
  out = data;
  for (auto key : kNotAttributes) out.erase(std::string(key));
  return out;
}

// ts is in seconds with a fraction: 1765800000.5 becomes 1765800000500000000 ns. A double of that
// size moves in steps of 256 ns, so finer digits mean nothing. Times out of range stop at the
// int64 limits.
SysTime occurredAt(double ts) {
  auto ns = std::chrono::nanoseconds(truncInt64(ts * 1e9));
  return SysTime(std::chrono::duration_cast<SysTime::duration>(ns));
}

// Prefix "cv/acme.shop1", camera "door", identity 7 and ts 1765800001.9 give
// "acme.shop1|door|7|1765800001". The id rests on the event alone, so the same event posted twice
// keeps its id, and two sightings of one person on one camera within the same second share one.
std::string eventID(std::string_view prefix, std::string_view camera_id, std::int64_t identity, double ts) {
  if (prefix.starts_with("cv/")) prefix.remove_prefix(3);
  return fmt::format("{}|{}|{}|{}", prefix, camera_id, identity, truncInt64(ts));
}

// Does no I/O. embedding, model and image_key stay unset for Handle to fill in. Any type but
// kPersonNew counts as not new, so the caller must have sorted out other types already.
Payload BuildPayload(std::string_view prefix, const Event& event) {
  Payload p;
  std::int64_t identity = asInt(member(event.Data, "identity_id"));
  p.event_id = eventID(prefix, event.CameraID, identity, event.TS);
  p.occurred_at = occurredAt(event.TS);
  p.camera_id = event.CameraID;
  p.is_new = event.Type == kPersonNew;
  p.similarity = asFloat(member(event.Data, "similarity"));
  p.quality = asFloat(member(event.Data, "quality"));
  p.local_visitor_id = identity;
  p.attributes = attributes(event.Data);
  return p;
}

// The order of keys is the order of the statements below, so a new field must go in at its
// alphabetical place. Optional fields that are unset are left out altogether, not written as null.
std::string Payload::encode() const {
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    // More than the opening brace means that a member came before, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  // Keys in lexical order.
  key("attributes");
  // Attributes that are not an object are written as {}, so readers always find an object.
  out += json::dump(attributes.is_object() ? attributes : json::Json::object());
  key("camera_id");
  out += jsonText(camera_id);
  if (embedding) {
    key("embedding");
    out += '[';
    for (std::size_t i = 0; i < embedding->size(); i++) {
      if (i > 0) out += ',';
      out += formatFloat32((*embedding)[i]);
    }
    out += ']';
  }
  key("event_id");
  out += jsonText(event_id);
  if (image_key) {
    key("image_key");
    out += jsonText(*image_key);
  }
  key("is_new");
  out += is_new ? "true" : "false";
  key("local_visitor_id");
  out += std::to_string(local_visitor_id);
  if (model) {
    key("model");
    out += jsonText(*model);
  }
  key("occurred_at");
  out += jsonText(format_rfc3339_nano(occurred_at));
  key("quality");
  out += json::dump(json::Json(quality));
  key("similarity");
  out += json::dump(json::Json(similarity));
  out += '}';
  return out;
}

Result<void> SpoolQueue::Append(std::string_view topic, const Payload& payload) {
  return spool_.AppendRaw(topic, payload.encode());
}

// --- the bridge --------------------------------------------------------------------------

Bridge::Bridge(Options options) : o_(std::move(options)) {
  // A key from the options is used as given; otherwise each Bridge makes its own, and the webhook
  // URL differs from one to the next.
  std::string key = o_.Key;
  if (key.empty()) {
    // 128 bits: no local process can guess its way to the webhook.
    auto fresh = platform::random_hex(16);
    if (fresh) key = std::move(*fresh);
  }
  // Without a key nothing is served at all (Listen refuses to start).
  if (!key.empty()) path_ = std::string(kWebhookPath) + "/" + key;
}

std::string Bridge::Path() const { return path_; }

Bridge::Clock::time_point Bridge::now() const { return o_.Now ? o_.Now() : Clock::now(); }

// Takes mu_ itself, so call it without the lock held, and only on counters that mu_ guards.
void Bridge::bump(std::uint64_t& counter) {
  std::lock_guard lock(mu_);
  counter++;
}

// Each getter locks on its own, so two counters read one after the other may come from different
// moments.
std::uint64_t Bridge::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::uint64_t Bridge::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

std::uint64_t Bridge::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::uint64_t Bridge::ImagesNotSent() const {
  std::lock_guard lock(mu_);
  return imagesNotSent_;
}

Result<Listening> Bridge::Listen(const Context& /*ctx: the stop function alone stops the server*/) {
  // The handler keeps a bare this: the Bridge must outlive the server, so stop it before
  // destroying the Bridge.
  auto server = ServeWebhook(path_, [this](const Context& ctx, const Event& e) { return Handle(ctx, e); }, o_.Log);
  if (!server) return fail(server.error());
  std::shared_ptr<net::EventServer> running = std::move(*server);
  std::string url = fmt::format("http://{}{}", running->address(), path_);
  std::string shown = MaskURL(url);
  // The stop function holds the server alive once Listen returns. Ownership is shared because a
  // captured unique_ptr would make the closure impossible to copy. The first URL carries the key
  // and is for the engine; the masked one is for showing.
  return Listening{std::move(url), std::move(shown), [running] { running->stop(kStopGrace); }};
}

// The same service without a socket of its own. An empty host turns the Host check off.
net::EventServer::Service Bridge::Handler(std::string host) {
  return WebhookService(std::move(host), path_, [this](const Context& ctx, const Event& e) { return Handle(ctx, e); },
                        o_.Log);
}

net::EventServer::Options WebhookServerOptions(Logger* log) {
  // The failure callback keeps the bare log pointer, so the logger must outlive the server.
  return net::EventServer::Options{
      // The engine may post from several threads, each answer waiting for its enrichment.
      .workers = 32,
      .max_keyed = 64,
      .request_line_timeout = kRequestLineTimeout,
      .header_timeout = kHeaderTimeout,
      .idle_timeout = kIdleKeepAlive,
      .max_body = kMaxEventBytes,
      .headers = {{"X-Content-Type-Options", "nosniff"}},
      .on_failure = [log](const Error& err) { logf(log, "bridge server stopped: {}", err); },
  };
}

Result<std::unique_ptr<net::EventServer>> ServeWebhook(const std::string& path, EventHandler handle, Logger* log) {
  if (path.empty()) return failf("listen: no webhook key (the random source failed)");
  auto server = std::make_unique<net::EventServer>(WebhookServerOptions(log));
  if (auto r = server->bind(0); !r) return fail(r.error());
  // The order matters: port 0 lets the system pick a port, so the address that the Host check
  // compares with exists only after bind, and the service must be in place before start lets
  // requests in.
  server->set_service(WebhookService(server->address(), path, std::move(handle), log));
  if (auto r = server->start(); !r) return fail(r.error());
  return server;
}

// Works in three stages: keyed compares the whole path in constant time, so timing does not tell
// how much of a guess was right; screen refuses by headers with 403, 405 or 415, in that order;
// handle decodes and answers. The Host header must equal host exactly, port included. Path and
// host are copied into the closures, but log is borrowed.
net::EventServer::Service WebhookService(std::string host, std::string path, EventHandler handle, Logger* log) {
  net::EventServer::Service s;
  // Only the engine was given the key; everyone else is answered at the request line.
  s.keyed = [path](std::string_view p) { return !path.empty() && constant_time_equal(p, path); };
  // Everything else is decided before any body is read.
  s.screen = [host](const net::ServerRequest& req) -> std::optional<net::Answer> {
    // A page in a browser on this PC can reach the port under a name of its own (DNS
    // rebinding); the engine always names the address it was given.
    if (!host.empty() && req.header("Host") != host) return net::plain_answer(403, "wrong host");
    if (req.method != "POST") return net::plain_answer(405, "post only");
    // A browser may send a form or plain text anywhere without asking; JSON it may not.
    if (mediaType(req.header("Content-Type")) != "application/json") return net::plain_answer(415, "json only");
    // No answer means that the request passed and may go on to handle.
    return std::nullopt;
  };
  s.handle = [handle = std::move(handle), log](net::Exchange& ex) {
    // A body beyond the limit was cut there, chunked or not: only what came before the limit
    // is decoded.
    auto event = DecodeEvent(ex.request().body);
    if (!event) {
      ex.reply(net::plain_answer(400, "bad json"));
      return;
    }
    // The reason goes to the log only; the caller gets a fixed text.
    if (auto r = handle(ex.context(), *event); !r) {
      logf(log, "event {}: {}", event->Type, r.error());
      ex.reply(net::plain_answer(500, "queue failed"));
      return;
    }
    // Also the answer for events that Handle skipped, since it reports those as success.
    ex.reply(net::Answer{.status = 204});
  };
  return s;
}

// Events that are not sightings are counted as skipped and reported as success.
Result<void> Bridge::Handle(const Context& ctx, const Event& event) {
  if (event.Type != kPersonNew && event.Type != kPersonSeen) {
    bump(skipped_);
    return {};
  }
  // Without a prefix there is no topic to publish under. Returning this early also leaves the
  // event's image file untouched.
  if (o_.TopicPrefix.empty()) {
    bump(skipped_);
    return {};
  }
  Payload payload = BuildPayload(o_.TopicPrefix, event);
  std::int64_t identity = payload.local_visitor_id;
  // A missing or non-numeric identity_id reads as 0, so only positive ids are looked up.
  if (identity > 0 && o_.embeddings != nullptr) {
    if (auto e = embedding(ctx, identity); !e) {
      logf(o_.Log, "no embedding for identity {}, sending counts only: {}", identity, e.error());
    } else {
      payload.embedding = std::move(e->Vector);
      payload.model = std::move(e->Model);
    }
  }
  // get_ref throws on another type, hence the is_string test first.
  if (const json::Json* image = member(event.Data, "image_path"); image != nullptr && image->is_string()) {
    const auto& path = image->get_ref<const std::string&>();
    if (!path.empty()) attachImage(ctx, payload, path);
  }
  std::string topic = o_.TopicPrefix + std::string(contract::headoffice::kVisitSuffix);
  // A missing queue is an error, not a skip: the visit would otherwise be answered as taken and
  // lost.
  Result<void> queued = o_.queue != nullptr ? o_.queue->Append(topic, payload) : fail(Error("no queue"));
  if (!queued) {
    bump(failed_);
    return fail(wrapf(queued.error(), "queue visit: {}", queued.error()));
  }
  bump(accepted_);
  // Woken only after the append, so whoever wakes finds the visit in the queue.
  if (o_.Wake) o_.Wake();
  return {};
}

// Enrichment.

Result<FaceEmbedding> Bridge::embedding(const Context& ctx, std::int64_t identity) {
  {
    std::lock_guard lock(mu_);
    // An entry serves while it is younger than kEmbeddingTTL. now() runs with mu_ held, so a clock
    // passed in the options must not call back into methods that lock it.
    if (auto it = seen_.find(identity); it != seen_.end() && now() - it->second.at < kEmbeddingTTL) {
      return FaceEmbedding{it->second.vector, it->second.model};
    }
  }
  if (o_.embeddings == nullptr) return failf("no embedding source");
  // Not under the lock: two events for one identity may both fetch.
  auto got = o_.embeddings->Embedding(ctx, identity);
  // Failures are not cached, so the next event for this identity tries again.
  if (!got) return fail(got.error());
  std::lock_guard lock(mu_);
  seen_[identity] = cached{got->Vector, got->Model, now()};
  return got;
}

// Sets image_key only after a successful upload; on every other way out the payload stays as it
// was and the visit still goes.
void Bridge::attachImage(const Context& ctx, Payload& payload, const std::string& path) {
  if (path.empty()) return;
  std::string name = platform::base_of(path);
  // Only a face crop the engine saved in its own folder is read and removed: anything else
  // named here (a system file, a link planted in that folder) stays untouched and unread.
  bool missing = false;
  auto file = platform::open_confined(o_.ImageRoot, path, &missing);
  if (!file) {
    // A file that is gone counts as an image not sent. A path that is refused is only logged,
    // quoted because it is text taken from the event.
    if (missing) {
      bump(imagesNotSent_);
      logf(o_.Log, "image upload failed for {}, sending the visit without it: {}", name, file.error());
    } else {
      logf(o_.Log, "ignoring image_path {}: {}", quote(path), file.error());
    }
    return;
  }
  // The file goes whatever happens below.
  struct Remove {
    // The guard is declared after file and name, so it is destroyed before them and these
    // references still hold when the destructor runs.
    const platform::ConfinedFile& file;
    const std::string& name;
    Logger* log;
    ~Remove() {
      if (auto r = file.remove(); !r) logf(log, "could not remove {} after upload: {}", name, r.error());
    }
  } remove{*file, name, o_.Log};

  // Even with no uploader the guard above deletes the crop on return.
  if (o_.uploader == nullptr) return;
  auto bytes = ReadImage(*file);
  // The upload gets its own time limit within the request's context. A failed read becomes a
  // failed key, so both are handled in one place below.
  Result<std::string> key = bytes ? o_.uploader->UploadBytes(ctx.with_timeout(kImageUploadTimeout), *bytes)
                                  : Result<std::string>(fail(bytes.error()));
  if (!key) {
    // ErrImagesNotStored is treated as an expected answer: neither counted nor logged.
    if (!key.error().is(ErrImagesNotStored)) {
      bump(imagesNotSent_);
      logf(o_.Log, "image upload failed for {}, sending the visit without it: {}", name, key.error());
    }
    return;
  }
  payload.image_key = std::move(*key);
}

}  // namespace corvane::bridge
