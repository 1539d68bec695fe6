/*
 * Builds head office's agent routes and topic root and converts the agent API's records to and
 * from JSON. Two writing styles meet here: Desired writes each of its keys whatever the value,
 * while State, Report and Result leave out their empty optional parts. Bootstrap, Model and Job
 * are only read, and State, Report and Result only written; Desired goes both ways.
 */
#include "agent/pkg/contract/headoffice.hpp"

#include "agent/pkg/contract/camera_fields.hpp"
#include "agent/pkg/net/url.hpp"

namespace corvane::contract::headoffice {

const Error ErrImagesNotStored = Error::sentinel("server does not store images");

// The macro must expand to text that outlives the call, such as a string literal, because only a
// view of it is returned.
std::string_view DefaultBase() { return CORVANE_HEADOFFICE_URL; }

std::string CameraSnapshot(std::string_view id) {
  return std::string(kAgentCameras) + "/" + net::escape_path_segment(id) + "/snapshot";
}

// The identifier comes from head office's own list; it is still escaped, so an odd one
// can't point the upload at another route.
std::string CameraLivePush(std::string_view id) {
  return std::string(kAgentCameras) + "/" + net::escape_path_segment(id) + "/live";
}

// The ids are joined as given, so "acme" and "shop1" give cv/acme.shop1. Callers append a suffix
// such as kVisitSuffix, which brings its own slash.
std::string TopicRoot(std::string_view client_id, std::string_view site_id) {
  return "cv/" + std::string(client_id) + "." + std::string(site_id);
}

void from_json(const json::Json& j, Bootstrap& v) {
  json::read(j, "client_slug", v.ClientSlug);
  json::read(j, "site_slug", v.SiteSlug);
  json::read(j, "site_name", v.SiteName);
  json::read(j, "mqtt_url", v.MQTTURL);
  json::read(j, "mqtt_username", v.MQTTUser);
  json::read(j, "mqtt_password", v.MQTTPass);
  json::read(j, "ca_cert", v.CACert);
  json::read(j, "agent_token", v.AgentToken);
  json::read(j, "site_id", v.SiteID);
  // Absent or null models leave the list alone. Otherwise the value must be an array, and each
  // element goes through Model's from_json; one that throws ends the whole decode.
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) v.Models = it->get<std::vector<Model>>();
}

void from_json(const json::Json& j, Model& v) {
  json::read(j, "name", v.Name);
  json::read(j, "url", v.URL);
  json::read(j, "sha256", v.SHA256);
  json::read(j, "bytes", v.Bytes);
}

void to_json(json::Ordered& j, const Desired& v) {
  j = json::Ordered::object();
  j["id"] = v.ID;
  j["camera_id"] = v.CameraID;
  j["label"] = v.Label;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["path"] = v.Path;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["max_width"] = v.MaxWidth;
  // Tuning is a json::Json and has to be converted to the ordered kind. Null is written as null,
  // so the key is present either way.
  j["tuning"] = v.Tuning.is_null() ? json::Ordered(nullptr) : json::Ordered(v.Tuning);
  j["enabled"] = v.Enabled;
  j["revision"] = v.Revision;
  j["deleted"] = v.Deleted;
}

// The nine shared camera keys come first, then the four that belong to head office alone; together
// they are the thirteen keys that to_json writes.
void from_json(const json::Json& j, Desired& v) {
  read_camera_fields(j, v);
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "enabled", v.Enabled);
  json::read(j, "revision", v.Revision);
  json::read(j, "deleted", v.Deleted);
}

void to_json(json::Ordered& j, const State& v) {
  j = json::Ordered::object();
  j["camera_id"] = v.CameraID;
  j["connected"] = v.Connected;
  if (!v.SnapshotKey.empty()) j["snapshot_key"] = v.SnapshotKey;
}

// The lists are converted element by element through the writers of State and Desired. With both
// empty the result is {}, so a reader can't tell an empty list from one that wasn't sent.
void to_json(json::Ordered& j, const Report& v) {
  j = json::Ordered::object();
  if (!v.States.empty()) j["state"] = v.States;
  if (!v.Adopt.empty()) j["adopt"] = v.Adopt;
}

// In a fresh Job, a missing kind stays empty, which differs from kPlacement and so counts as a
// connection check.
void from_json(const json::Json& j, Job& v) {
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "kind", v.Kind);
  json::read(j, "seconds", v.Seconds);
}

void to_json(json::Ordered& j, const Result& v) {
  j = json::Ordered::object();
  j["camera_id"] = v.CameraID;
  j["ok"] = v.OK;
  if (!v.Verdict.empty()) j["verdict"] = v.Verdict;
  if (!v.Headline.empty()) j["headline"] = v.Headline;
  if (!v.Advice.empty()) j["advice"] = v.Advice;
  // Detail can hold any JSON value; one that isn't an object is dropped like an empty one.
  if (v.Detail.is_object() && !v.Detail.empty()) j["detail"] = v.Detail;
  if (!v.ImageKey.empty()) j["image_key"] = v.ImageKey;
}

}  // namespace corvane::contract::headoffice
