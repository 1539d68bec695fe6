/*
 * Builds the paths of head office's user API and converts its records to and from JSON. For
 * writing, one put template per record serves two JSON types, and a macro wraps it in a pair of
 * to_json functions. For reading, from_json fills a record key by key, with helpers for nested
 * records and free-form values. Purchase and ErrorBody stand apart: the first is only written
 * here, the second only read. Wherever a record goes both ways, put and from_json must use the
 * same keys, or a value is lost on the round trip.
 */
#include "agent/pkg/contract/headoffice_user.hpp"

#include <fmt/format.h>

#include "agent/pkg/net/url.hpp"

namespace corvane::contract::headoffice {

// Base of the image, profile and history paths below, so the identifier is escaped in this one
// place. A caller passes the raw id; one that is already escaped would be escaped twice.
std::string VisitorPath(std::string_view visitor_id) {
  return std::string(kVisitors) + "/" + net::escape_path_segment(visitor_id);
}
std::string VisitorImagePath(std::string_view visitor_id) { return VisitorPath(visitor_id) + "/image"; }
std::string VisitorProfilePath(std::string_view visitor_id) { return VisitorPath(visitor_id) + "/profile"; }
// For visitor "a/b" and limit 5 this gives /api/visitors/a%2Fb/history?limit=5. The limit is
// passed on without a range check.
std::string VisitorHistoryPath(std::string_view visitor_id, int64_t limit) {
  return fmt::format("{}/history?limit={}", VisitorPath(visitor_id), limit);
}
// The search text is a query value, so it takes escape_query and not the path escaping; a raw & in
// it would start another parameter. "ann" with limit 20 gives /api/visitors?q=ann&limit=20.
std::string CustomersPath(std::string_view query, int64_t limit) {
  return fmt::format("{}?q={}&limit={}", kVisitors, net::escape_query(query), limit);
}
// Each value is escaped on its own, before the separators are placed around it. Escaping the
// finished path would also change the ? and & that divide the parameters.
std::string FootfallPath(std::string_view from, std::string_view to, std::string_view bucket) {
  return fmt::format("{}?from={}&to={}&bucket={}", kFootfall, net::escape_query(from), net::escape_query(to),
                     net::escape_query(bucket));
}
std::string ConversionPath(std::string_view from, std::string_view to) {
  return fmt::format("{}?from={}&to={}", kConversion, net::escape_query(from), net::escape_query(to));
}
std::string VisitsPath(int64_t limit) { return fmt::format("{}?limit={}", kVisits, limit); }
// Lies under /api/cameras, the user API's route, whereas CameraLivePush uses /api/agent/cameras
// for the agent's side.
std::string CameraLivePath(std::string_view camera_id) {
  return std::string(kCameras) + "/" + net::escape_path_segment(camera_id) + "/live";
}

namespace {

// Each record is written once, for both JSON kinds (the page's and the request bodies').
template <class J>
void put(J& j, const User& v) {
  // Assigning a new object drops whatever j held before, so no old key survives. With
  // json::Ordered, the order of the assignments below is the order of the keys in the text.
  j = J::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["full_name"] = v.FullName;
  j["role"] = v.Role;
  j["client_id"] = v.ClientID;
  j["client_name"] = v.Client;
}

// Has to follow the put for User. These overloads sit in an unnamed namespace, which
// argument-dependent lookup on User doesn't search, so the call below finds only those declared
// earlier.
template <class J>
void put(J& j, const Session& v) {
  j = J::object();
  j["access_token"] = v.Token;
  j["refresh_token"] = v.RefreshToken;
  // The nested record is built in the same JSON type as its parent and then moved in, which spares
  // a deep copy.
  J u;
  put(u, v.User);
  j["user"] = std::move(u);
}

// Used on its own and also nested, as the image of an Arrival and the snapshot of a RemoteCamera,
// so a changed key shows up in all three places. It must stay above both of those.
template <class J>
void put(J& j, const Photo& v) {
  j = J::object();
  j["url"] = v.URL;
  j["expires_in"] = v.ExpiresIn;
  j["available"] = v.Available;
  j["reason"] = v.Reason;
  j["auth"] = v.Auth;
}

template <class J>
void put(J& j, const SiteHealth& v) {
  j = J::object();
  j["site_id"] = v.SiteID;
  j["slug"] = v.Slug;
  j["name"] = v.Name;
  j["timezone"] = v.Timezone;
  j["online"] = v.Online;
  j["last_heartbeat_at"] = v.LastHeartbeatAt;
  j["last_event_at"] = v.LastEventAt;
  j["recognition_model"] = v.RecognitionModel;
  j["agent_version"] = v.AgentVersion;
  j["cameras_up"] = v.CamerasUp;
  j["cameras_total"] = v.CamerasTotal;
  j["fraction_below_gate"] = v.FractionBelowGate;
  j["queued"] = v.Queued;
  j["dropped"] = v.Dropped;
}

template <class J>
void put(J& j, const Visit& v) {
  j = J::object();
  j["id"] = v.ID;
  j["occurred_at"] = v.OccurredAt;
  j["site"] = v.Site;
  j["camera_id"] = v.CameraID;
  j["is_new_visitor"] = v.IsNewVisitor;
  j["similarity"] = v.Similarity;
  j["quality"] = v.Quality;
  // Attributes is held as json::Json, while J may be the ordered type, hence the explicit
  // conversion. Any kind of value passes through, null included.
  j["attributes"] = J(v.Attributes);
}

template <class J>
void put(J& j, const Arrival& v) {
  j = J::object();
  j["visit_id"] = v.VisitID;
  j["visit_ref"] = v.VisitRef;
  j["occurred_at"] = v.OccurredAt;
  j["site"] = v.Site;
  j["site_slug"] = v.SiteSlug;
  j["camera_id"] = v.CameraID;
  j["visitor_id"] = v.VisitorID;
  j["ref"] = v.Ref;
  j["label"] = v.Label;
  j["is_new_visitor"] = v.IsNewVisitor;
  j["similarity"] = v.Similarity;
  j["attributes"] = J(v.Attributes);
  // The image object is written even when there is no picture to show; the photo's own fields
  // carry that information.
  J image;
  put(image, v.Image);
  j["image"] = std::move(image);
}

template <class J>
void put(J& j, const Customer& v) {
  j = J::object();
  j["id"] = v.ID;
  j["ref"] = v.Ref;
  j["label"] = v.Label;
  j["full_name"] = v.FullName;
  j["phone"] = v.Phone;
  j["email"] = v.Email;
  j["visit_count"] = v.VisitCount;
  j["first_seen_at"] = v.FirstSeenAt;
  j["last_seen_at"] = v.LastSeenAt;
  j["has_profile"] = v.HasProfile;
  j["has_consent"] = v.HasConsent;
}

template <class J>
void put(J& j, const Profile& v) {
  j = J::object();
  j["visitor_id"] = v.VisitorID;
  j["full_name"] = v.FullName;
  j["phone"] = v.Phone;
  j["email"] = v.Email;
  j["gender"] = v.Gender;
  j["date_of_birth"] = v.DateOfBirth;
  j["notes"] = v.Notes;
  j["consent"] = v.Consent;
}

// Connected has three outcomes here: true, false, or null when no value is known. Its reader keeps
// the same distinction.
template <class J>
void put(J& j, const RemoteCamera& v) {
  j = J::object();
  j["id"] = v.ID;
  j["camera_id"] = v.CameraID;
  j["label"] = v.Label;
  j["site"] = v.Site;
  j["site_slug"] = v.SiteSlug;
  j["enabled"] = v.Enabled;
  // Both branches are wrapped in J because a conditional needs one common type, and a bool and
  // nullptr have none.
  j["connected"] = v.Connected ? J(*v.Connected) : J(nullptr);
  j["last_seen_at"] = v.LastSeenAt;
  j["state"] = v.State;
  j["state_note"] = v.StateNote;
  J shot;
  put(shot, v.Snapshot);
  j["snapshot"] = std::move(shot);
  j["snapshot_at"] = v.SnapshotAt;
}

template <class J>
void put(J& j, const FootfallPoint& v) {
  j = J::object();
  j["bucket"] = v.Bucket;
  j["visitors"] = v.Visitors;
  j["new"] = v.New;
  j["returning"] = v.Returning;
}

template <class J>
void put(J& j, const FootfallReport& v) {
  j = J::object();
  j["from"] = v.From;
  j["to"] = v.To;
  j["bucket"] = v.Bucket;
  j["timezone"] = v.Timezone;
  // Starts as an array on purpose: a default J is null, so a report without points would otherwise
  // write null where [] is expected.
  J points = J::array();
  for (const auto& p : v.Points) {
    J one;
    // Needs the put for FootfallPoint to be declared above, for the same lookup reason as in
    // Session.
    put(one, p);
    points.push_back(std::move(one));
  }
  j["points"] = std::move(points);
  j["total"] = v.Total;
  j["visits"] = v.Visits;
  j["fraction_below_gate"] = v.FractionBelowGate;
  // The one key of this record that can be missing; the reader accepts its absence, so an empty
  // text survives the round trip.
  if (!v.WorstSite.empty()) j["worst_site"] = v.WorstSite;
}

template <class J>
void put(J& j, const SalesReport& v) {
  j = J::object();
  j["visitors"] = v.Visitors;
  j["purchasers"] = v.Purchasers;
  j["conversion"] = v.Conversion;
  j["revenue"] = v.Revenue;
  j["average_basket"] = v.AverageBasket;
  j["currency"] = v.Currency;
}

template <class J>
void put(J& j, const AssistantTurn& v) {
  j = J::object();
  j["role"] = v.Role;
  j["text"] = v.Text;
}

template <class J>
void put(J& j, const AssistantAnswer& v) {
  j = J::object();
  j["text"] = v.Text;
  // An empty list is left out, and reading the answer into a fresh record gives the empty list
  // back.
  if (!v.Used.empty()) j["used"] = v.Used;
}

// A nested record: absent or null leaves it as it is.
template <class T>
void read_record(const json::Json& j, std::string_view key, T& out) {
  // Starts as null, and read_object leaves it so when the key is absent or null, which makes the
  // test below cover both cases. Otherwise the record's own from_json runs on out directly; it is
  // found through the type's namespace, though the definitions come later in the file.
  json::Json raw;
  json::read_object(j, key, raw);
  if (!raw.is_null()) from_json(raw, out);
}

// Copies a value of any kind without checking it. Unlike read_record, an explicit null is copied
// too and replaces what out held; only an absent key leaves out unchanged.
void read_any(const json::Json& j, std::string_view key, json::Json& out) {
  // Without this test a non-object would pass as an object lacking the key, since find returns
  // end() for it. The error has the JSON library's own type, so callers catch it like any other
  // decoding error.
  if (!j.is_object()) throw json::Json::type_error::create(302, "expected an object", &j);
  auto it = j.find(key);
  if (it != j.end()) out = *it;
}

}  // namespace

// The templates above are local to this file. These plain functions in the enclosing namespace are
// what other code links to and what the JSON library finds by argument type. They have to come
// after the put overloads, which are looked up at this point.
#define CORVANE_WRITERS(T)                                       \
  void to_json(json::Ordered& j, const T& v) { put(j, v); } \
  void to_json(json::Json& j, const T& v) { put(j, v); }

// A new record that is both read and written needs a put, a from_json and a line here.
CORVANE_WRITERS(User)
CORVANE_WRITERS(Session)
CORVANE_WRITERS(Photo)
CORVANE_WRITERS(SiteHealth)
CORVANE_WRITERS(Visit)
CORVANE_WRITERS(Arrival)
CORVANE_WRITERS(Customer)
CORVANE_WRITERS(Profile)
CORVANE_WRITERS(RemoteCamera)
CORVANE_WRITERS(FootfallPoint)
CORVANE_WRITERS(FootfallReport)
CORVANE_WRITERS(SalesReport)
CORVANE_WRITERS(AssistantTurn)
CORVANE_WRITERS(AssistantAnswer)
#undef CORVANE_WRITERS

void from_json(const json::Json& j, User& v) {
  json::read(j, "id", v.ID);
  json::read(j, "email", v.Email);
  json::read(j, "full_name", v.FullName);
  json::read(j, "role", v.Role);
  json::read(j, "client_id", v.ClientID);
  json::read(j, "client_name", v.Client);
}

void from_json(const json::Json& j, Session& v) {
  json::read(j, "access_token", v.Token);
  json::read(j, "refresh_token", v.RefreshToken);
  // The user goes through its own from_json, so a malformed user fails the whole session, while an
  // absent or null one is accepted.
  read_record(j, "user", v.User);
}

void from_json(const json::Json& j, Photo& v) {
  json::read(j, "url", v.URL);
  json::read(j, "expires_in", v.ExpiresIn);
  json::read(j, "available", v.Available);
  json::read(j, "reason", v.Reason);
  json::read(j, "auth", v.Auth);
}

void from_json(const json::Json& j, SiteHealth& v) {
  json::read(j, "site_id", v.SiteID);
  json::read(j, "slug", v.Slug);
  json::read(j, "name", v.Name);
  json::read(j, "timezone", v.Timezone);
  json::read(j, "online", v.Online);
  json::read(j, "last_heartbeat_at", v.LastHeartbeatAt);
  json::read(j, "last_event_at", v.LastEventAt);
  json::read(j, "recognition_model", v.RecognitionModel);
  json::read(j, "agent_version", v.AgentVersion);
  json::read(j, "cameras_up", v.CamerasUp);
  json::read(j, "cameras_total", v.CamerasTotal);
  json::read(j, "fraction_below_gate", v.FractionBelowGate);
  json::read(j, "queued", v.Queued);
  json::read(j, "dropped", v.Dropped);
}

void from_json(const json::Json& j, Visit& v) {
  json::read(j, "id", v.ID);
  json::read(j, "occurred_at", v.OccurredAt);
  json::read(j, "site", v.Site);
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "is_new_visitor", v.IsNewVisitor);
  json::read(j, "similarity", v.Similarity);
  json::read(j, "quality", v.Quality);
  // Attributes may be any JSON value, so no type is enforced here and a null is kept as null.
  read_any(j, "attributes", v.Attributes);
}

