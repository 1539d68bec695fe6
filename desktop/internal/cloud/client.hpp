#pragma once
// The signed-in user's client of head office: the session, one request routine with a single
// token refresh, and every user-API operation the desktop offers, pictures included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/contract/headoffice_user.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::cloud {

namespace ho = contract::headoffice;
using User = ho::User;
using Session = ho::Session;
using Photo = ho::Photo;
using SiteHealth = ho::SiteHealth;
using Visit = ho::Visit;
using Arrival = ho::Arrival;
using Customer = ho::Customer;
using Profile = ho::Profile;
using RemoteCamera = ho::RemoteCamera;
using FootfallReport = ho::FootfallReport;
using SalesReport = ho::SalesReport;
using AssistantTurn = ho::AssistantTurn;
using AssistantAnswer = ho::AssistantAnswer;

// Head office rejected the access token as expired; a refresh may help.
extern const Error ErrAccessTokenExpired;  // "access token expired"
// The session is gone; the user must sign in again.
extern const Error ErrSessionExpired;  // "session expired"

// Head office refused a request. As an Error its text is `Message` alone.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
};
[[nodiscard]] Error MakeAPIError(const APIError& e);
// The refusal carried by `err`, or nothing when it is another failure.
[[nodiscard]] std::optional<APIError> AsAPIError(const Error& err);

inline constexpr size_t kErrorBodyLimit = 8192;
inline constexpr size_t kAnswerLimit = 8388608;
inline constexpr size_t kPictureLimit = 4194304;
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kLiveConnectTimeout{10};

// Picture texts shown instead of a picture that can't be had.
inline constexpr std::string_view kNoPhotoReason = "No photo of this customer has been captured.";
inline constexpr std::string_view kPhotosOffReason = "This system is not storing customer photos.";
inline constexpr std::string_view kPhotoFailedReason = "That photo could not be loaded.";
inline constexpr std::string_view kShotFailedReason = "That camera's picture could not be loaded.";

// Bounds of the camera picture cache: whichever is reached first evicts the least recently used.
struct ShotCacheLimits {
  size_t entries = 1024;
  size_t bytes = 64u << 20;
};

