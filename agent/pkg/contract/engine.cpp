/*
 * Builds the engine's routes and converts its records to and from JSON. Camera routes share one
 * helper that escapes the identifier, while numeric routes are formatted directly, as a number
 * needs no escaping. Writers begin with a fresh object and skip blank optional fields; readers
 * accept the missing keys, so a skipped field returns as its default.
 */
#include "agent/pkg/contract/engine.hpp"

#include <fmt/format.h>

#include "agent/pkg/contract/camera_fields.hpp"
#include "agent/pkg/net/url.hpp"

namespace corvane::contract::engine {

namespace {
// Only id is escaped. The tail is appended as it stands, so it must be fixed route text that
// brings its own leading slash: "a/b" with "/frame.jpg" gives /api/cameras/a%2Fb/frame.jpg.
std::string camera_path(std::string_view id, std::string_view tail) {
  return std::string(kCameras) + "/" + net::escape_path_segment(id) + std::string(tail);
}
}  // namespace

std::string Embedding(int64_t identity) { return fmt::format("/api/identities/{}/embedding", identity); }
std::string Camera(std::string_view id) { return camera_path(id, ""); }
std::string Commission(std::string_view id) { return camera_path(id, "/commission"); }
std::string Frame(std::string_view id) { return camera_path(id, "/frame.jpg"); }
std::string Stream(std::string_view id) { return camera_path(id, "/stream.mjpeg"); }
std::string Events(int limit) { return fmt::format("/api/events?limit={}", limit); }
std::string Identities(int limit) { return fmt::format("/api/identities?limit={}", limit); }
std::string Sightings(int limit) { return fmt::format("/api/sightings?limit={}", limit); }

void to_json(json::Ordered& j, const Local& v) {
  j = json::Ordered::object();
  j["id"] = v.ID;
  if (!v.Label.empty()) j["label"] = v.Label;
  if (!v.Host.empty()) j["host"] = v.Host;
  if (v.Port != 0) j["port"] = v.Port;
  if (!v.Path.empty()) j["path"] = v.Path;
  if (!v.Username.empty()) j["username"] = v.Username;
  if (!v.Password.empty()) j["password"] = v.Password;
  if (v.MaxWidth != 0) j["max_width"] = v.MaxWidth;
  // Tuning can hold any JSON value, so its kind is tested first; null or an array is left out just
  // like an empty object.
  if (v.Tuning.is_object() && !v.Tuning.empty()) j["tuning"] = v.Tuning;
  j["connected"] = v.Connected;
}

// The shared reader also fills head office's Desired, so a key added there reaches both records,
// whereas each to_json has to be extended by hand.
void from_json(const json::Json& j, Local& v) {
  read_camera_fields(j, v);
  json::read(j, "connected", v.Connected);
}

void to_json(json::Ordered& j, const TestResult& v) {
  j = json::Ordered::object();
  j["ok"] = v.OK;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.Width != 0) j["width"] = v.Width;
  if (v.Height != 0) j["height"] = v.Height;
  if (!v.Snapshot.empty()) j["snapshot_jpeg_b64"] = v.Snapshot;
}

void from_json(const json::Json& j, TestResult& v) {
  json::read(j, "ok", v.OK);
  json::read(j, "error", v.Error);
  json::read(j, "width", v.Width);
  json::read(j, "height", v.Height);
  json::read(j, "snapshot_jpeg_b64", v.Snapshot);
}

void from_json(const json::Json& j, Event& v) {
  json::read(j, "type", v.Type);
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "ts", v.TS);
  json::read_object(j, "data", v.Data);
}

}  // namespace corvane::contract::engine
