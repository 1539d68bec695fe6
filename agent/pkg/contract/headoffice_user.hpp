#pragma once
// Head office's user API (the desktop's signed-in user): the routes with their queries and
// the records, written to the page under the same keys they arrive with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/json.hpp"

namespace corvane::contract::headoffice {

// Error codes of the user API that the client acts on.
inline constexpr std::string_view kNoImage = "no_image";
inline constexpr std::string_view kImagesDisabled = "images_disabled";

// Routes with their identifiers escaped as one path segment and query values as query components.
std::string VisitorPath(std::string_view visitor_id);          // /api/visitors/<id>
std::string VisitorImagePath(std::string_view visitor_id);     // /api/visitors/<id>/image
std::string VisitorProfilePath(std::string_view visitor_id);   // /api/visitors/<id>/profile
std::string VisitorHistoryPath(std::string_view visitor_id, int64_t limit);
std::string CustomersPath(std::string_view query, int64_t limit);
std::string FootfallPath(std::string_view from, std::string_view to, std::string_view bucket);
std::string ConversionPath(std::string_view from, std::string_view to);
std::string VisitsPath(int64_t limit);
std::string CameraLivePath(std::string_view camera_id);  // /api/cameras/<id>/live

struct User {
  std::string ID;
  std::string Email;
  std::string FullName;
  std::string Role;
  std::string ClientID;
  std::string Client;
  bool operator==(const User&) const = default;
};

// An empty session (every text empty) stands for signed out.
struct Session {
  std::string Token;
  std::string RefreshToken;
  headoffice::User User;
  bool operator==(const Session&) const = default;
};

// A reference to a picture: an address the page can load, or a "data:" URI once resolved.
struct Photo {
  std::string URL;
  int64_t ExpiresIn = 0;
  bool Available = false;
  std::string Reason;
  bool Auth = false;  // URL is a head-office path that needs the bearer token
  bool operator==(const Photo&) const = default;
};

struct SiteHealth {
  std::string SiteID, Slug, Name, Timezone;
  bool Online = false;
  std::string LastHeartbeatAt, LastEventAt, RecognitionModel, AgentVersion;
  int64_t CamerasUp = 0, CamerasTotal = 0;
  double FractionBelowGate = 0;
  int64_t Queued = 0, Dropped = 0;
};

struct Visit {
  std::string ID, OccurredAt, Site, CameraID;
  bool IsNewVisitor = false;
  double Similarity = 0, Quality = 0;
  json::Json Attributes;
};

struct Arrival {
  std::string VisitID, VisitRef, OccurredAt, Site, SiteSlug, CameraID, VisitorID, Ref, Label;
  bool IsNewVisitor = false;
  double Similarity = 0;
  json::Json Attributes;
  Photo Image;
};

struct Customer {
  std::string ID, Ref, Label, FullName, Phone, Email;
  int64_t VisitCount = 0;
  std::string FirstSeenAt, LastSeenAt;
  bool HasProfile = false, HasConsent = false;
};

struct Profile {
  std::string VisitorID, FullName, Phone, Email, Gender, DateOfBirth, Notes;
  bool Consent = false;
  bool operator==(const Profile&) const = default;
};

struct RemoteCamera {
  std::string ID;        // head office's record id
  std::string CameraID;  // the camera's name at the shop
  std::string Label, Site, SiteSlug;
  bool Enabled = false;
  std::optional<bool> Connected;  // null when head office cannot tell
  std::string LastSeenAt, State, StateNote;
  Photo Snapshot;
  std::string SnapshotAt;
};

struct FootfallPoint {
  std::string Bucket;
  int64_t Visitors = 0, New = 0, Returning = 0;
};

struct FootfallReport {
  std::string From, To, Bucket, Timezone;
  std::vector<FootfallPoint> Points;
  int64_t Total = 0, Visits = 0;
  double FractionBelowGate = 0;
  std::string WorstSite;  // left out when empty
};

struct SalesReport {
  int64_t Visitors = 0, Purchasers = 0;
  double Conversion = 0, Revenue = 0, AverageBasket = 0;
  std::string Currency;
};

struct AssistantTurn {
  std::string Role;  // "user" or "assistant"
  std::string Text;
};

struct AssistantAnswer {
  std::string Text;
  std::vector<std::string> Used;  // left out when empty
};

// What a purchase request carries besides the fixed "source".
struct Purchase {
  std::string VisitorID;
  double Amount = 0;
  std::vector<std::string> Items;
  std::string Notes;
};
inline constexpr std::string_view kPurchaseSource = "manual";

// Head office's error answer; other members are ignored.
struct ErrorBody {
  std::string Message;
  std::string Error;
};

#define CORVANE_HEADOFFICE_USER_RECORD(T)        \
  void to_json(json::Ordered& j, const T& v);    \
  void to_json(json::Json& j, const T& v);       \
  void from_json(const json::Json& j, T& v);

CORVANE_HEADOFFICE_USER_RECORD(User)
CORVANE_HEADOFFICE_USER_RECORD(Session)
CORVANE_HEADOFFICE_USER_RECORD(Photo)
CORVANE_HEADOFFICE_USER_RECORD(SiteHealth)
CORVANE_HEADOFFICE_USER_RECORD(Visit)
CORVANE_HEADOFFICE_USER_RECORD(Arrival)
CORVANE_HEADOFFICE_USER_RECORD(Customer)
CORVANE_HEADOFFICE_USER_RECORD(Profile)
CORVANE_HEADOFFICE_USER_RECORD(RemoteCamera)
CORVANE_HEADOFFICE_USER_RECORD(FootfallPoint)
CORVANE_HEADOFFICE_USER_RECORD(FootfallReport)
CORVANE_HEADOFFICE_USER_RECORD(SalesReport)
CORVANE_HEADOFFICE_USER_RECORD(AssistantTurn)
CORVANE_HEADOFFICE_USER_RECORD(AssistantAnswer)
#undef CORVANE_HEADOFFICE_USER_RECORD

void to_json(json::Ordered& j, const Purchase& v);
void from_json(const json::Json& j, ErrorBody& v);

}  // namespace corvane::contract::headoffice
