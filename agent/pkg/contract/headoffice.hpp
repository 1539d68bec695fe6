#pragma once
// Everything the system relies on about head office: its base URL, the agent and user API
// routes, the broker's topics and the records of the agent API.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"

namespace corvane::contract::headoffice {

// The built-in base URL, fixed by the build.
std::string_view DefaultBase();
inline constexpr std::string_view kEnvCloud = "CORVANE_CLOUD";

// Agent API (bearer agent token, except enrolment).
inline constexpr std::string_view kEnrol = "/api/agent/enrol";
inline constexpr std::string_view kUploadURL = "/api/agent/upload-url";
inline constexpr std::string_view kFaces = "/api/agent/faces";
inline constexpr std::string_view kAgentCameras = "/api/agent/cameras";
inline constexpr std::string_view kChecks = "/api/agent/checks";
inline constexpr std::string_view kLive = "/api/agent/live";
std::string CameraSnapshot(std::string_view id);  // /api/agent/cameras/<id>/snapshot
std::string CameraLivePush(std::string_view id);  // /api/agent/cameras/<id>/live

// User API (bearer access token).
inline constexpr std::string_view kLogin = "/api/auth/login";
inline constexpr std::string_view kRefresh = "/api/auth/refresh";
inline constexpr std::string_view kMe = "/api/auth/me";
inline constexpr std::string_view kLogout = "/api/auth/logout";
inline constexpr std::string_view kSites = "/api/sites";
inline constexpr std::string_view kVisitors = "/api/visitors";
inline constexpr std::string_view kFootfall = "/api/reports/footfall";
inline constexpr std::string_view kConversion = "/api/reports/conversion";
inline constexpr std::string_view kPurchases = "/api/purchases";
inline constexpr std::string_view kAssistant = "/api/assistant";
inline constexpr std::string_view kVisits = "/api/visits";
inline constexpr std::string_view kCameras = "/api/cameras";
// The error code of an expired access token.
inline constexpr std::string_view kTokenExpired = "token_expired";

// Broker topics: everything of a shop lies under cv/<client>.<site>.
std::string TopicRoot(std::string_view client_id, std::string_view site_id);
inline constexpr std::string_view kVisitSuffix = "/visit";
inline constexpr std::string_view kHeartbeatSuffix = "/heartbeat";

// Head office keeps no images (it answered 501, or no base URL or token is set). Callers
// treat it as the plain absence of an image, not as a failure.
extern const Error ErrImagesNotStored;  // "server does not store images"

// A recognition model head office offers with a claim.
struct Model {
  std::string Name;
  std::string URL;
  std::string SHA256;
  int64_t Bytes = 0;
  bool operator==(const Model&) const = default;
};

// Head office's answer to a claim.
struct Bootstrap {
  std::string ClientSlug;
  std::string SiteSlug;
  std::string SiteName;
  std::string MQTTURL;
  std::string MQTTUser;
  std::string MQTTPass;
  std::string CACert;  // PEM text; may be absent
  std::string AgentToken;
  std::string SiteID;  // head office's own id of the shop; not stored
  std::vector<Model> Models;
  bool operator==(const Bootstrap&) const = default;
};

// One camera as head office wants it; every key is always written.
struct Desired {
  std::string ID;
  std::string CameraID;
  std::string Label;
  std::string Host;
  int64_t Port = 0;
  std::string Path;
  std::string Username;
  std::string Password;
  int64_t MaxWidth = 0;
  json::Json Tuning = json::Json::object();
  bool Enabled = false;
  int64_t Revision = 0;
  bool Deleted = false;
  bool operator==(const Desired&) const = default;
};

// One engine camera's condition.
struct State {
  std::string CameraID;
  bool Connected = false;
  std::string SnapshotKey;
  bool operator==(const State&) const = default;
};

// What the PC tells head office about its cameras.
struct Report {
  std::vector<State> States;
  std::vector<Desired> Adopt;
};

// One camera check head office asks for.
struct Job {
  std::string CameraID;
  std::string Kind;  // "placement" for the walk-past check, anything else a connection check
  int64_t Seconds = 0;
  bool operator==(const Job&) const = default;
};
inline constexpr std::string_view kPlacement = "placement";

// The outcome of one check.
struct Result {
  std::string CameraID;
  bool OK = false;
  std::string Verdict;
  std::string Headline;
  std::vector<std::string> Advice;
  json::Json Detail = json::Json::object();
  std::string ImageKey;
};

void from_json(const json::Json& j, Model& v);
void from_json(const json::Json& j, Bootstrap& v);
void to_json(json::Ordered& j, const Desired& v);
void from_json(const json::Json& j, Desired& v);
void to_json(json::Ordered& j, const State& v);
void to_json(json::Ordered& j, const Report& v);
void from_json(const json::Json& j, Job& v);
void to_json(json::Ordered& j, const Result& v);

}  // namespace corvane::contract::headoffice