void from_json(const json::Json& j, Arrival& v) {
  json::read(j, "visit_id", v.VisitID);
  json::read(j, "visit_ref", v.VisitRef);
  json::read(j, "occurred_at", v.OccurredAt);
  json::read(j, "site", v.Site);
  json::read(j, "site_slug", v.SiteSlug);
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "visitor_id", v.VisitorID);
  json::read(j, "ref", v.Ref);
  json::read(j, "label", v.Label);
  json::read(j, "is_new_visitor", v.IsNewVisitor);
  json::read(j, "similarity", v.Similarity);
  read_any(j, "attributes", v.Attributes);
  // Without an image, or with a null one, the photo keeps the values it already had.
  read_record(j, "image", v.Image);
}

void from_json(const json::Json& j, Customer& v) {
  json::read(j, "id", v.ID);
  json::read(j, "ref", v.Ref);
  json::read(j, "label", v.Label);
  json::read(j, "full_name", v.FullName);
  json::read(j, "phone", v.Phone);
  json::read(j, "email", v.Email);
  json::read(j, "visit_count", v.VisitCount);
  json::read(j, "first_seen_at", v.FirstSeenAt);
  json::read(j, "last_seen_at", v.LastSeenAt);
  json::read(j, "has_profile", v.HasProfile);
  json::read(j, "has_consent", v.HasConsent);
}

