#pragma once
// Everything the system relies on about the recognition engine: how it is reached, its
// routes and the records that travel to and from it. Every engine client builds on this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/core/json.hpp"

namespace corvane::contract::engine {

inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:8010";

// Environment handed to the engine.
inline constexpr std::string_view kEnvDataDir = "CORVANE_DATA_DIR";
inline constexpr std::string_view kEnvWebhookURL = "CORVANE_WEBHOOK_URL";

// Arguments of the engine program and of setup's private Python.
inline constexpr std::string_view kRunArg = "run";
inline constexpr std::string_view kSetupModelsArg = "setup-models";
inline constexpr std::string_view kPythonModule = "corvane";

// The webhook path the engine posts events to, and the event kinds that are visits.
inline constexpr std::string_view kWebhookPath = "/events";
inline constexpr std::string_view kPersonNew = "person.new";
inline constexpr std::string_view kPersonSeen = "person.seen";

// Routes, appended to the engine's base URL. Identifiers are escaped as one path segment.
inline constexpr std::string_view kHealth = "/api/health";
inline constexpr std::string_view kStats = "/api/stats";
inline constexpr std::string_view kCameras = "/api/cameras";
inline constexpr std::string_view kCameraTest = "/api/cameras/test";
inline constexpr std::string_view kDiscover = "/api/cameras/discover";
std::string Embedding(int64_t identity);         // /api/identities/<n>/embedding
std::string Camera(std::string_view id);         // /api/cameras/<id>
std::string Commission(std::string_view id);     // /api/cameras/<id>/commission
std::string Frame(std::string_view id);          // /api/cameras/<id>/frame.jpg
std::string Stream(std::string_view id);         // /api/cameras/<id>/stream.mjpeg
std::string Events(int limit);                   // /api/events?limit=<n>
std::string Identities(int limit);               // /api/identities?limit=<n>
std::string Sightings(int limit);                // /api/sightings?limit=<n>

// One engine camera. Empty texts and zero numbers are left out when written.
struct Local {
  std::string ID;
  std::string Label;
  std::string Host;
  int64_t Port = 0;
  std::string Path;
  std::string Username;
  std::string Password;
  int64_t MaxWidth = 0;
  json::Json Tuning = json::Json::object();
  bool Connected = false;
  bool operator==(const Local&) const = default;
};

// The engine's verdict on a camera definition.
struct TestResult {
  bool OK = false;
  std::string Error;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Snapshot;  // one JPEG picture, standard Base64
  bool operator==(const TestResult&) const = default;
};

// One event as the engine posts it to the webhook.
struct Event {
  std::string Type;
  std::string CameraID;
  double TS = 0;  // seconds since the Unix epoch
  json::Json Data = json::Json::object();
};

void to_json(json::Ordered& j, const Local& v);
void from_json(const json::Json& j, Local& v);
void to_json(json::Ordered& j, const TestResult& v);
void from_json(const json::Json& j, TestResult& v);
void from_json(const json::Json& j, Event& v);

}  // namespace corvane::contract::engine
