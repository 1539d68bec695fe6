/*
 * Turns calls about cameras, events, identities and sightings into HTTP requests to the engine and
 * hands back its JSON. The endpoint methods differ in verb, path and body and reach Do through
 * answer, except DeleteCamera, which calls Do directly because it wants no decoded answer. Do adds
 * the credentials, sends, asks again after a 401 when the credentials holder has newer ones, and
 * turns statuses from 400 up into errors.
 */
#include "desktop/internal/local/local.hpp"

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/url.hpp"

namespace corvane::local {

namespace {

// Do appends paths as they are, so the id is escaped here: "front door/1" gives
// /api/cameras/front%20door%2F1, one segment.
std::string cameraPath(std::string_view id) { return "/api/cameras/" + net::escape_path_segment(id); }

Result<json::Json> answer(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                          const json::Json* body = nullptr) {
  json::Json out;
  if (auto r = c.Do(ctx, method, path, body, &out); !r) return fail(r.error());
  return out;
}

}  // namespace

Client::Client(std::string_view base, std::string user, std::string password, std::shared_ptr<config::Creds> creds)
    : base_(trim_right(base, '/')),
      user_(std::move(user)),
      password_(std::move(password)),
      creds_(std::move(creds)),
      http_(net::ClientOptions{.timeout = kRequestTimeout}) {}

// Transport failures, statuses from 400 up and undecodable bodies all come back as errors. `out`
// is assigned only after a successful decode, so a failed call leaves it untouched.
Result<void> Client::Do(const Context& ctx, std::string_view method, const std::string& path, const json::Json* body,
                        json::Json* out) const {
  net::Request req{.method = std::string(method), .url = base_ + path};
  if (body != nullptr) {
    req.body = json::dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  net::Response res;
  for (;;) {
    // Read anew on each pass, so that the request after a Refresh carries the new pair. With a
    // holder present, user_ and password_ are not consulted.
    config::UserPass who = creds_ ? creds_->Get() : config::UserPass{user_, password_};
    // The request object is reused across passes; without the reset, credentials from the previous
    // pass would remain when the new user is empty.
    req.basic.reset();
    if (!who.user.empty()) req.basic = net::BasicAuth{who.user, who.password};
    // Without `out` the body matters only as error text, so the small limit is enough.
    auto sent = http_.send(ctx, req, out != nullptr ? kAnswerLimit : kErrorLimit);
    if (!sent) {
      return fail(wrapf(sent.error(), "engine not reachable at {} (is it running?): {}", base_, sent.error()));
    }
    res = std::move(*sent);
    // An engine that wrote new credentials after this program started: take them and ask again.
    if (res.status == 401 && creds_ && creds_->Refresh()) continue;
    break;
  }
  // The cut to kErrorLimit is needed here as well, because a call with `out` may have read up to
  // kAnswerLimit of an error body.
  if (res.status >= 400) {
    std::string text(trim_space(std::string_view(res.body).substr(0, kErrorLimit)));
    return failf("engine {} {}: {}: {}", method, path, res.status_line, text);
  }
  if (out == nullptr) return {};
  // An empty body is an error at this point, even with status 200; callers that expect no JSON
  // must pass a null `out`.
  auto decoded = json::parse_prefix(res.body);
  if (!decoded) return fail(decoded.error());
  *out = std::move(*decoded);
  return {};
}

Result<json::Json> Client::Health(const Context& ctx) const { return answer(*this, ctx, "GET", "/api/health"); }
Result<json::Json> Client::Stats(const Context& ctx) const { return answer(*this, ctx, "GET", "/api/stats"); }
Result<json::Json> Client::Events(const Context& ctx, int64_t limit) const {
  return answer(*this, ctx, "GET", fmt::format("/api/events?limit={}", limit));
}
Result<json::Json> Client::Cameras(const Context& ctx) const { return answer(*this, ctx, "GET", "/api/cameras"); }
Result<json::Json> Client::AddCamera(const Context& ctx, const json::Json& camera) const {
  return answer(*this, ctx, "POST", "/api/cameras", &camera);
}
Result<json::Json> Client::UpdateCamera(const Context& ctx, std::string_view id, const json::Json& camera) const {
  return answer(*this, ctx, "PATCH", cameraPath(id), &camera);
}
Result<void> Client::DeleteCamera(const Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", cameraPath(id), nullptr, nullptr);
}
Result<json::Json> Client::DiscoverCameras(const Context& ctx) const {
  return answer(*this, ctx, "GET", "/api/cameras/discover");
}
Result<json::Json> Client::TestCamera(const Context& ctx, const json::Json& camera) const {
  return answer(*this, ctx, "POST", "/api/cameras/test", &camera);
}
Result<json::Json> Client::StartPlacementCheck(const Context& ctx, std::string_view id, double seconds) const {
  // The body starts with the double and is overwritten if the cast loses nothing: 20.0 becomes 20,
  // while 2.5 casts to 2, differs, and stays 2.5.
  json::Json body = {{"seconds", seconds}};
  // A whole number is sent as one ({"seconds":20}), as the page typed it.
  if (seconds == static_cast<double>(static_cast<int64_t>(seconds))) body["seconds"] = static_cast<int64_t>(seconds);
  return answer(*this, ctx, "POST", cameraPath(id) + "/commission", &body);
}
Result<json::Json> Client::PlacementResult(const Context& ctx, std::string_view id) const {
  return answer(*this, ctx, "GET", cameraPath(id) + "/commission");
}
Result<json::Json> Client::Identities(const Context& ctx, int64_t limit) const {
  return answer(*this, ctx, "GET", fmt::format("/api/identities?limit={}", limit));
}
Result<json::Json> Client::Sightings(const Context& ctx, int64_t limit) const {
  return answer(*this, ctx, "GET", fmt::format("/api/sightings?limit={}", limit));
}

std::unique_ptr<Client> localWithCreds(std::string_view base, const config::Config& settings,
                                       const std::string& credentials_path) {
  // The holder is what Do asks for credentials; the pair is also given to the Client, whose
  // constructor takes both.
  auto creds = std::make_shared<config::Creds>(credentials_path, settings.APIUser, settings.APIPassword);
  return std::make_unique<Client>(base, settings.APIUser, settings.APIPassword, std::move(creds));
}

}  // namespace corvane::local