void from_json(const json::Json& j, Profile& v) {
  json::read(j, "visitor_id", v.VisitorID);
  json::read(j, "full_name", v.FullName);
  json::read(j, "phone", v.Phone);
  json::read(j, "email", v.Email);
  json::read(j, "gender", v.Gender);
  json::read(j, "date_of_birth", v.DateOfBirth);
  json::read(j, "notes", v.Notes);
  json::read(j, "consent", v.Consent);
}

void from_json(const json::Json& j, RemoteCamera& v) {
  json::read(j, "id", v.ID);
  json::read(j, "camera_id", v.CameraID);
  json::read(j, "label", v.Label);
  json::read(j, "site", v.Site);
  json::read(j, "site_slug", v.SiteSlug);
  json::read(j, "enabled", v.Enabled);
  // Read into a plain bool first and assigned only afterwards, so a read that throws leaves
  // v.Connected untouched.
  bool connected = false;
  // An absent or null key must not turn into false, so v.Connected is then left alone. The
  // contains test must precede the indexing: j is const, and indexing a const object requires the
  // key to exist.
  if (j.is_object() && j.contains("connected") && !j["connected"].is_null()) {
    json::read(j, "connected", connected);
    v.Connected = connected;
  }
  json::read(j, "last_seen_at", v.LastSeenAt);
  json::read(j, "state", v.State);
  json::read(j, "state_note", v.StateNote);
  read_record(j, "snapshot", v.Snapshot);
  json::read(j, "snapshot_at", v.SnapshotAt);
}