// Receives a live stream's body as it arrives; return false to stop reading.
using LiveSink = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  // `base` loses its trailing "/". `http` gets a 30 s limit on each request when it has none.
  explicit Client(std::string_view base, net::ClientOptions http = {}, ShotCacheLimits cache = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] const std::string& Base() const { return base_; }

  // Session.
  void SetSession(const Session& s);
  void Clear();
  [[nodiscard]] cloud::User User() const;
  [[nodiscard]] bool LoggedIn() const;
  [[nodiscard]] cloud::Session Session() const;
  // Told of every session change the client makes by itself (a refresh it stored, or the
  // sign-out after a failed one). Set before the first request; called with no lock held.
  void OnRefresh(std::function<void(const cloud::Session&)> listener);

  [[nodiscard]] Result<void> Refresh(const Context& ctx);
  [[nodiscard]] Result<cloud::Session> Login(const Context& ctx, std::string_view email, std::string_view password);
  [[nodiscard]] Result<cloud::User> Me(const Context& ctx);
  [[nodiscard]] Result<void> Logout(const Context& ctx);

  // One JSON request with a single refresh of an expired access token. `request` may be null
  // (no body); `answer` may be null (the body is not read).
  [[nodiscard]] Result<void> Do(const Context& ctx, std::string_view method, std::string_view path,
                                const json::Ordered* request, json::Json* answer);
  // One request, never refreshed.
  [[nodiscard]] Result<void> Send(const Context& ctx, std::string_view method, std::string_view path,
                                  json::Json* answer, const std::string* body);

  // Endpoints.
  // Hands on whatever was decoded also when it fails.
  [[nodiscard]] Result<void> Bootstrap(const Context& ctx, std::string_view site_token, ho::Bootstrap& out);
  [[nodiscard]] Result<std::vector<SiteHealth>> Sites(const Context& ctx);
  [[nodiscard]] Result<Photo> VisitorImage(const Context& ctx, std::string_view visitor_id);
  [[nodiscard]] Result<void> ForgetVisitor(const Context& ctx, std::string_view visitor_id);
  [[nodiscard]] Result<AssistantAnswer> Ask(const Context& ctx, const std::vector<AssistantTurn>& turns);
  [[nodiscard]] Result<std::vector<Visit>> VisitorHistory(const Context& ctx, std::string_view visitor_id,
                                                          int64_t limit);
  [[nodiscard]] Result<FootfallReport> Footfall(const Context& ctx, std::string_view from, std::string_view to,
                                                std::string_view bucket);
  [[nodiscard]] Result<SalesReport> Sales(const Context& ctx, std::string_view from, std::string_view to);
  [[nodiscard]] Result<std::vector<Customer>> Customers(const Context& ctx, std::string_view query, int64_t limit);
  [[nodiscard]] Result<void> SaveProfile(const Context& ctx, const Profile& profile);
  // What head office has stored about a customer, read before it is edited and saved whole.
  [[nodiscard]] Result<Profile> VisitorProfile(const Context& ctx, std::string_view visitor_id);
  [[nodiscard]] Result<void> RecordPurchase(const Context& ctx, std::string_view visitor_id, double amount,
                                            const std::vector<std::string>& items, std::string_view notes);
  // These two never refresh: an expired token reaches the caller as ErrAccessTokenExpired.
  [[nodiscard]] Result<std::vector<Arrival>> Arrivals(const Context& ctx, int64_t limit);
  [[nodiscard]] Result<std::vector<RemoteCamera>> RemoteCameras(const Context& ctx);
  // Opens a camera's live event stream and hands its body to `sink` until the stream ends,
  // the sink stops or `ctx` ends; only a stream head office accepted reaches the sink.
  [[nodiscard]] Result<void> CameraLive(const Context& ctx, std::string_view camera_id, const LiveSink& sink);

  // Cached camera pictures and their total size in bytes (for the owner's status and tests).
  [[nodiscard]] std::pair<size_t, size_t> ShotCacheSize() const;

 private:
  struct Sent {
    std::string token;  // the access token the request carried; empty when anonymous
  };
  Result<void> sendRaw(const Context& ctx, std::string_view method, std::string_view path, std::string* answer,
                       const std::string* body, Sent* sent);
  Result<void> doRaw(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                     std::string* answer);
  // Refreshes unless `stale` is given and the held token is no longer it (someone else has
  // already renewed or ended the session).
  Result<void> refresh(const Context& ctx, const std::string* stale);
  // Clears the session and tells the listener, only when the held token is still `failed`.
  void clearIfStill(const std::string& failed);
  void notify(const cloud::Session& s);
  template <class T>
  Result<T> doGet(const Context& ctx, std::string_view path);

  Result<void> checkBase() const;
  Result<std::string> imageBytes(const Context& ctx, std::string_view path, Sent* sent);
  Result<std::string> fetchImage(const Context& ctx, std::string_view path);
  Photo resolveShot(const Context& ctx, const std::string& id, const std::string& at, const Photo& shot);
  Result<void> liveOnce(const Context& ctx, std::string_view camera_id, const LiveSink& sink, Sent* sent);

  std::string base_;
  std::optional<Error> base_error_;  // why no request may go to `base_`
  net::ClientOptions http_options_;
  net::HttpClient http_;

  mutable std::shared_mutex mu_;  // guards token_, refresh_, user_
  std::string token_;
  std::string refresh_;
  cloud::User user_;
  std::mutex refresh_mu_;  // serialises refreshes; taken before mu_
  std::function<void(const cloud::Session&)> on_refresh_;

  struct CachedShot {
    std::string at;
    std::string uri;
    std::list<std::string>::iterator used;  // position in shot_order_
  };
  mutable std::mutex shot_mu_;  // guards the cache
  ShotCacheLimits shot_limits_;
  std::unordered_map<std::string, CachedShot> shots_;
  std::list<std::string> shot_order_;  // camera record ids, most recently used first
  size_t shot_bytes_ = 0;
};

}  // namespace corvane::cloud