void from_json(const json::Json& j, FootfallPoint& v) {
  json::read(j, "bucket", v.Bucket);
  json::read(j, "visitors", v.Visitors);
  json::read(j, "new", v.New);
  json::read(j, "returning", v.Returning);
}

void from_json(const json::Json& j, FootfallReport& v) {
  json::read(j, "from", v.From);
  json::read(j, "to", v.To);
  json::read(j, "bucket", v.Bucket);
  json::read(j, "timezone", v.Timezone);
  // The presence test guards the const indexing, as for a camera's connected flag; null counts as
  // absent.
  if (j.is_object() && j.contains("points") && !j["points"].is_null()) {
    // The full list is converted before the assignment, so one bad point throws and leaves
    // v.Points as it was. On success the new list replaces the old one and is not added to it.
    v.Points = j["points"].get<std::vector<FootfallPoint>>();
  }
  json::read(j, "total", v.Total);
  json::read(j, "visits", v.Visits);
  json::read(j, "fraction_below_gate", v.FractionBelowGate);
  json::read(j, "worst_site", v.WorstSite);
}

void from_json(const json::Json& j, SalesReport& v) {
  json::read(j, "visitors", v.Visitors);
  json::read(j, "purchasers", v.Purchasers);
  json::read(j, "conversion", v.Conversion);
  json::read(j, "revenue", v.Revenue);
  json::read(j, "average_basket", v.AverageBasket);
  json::read(j, "currency", v.Currency);
}

void from_json(const json::Json& j, AssistantTurn& v) {
  json::read(j, "role", v.Role);
  json::read(j, "text", v.Text);
}

void from_json(const json::Json& j, AssistantAnswer& v) {
  json::read(j, "text", v.Text);
  json::read(j, "used", v.Used);
}

// Written out by hand and not through the macro, so only the ordered form exists.
void to_json(json::Ordered& j, const Purchase& v) {
  j = json::Ordered::object();
  j["visitor_id"] = v.VisitorID;
  j["amount"] = v.Amount;
  j["items"] = v.Items;
  // A constant, not a field of the record: callers can't choose another source.
  j["source"] = kPurchaseSource;
  j["notes"] = v.Notes;
}

// Both keys are optional, so an error answer that carries only one of them still decodes.
void from_json(const json::Json& j, ErrorBody& v) {
  json::read(j, "message", v.Message);
  json::read(j, "error", v.Error);
}

}  // namespace corvane::contract::headoffice
