/*
 * Carries a signed-in user's requests to head office over HTTP and turns the answers into typed
 * results. Most calls go through doRaw, which sends with sendRaw and, when the access token has
 * expired, refreshes and sends once more; pictures and the live view have their own send routines
 * with the same retry. The tokens and user sit under mu_, which is held just long enough to copy
 * or replace them and not during a transfer. Because the session can change while a request is
 * under way, each refresh compares the token that was sent with the one held now. Camera pictures
 * end up in a small cache with its own lock.
 */
#include "desktop/internal/cloud/client.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <tuple>
#include <utility>

#include "agent/pkg/core/text.hpp"

namespace corvane::cloud {

const Error ErrAccessTokenExpired = Error::sentinel("access token expired");
const Error ErrSessionExpired = Error::sentinel("session expired");

namespace {

// The marker under an APIError's text; the node between them holds status and code.
const Error ErrAPI = Error::sentinel("head office refused the request");

// Lets unique_ptr release the URL handle on each of the early returns in origin_of.
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of `url` as the transfer itself will read them.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  auto part = [&](CURLUPart p, unsigned flags, std::string& out) {
    char* v = nullptr;
    // curl allocates the string it hands out, so it is copied and then released with curl_free.
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK) return false;
    out = to_lower(v);
    curl_free(v);
    return true;
  };
  // CURLU_DEFAULT_PORT makes curl report the scheme's usual port when the URL names none; without
  // it a URL with no port would fail here.
  if (!part(CURLUPART_SCHEME, 0, o.scheme) || !part(CURLUPART_HOST, 0, o.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port)) {
    return std::nullopt;
  }
  return o;
}

// Expects the host as origin_of gives it: lower case, with an IPv6 address still in its brackets.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted address.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Sign-in details and tokens travel only encrypted, except to this PC itself.
std::optional<Error> base_problem(const std::string& base) {
  if (base.empty()) return Error("no head office address is configured (set cloud_base or CORVANE_CLOUD)");
  auto o = origin_of(base);
  if (!o) return errorf("head office address {} is not a valid URL", quote(base));
  if (o->scheme == "https") return std::nullopt;
  if (o->scheme == "http" && loopback_host(o->host)) return std::nullopt;
  return errorf("head office address {} is not encrypted: use an https:// address so that passwords and "
                "sign-in tokens are never sent in the clear",
                base);
}

// Reads a refusal's body as far as it can. Text that is not a JSON object gives empty fields,
// which callers take as "no code, no message" and not as a failure of its own.
ho::ErrorBody error_body(std::string_view text) {
  ho::ErrorBody b;
  auto j = json::parse(text);
  if (!j || !j->is_object()) return b;
  try {
    from_json(*j, b);
  } catch (const std::exception&) {
    // A fresh value, because from_json may have filled some fields of b before it threw.
    return {};
  }
  return b;
}

// Turns both unreadable JSON and a value of the wrong shape into a failed Result, so the
// std::exception thrown by the conversion does not reach callers.
template <class T>
Result<T> decode_prefix(std::string_view text) {
  auto j = json::parse_prefix(text);
  if (!j) return fail(j.error());
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

// A zero or negative timeout counts as none given. The options as the caller passed them are kept
// separately for the live view, which must not inherit this limit.
net::ClientOptions with_request_limit(net::ClientOptions o) {
  if (o.timeout.count() <= 0) o.timeout = kRequestTimeout;
  return o;
}

// The cause goes in twice: once as the wrapped error, so that callers can still test for it, and
// once as text for the message.
Error unreachable(const std::string& base, const Error& cause) {
  return wrapf(cause, "cannot reach {}: {}", base, cause);
}

}  // namespace

// Builds a chain of three: the message, then a node such as "404 some_code", then the ErrAPI
// marker. AsAPIError depends on exactly this order and on the single space after the status.
Error MakeAPIError(const APIError& e) {
  return Error(e.Message, Error(fmt::format("{} {}", e.Status, e.Code), ErrAPI));
}

// Walks down the chain until the next node is the ErrAPI marker at its very end. For message, "404
// some_code", marker, the first step moves on because the middle node has a cause of its own; the
// second step matches, reads status and code from the middle node and takes the message from the
// one above. Errors wrapped around the message do not disturb this.
std::optional<APIError> AsAPIError(const Error& err) {
  const Error* above = nullptr;
  for (const Error* x = &err; x != nullptr; above = x, x = x->cause()) {
    const Error* c = x->cause();
    if (c == nullptr || c->cause() != nullptr || !c->is(ErrAPI) || above == nullptr) continue;
    APIError out;
    std::string_view t = x->text();
    auto sp = t.find(' ');
    // When there is no space, sp is npos and the min keeps the range inside the text. Text that
    // does not start with a number leaves Status at 0.
    std::from_chars(t.data(), t.data() + std::min(sp, t.size()), out.Status);
    if (sp != std::string_view::npos) out.Code = std::string(t.substr(sp + 1));
    out.Message = above->text();
    return out;
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them, so base_ must stay ahead of
// base_error_, which is computed from it. A bad address does not fail construction; it is kept and
// returned by each request instead.
Client::Client(std::string_view base, net::ClientOptions http, ShotCacheLimits cache)
    : base_(trim_right(base, '/')),
      base_error_(base_problem(base_)),
      http_options_(http),
      http_(with_request_limit(http)),
      shot_limits_(cache) {}

// All three fields change under one exclusive lock, so a reader never pairs one session's token
// with another's user. The listener is not told, since the caller already knows.
void Client::SetSession(const cloud::Session& s) {
  std::unique_lock lock(mu_);
  token_ = s.Token;
  refresh_ = s.RefreshToken;
  user_ = s.User;
}

// A refresh still under way cannot bring the session back: it stores its answer only if the token
// it started with is still held.
void Client::Clear() {
  std::unique_lock lock(mu_);
  token_.clear();
  refresh_.clear();
  user_ = {};
}

cloud::User Client::User() const {
  std::shared_lock lock(mu_);
  return user_;
}

bool Client::LoggedIn() const {
  std::shared_lock lock(mu_);
  return !token_.empty();
}

// Takes all three under a single lock; separate calls could straddle a change of session.
cloud::Session Client::Session() const {
  std::shared_lock lock(mu_);
  return {token_, refresh_, user_};
}

void Client::OnRefresh(std::function<void(const cloud::Session&)> listener) { on_refresh_ = std::move(listener); }

void Client::notify(const cloud::Session& s) {
  if (on_refresh_) on_refresh_(s);
}

Result<void> Client::checkBase() const {
  if (base_error_) return fail(*base_error_);
  return {};
}

// Sends once, without any refresh. When `answer` is null the body of a successful answer is
// dropped; `sent`, when given, receives the token the request carried.
Result<void> Client::sendRaw(const Context& ctx, std::string_view method, std::string_view path, std::string* answer,
                             const std::string* body, Sent* sent) {
  if (auto ok = checkBase(); !ok) return ok;
  net::Request req{.method = std::string(method), .url = base_ + std::string(path)};
  if (body != nullptr) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  } else {
    req.headers.emplace_back("Content-Type", "");  // keeps the library from adding one of its own
  }
  {
    // The token is copied so that the lock is free again before the transfer starts.
    std::shared_lock lock(mu_);
    req.bearer = token_;
  }
  if (sent != nullptr) sent->token = req.bearer;

  std::string got;
  bool over = false;
  auto sink = [&](const net::Response& head, std::string_view chunk) {
    // Error bodies get the small limit, wanted answers the large one, and an unwanted answer gets
    // 0, so its first bytes end the transfer. For example, with 8000 bytes of an error body held
    // and 500 arriving, room is 192: those are kept and reading stops.
    size_t limit = head.status >= 400 ? kErrorBodyLimit : (answer != nullptr ? kAnswerLimit : 0);
    size_t room = limit - std::min(limit, got.size());
    got.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      // A cut error body is still used for what it holds, so just a successful answer counts as
      // over the limit.
      over = head.status < 400;
      return false;
    }
    return true;
  };
  auto r = http_.stream(ctx, req, sink);
  if (!r) return fail(unreachable(base_, r.error()));

  if (r->status >= 400) {
    auto eb = error_body(got);
    // The expired code has to be tested first, since it is the case a refresh can cure. Any other
    // 401 to a request with a token means the session is over. A 401 to a request without one,
    // such as a refused sign-in, falls through and keeps head office's own message.
    if (r->status == 401) {
      if (eb.Error == ho::kTokenExpired) return fail(ErrAccessTokenExpired);
      if (!req.bearer.empty()) return fail(ErrSessionExpired);
    }
    std::string message =
        !eb.Message.empty() ? eb.Message : fmt::format("{} {}: {}", method, path, r->status_line);
    return fail(MakeAPIError({.Status = r->status, .Code = eb.Error, .Message = std::move(message)}));
  }
  if (answer == nullptr) return {};
  // An answer over the limit is refused whole, without another copy of it being parsed.
  if (over) return failf("head office's answer to {} {} is larger than {} bytes", method, path, kAnswerLimit);
  *answer = std::move(got);
  return {};
}

// Sends, and on an expired token refreshes and sends a second time. The second result is returned
// as it is, so there is no loop if the new token is refused too.
Result<void> Client::doRaw(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string* body, std::string* answer) {
  Sent sent;
  auto r = sendRaw(ctx, method, path, answer, body, &sent);
  if (r || !is(r.error(), ErrAccessTokenExpired)) return r;
  // Passing the token that was actually sent lets refresh notice that another caller has already
  // replaced it.
  if (auto rf = refresh(ctx, &sent.token); !rf) {
    std::string now;
    {
      std::shared_lock lock(mu_);
      now = token_;
    }
    // A session renewed by another caller meanwhile is used, never thrown away.
    if (now.empty() || now == sent.token) {
      clearIfStill(sent.token);
      return fail(ErrSessionExpired);
    }
  }
  if (answer != nullptr) answer->clear();
  return sendRaw(ctx, method, path, answer, body, nullptr);
}

// Two requests may both be refused with token A. The first to get refresh_mu_ renews it to B; the
// second then finds B held where it expected A and returns success without another request, and
// its caller sends again with B.
Result<void> Client::refresh(const Context& ctx, const std::string* stale) {
  std::lock_guard serial(refresh_mu_);
  std::string token, refresh_token;
  {
    std::shared_lock lock(mu_);
    token = token_;
    refresh_token = refresh_;
  }
  if (stale != nullptr && token != *stale) {
    // The token changed to nothing, so the user was signed out meanwhile and there is nothing to
    // retry with.
    if (token.empty()) return fail(ErrSessionExpired);
    return {};
  }
  if (refresh_token.empty()) return fail(ErrSessionExpired);
  json::Ordered req = json::Ordered::object();
  req["refresh_token"] = refresh_token;
  std::string body = json::dump(req);
  std::string text;
  // Must be sendRaw: doRaw would answer an expired token by calling refresh again, which would
  // lock refresh_mu_ a second time on the same thread.
  if (auto r = sendRaw(ctx, "POST", ho::kRefresh, &text, &body, nullptr); !r) return r;
  auto s = decode_prefix<cloud::Session>(text);
  if (!s) return fail(s.error());
  // An answer without an access token would sign the user out while looking like success.
  if (s->Token.empty()) return fail(ErrSessionExpired);
  bool stored = false;
  bool signed_out = false;
  {
    std::unique_lock lock(mu_);
    // mu_ was free during the request, so a sign-in or sign-out may have happened. After a sign-in
    // the newer session stays and success is returned; after a sign-out nothing is stored and the
    // caller gets ErrSessionExpired.
    if (token_ == token) {
      token_ = s->Token;
      refresh_ = s->RefreshToken;
      // An answer without a user's email leaves the known user in place.
      if (!s->User.Email.empty()) user_ = s->User;
      stored = true;
    }
    signed_out = token_.empty();
  }
  // The owner stores what it is told: only a session that is really held now.
  if (stored) notify(*s);
  if (signed_out) return fail(ErrSessionExpired);
  return {};
}

void Client::clearIfStill(const std::string& failed) {
  {
    std::unique_lock lock(mu_);
    if (token_.empty() || token_ != failed) return;
    token_.clear();
    refresh_.clear();
    user_ = {};
  }
  // Told after mu_ is released, so the listener can call Session() or LoggedIn(), which lock it.
  // The empty session stands for signed out.
  notify({});
}

// With no stale token to compare, this asks for a renewal even if another has just finished.
Result<void> Client::Refresh(const Context& ctx) { return refresh(ctx, nullptr); }

Result<cloud::Session> Client::Login(const Context& ctx, std::string_view email, std::string_view password) {
  json::Ordered req = json::Ordered::object();
  req["email"] = email;
  req["password"] = password;
  std::string body = json::dump(req);
  std::string text;
  if (auto r = doRaw(ctx, "POST", ho::kLogin, &body, &text); !r) return fail(r.error());
  auto s = decode_prefix<cloud::Session>(text);
  if (!s) return fail(s.error());
  // Stored after decoding, so an answer that cannot be read does not replace the held session.
  SetSession(*s);
  return s;
}

template <class T>
Result<T> Client::doGet(const Context& ctx, std::string_view path) {
  std::string text;
  if (auto r = doRaw(ctx, "GET", path, nullptr, &text); !r) return fail(r.error());
  return decode_prefix<T>(text);
}

// Also brings the held user up to date, so that User() and Session() show what head office last
// said.
Result<cloud::User> Client::Me(const Context& ctx) {
  auto u = doGet<cloud::User>(ctx, ho::kMe);
  if (u) {
    std::unique_lock lock(mu_);
    user_ = *u;
  }
  return u;
}

Result<void> Client::Logout(const Context& ctx) {
  auto r = doRaw(ctx, "POST", ho::kLogout, nullptr, nullptr);
  // Clears whatever the result was, so the user is signed out here even when head office cannot be
  // reached; the returned result still tells of the request.
  Clear();
  return r;
}

Result<void> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                        const json::Ordered* request, json::Json* answer) {
  std::string body;
  if (request != nullptr) {
    // A request that cannot be written as JSON fails here, before anything is sent.
    try {
      body = json::dump(*request);
    } catch (const std::exception& e) {
      return fail(Error(json::exception_text(e)));
    }
  }
  std::string text;
  auto r = doRaw(ctx, method, path, request != nullptr ? &body : nullptr, answer != nullptr ? &text : nullptr);
  if (!r || answer == nullptr) return r;
  auto j = json::parse_prefix(text);
  if (!j) return fail(j.error());
  *answer = std::move(*j);
  return {};
}

// `body` goes out exactly as given, labelled as JSON. An expired token comes back as
// ErrAccessTokenExpired for the caller to deal with.
Result<void> Client::Send(const Context& ctx, std::string_view method, std::string_view path, json::Json* answer,
                          const std::string* body) {
  std::string text;
  auto r = sendRaw(ctx, method, path, answer != nullptr ? &text : nullptr, body, nullptr);
  if (!r || answer == nullptr) return r;
  auto j = json::parse_prefix(text);
  if (!j) return fail(j.error());
  *answer = std::move(*j);
  return {};
}

// --- endpoints -------------------------------------------------------------------------------

Result<void> Client::Bootstrap(const Context& ctx, std::string_view site_token, ho::Bootstrap& out) {
  json::Ordered req = json::Ordered::object();
  req["site_token"] = site_token;
  std::string body = json::dump(req);
  std::string text;
  if (auto r = doRaw(ctx, "POST", ho::kEnrol, &body, &text); !r) return r;
  auto j = json::parse_prefix(text);
  if (!j) return fail(j.error());
  try {
    // Decodes straight into the caller's object, so fields read before a failure stay there; a
    // conversion returning a new value would lose them.
    from_json(*j, out);
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
  return {};
}

Result<std::vector<SiteHealth>> Client::Sites(const Context& ctx) {
  return doGet<std::vector<SiteHealth>>(ctx, ho::kSites);
}

Result<void> Client::ForgetVisitor(const Context& ctx, std::string_view visitor_id) {
  return doRaw(ctx, "DELETE", ho::VisitorPath(visitor_id), nullptr, nullptr);
}

Result<AssistantAnswer> Client::Ask(const Context& ctx, const std::vector<AssistantTurn>& turns) {
  json::Ordered req = json::Ordered::object();
  req["history"] = turns;
  std::string body = json::dump(req);
  std::string text;
  if (auto r = doRaw(ctx, "POST", ho::kAssistant, &body, &text); !r) return fail(r.error());
  return decode_prefix<AssistantAnswer>(text);
}

Result<std::vector<Visit>> Client::VisitorHistory(const Context& ctx, std::string_view visitor_id, int64_t limit) {
  return doGet<std::vector<Visit>>(ctx, ho::VisitorHistoryPath(visitor_id, limit));
}

Result<FootfallReport> Client::Footfall(const Context& ctx, std::string_view from, std::string_view to,
                                        std::string_view bucket) {
  return doGet<FootfallReport>(ctx, ho::FootfallPath(from, to, bucket));
}

Result<SalesReport> Client::Sales(const Context& ctx, std::string_view from, std::string_view to) {
  return doGet<SalesReport>(ctx, ho::ConversionPath(from, to));
}

Result<std::vector<Customer>> Client::Customers(const Context& ctx, std::string_view query, int64_t limit) {
  return doGet<std::vector<Customer>>(ctx, ho::CustomersPath(query, limit));
}

// The same VisitorID picks the path and travels with the profile, so it must be set before the
// call.
Result<void> Client::SaveProfile(const Context& ctx, const Profile& profile) {
  std::string body = json::dump(json::Ordered(profile));
  return doRaw(ctx, "PUT", ho::VisitorProfilePath(profile.VisitorID), &body, nullptr);
}

Result<Profile> Client::VisitorProfile(const Context& ctx, std::string_view visitor_id) {
  return doGet<Profile>(ctx, ho::VisitorProfilePath(visitor_id));
}

Result<void> Client::RecordPurchase(const Context& ctx, std::string_view visitor_id, double amount,
                                    const std::vector<std::string>& items, std::string_view notes) {
  ho::Purchase p{.VisitorID = std::string(visitor_id), .Amount = amount, .Items = items, .Notes = std::string(notes)};
  std::string body = json::dump(json::Ordered(p));
  return doRaw(ctx, "POST", ho::kPurchases, &body, nullptr);
}

Result<std::vector<Arrival>> Client::Arrivals(const Context& ctx, int64_t limit) {
  std::string text;
  if (auto r = sendRaw(ctx, "GET", ho::VisitsPath(limit), &text, nullptr, nullptr); !r) return fail(r.error());
  auto j = json::parse_prefix(text);
  if (!j) return fail(j.error());
  try {
    std::vector<Arrival> out;
    // Null, an object without "arrivals" and a null "arrivals" all mean an empty list. Any other
    // kind of JSON, a bare array included, is an error.
    if (j->is_object()) {
      if (auto it = j->find("arrivals"); it != j->end() && !it->is_null()) out = it->get<std::vector<Arrival>>();
    } else if (!j->is_null()) {
      return failf("head office's arrivals are not a JSON object");
    }
    return out;
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

// --- pictures ------------------------------------------------------------------------------

Result<std::string> Client::imageBytes(const Context& ctx, std::string_view path, Sent* sent) {
  if (auto ok = checkBase(); !ok) return fail(ok.error());
  // Only a path on head office's own server: "//host/x", "@host/x" or ".host/x" appended to
  // the base would name another server, and the user's token would go along.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))) {
    return failf("photo: {} is not a path on head office's server", quote(path));
  }
  // The second check reads the joined URL the way the transfer will and compares scheme, host and
  // port with the base, so it holds even for a spelling the test on the first characters lets
  // through.
  std::string url = base_ + std::string(path);
  auto there = origin_of(url);
  if (!there || there != origin_of(base_)) {
    return failf("photo: {} is not a path on head office's server", quote(path));
  }
  net::Request req{.method = "GET", .url = url};
  {
    std::shared_lock lock(mu_);
    req.bearer = token_;
  }
  if (sent != nullptr) sent->token = req.bearer;

  std::string got;
  bool over = false;
  auto sink = [&](const net::Response& head, std::string_view chunk) {
    // For these errors the status line is all that gets reported, so the body is not read. A 401
    // body is, because its code tells an expired token from an ended session.
    if (head.status >= 400 && head.status != 401) return false;
    size_t limit = head.status == 401 ? kErrorBodyLimit : kPictureLimit;
    size_t room = limit - std::min(limit, got.size());
    got.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      over = head.status != 401;
      return false;
    }
    return true;
  };
  auto r = http_.stream(ctx, req, sink);
  if (!r) return fail(unreachable(base_, r.error()));
  if (r->status == 401) {
    if (error_body(got).Error == ho::kTokenExpired) return fail(ErrAccessTokenExpired);
    return fail(ErrSessionExpired);
  }
  // A redirect is not followed, so its body is no picture either.
  if (r->status < 200 || r->status > 299) return failf("photo: {}", r->status_line);
  // A picture cut short would show as a broken image.
  if (over) return failf("photo: larger than {} bytes", kPictureLimit);
  return got;
}

// Returns the picture as a data URI, which a page can show without sending a token. Base64 makes 4
// characters of every 3 bytes, so a picture at the 4194304 byte limit becomes about 5.6 million
// characters. The type is given as JPEG whatever the bytes are.
Result<std::string> Client::fetchImage(const Context& ctx, std::string_view path) {
  Sent sent;
  auto bytes = imageBytes(ctx, path, &sent);
  if (!bytes && is(bytes.error(), ErrAccessTokenExpired)) {
    // Unlike doRaw, a failed refresh does not clear the session here; the error is simply passed
    // on.
    if (auto r = refresh(ctx, &sent.token); !r) return fail(r.error());
    bytes = imageBytes(ctx, path, nullptr);
  }
  if (!bytes) return fail(bytes.error());
  return "data:image/jpeg;base64," + base64_encode(*bytes);
}

Result<Photo> Client::VisitorImage(const Context& ctx, std::string_view visitor_id) {
  auto p = doGet<Photo>(ctx, ho::VisitorImagePath(visitor_id));
  if (!p) {
    // These two refusals are ordinary answers to "is there a photo", so they become a successful
    // result with a reason to show. Other failures stay errors.
    if (auto api = AsAPIError(p.error())) {
      if (api->Code == ho::kNoImage) return Photo{.Reason = std::string(kNoPhotoReason)};
      if (api->Code == ho::kImagesDisabled) return Photo{.Reason = std::string(kPhotosOffReason)};
    }
    return p;
  }
  // Set from the URL, whatever the answer itself said.
  p->Available = !p->URL.empty();
  if (!p->URL.empty() && p->Auth) {
    auto uri = fetchImage(ctx, p->URL);
    if (!uri) return Photo{.Reason = std::string(kPhotoFailedReason)};
    p->URL = std::move(*uri);
    // The URL now holds the picture itself, so no token is needed to load it.
    p->Auth = false;
  }
  return p;
}

// Gives back a snapshot that can be shown without a token. One that is unavailable, or needs no
// token, is returned untouched.
Photo Client::resolveShot(const Context& ctx, const std::string& id, const std::string& at, const Photo& shot) {
  if (!shot.Available || !shot.Auth || shot.URL.empty()) return shot;
  Photo out = shot;
  out.Auth = false;
  if (!at.empty()) {
    // Held for the lookup and released before the download, so one slow picture does not block
    // other cameras. A hit needs the same snapshot time; a newer one is fetched and replaces the
    // entry.
    std::lock_guard lock(shot_mu_);
    if (auto it = shots_.find(id); it != shots_.end() && it->second.at == at) {
      // splice moves the list node without copying it, so the stored `used` iterator stays valid.
      shot_order_.splice(shot_order_.begin(), shot_order_, it->second.used);
      out.URL = it->second.uri;
      return out;
    }
  }
  auto uri = fetchImage(ctx, shot.URL);
  if (!uri) return Photo{.Reason = std::string(kShotFailedReason)};
  // Copied, because the string itself is moved into the cache below while `out` must keep its
  // picture even if the entry is evicted at once.
  out.URL = *uri;
  // Without a snapshot time the entry could never be matched again.
  if (at.empty() || uri->size() > shot_limits_.bytes) return out;
  std::lock_guard lock(shot_mu_);
  // Either an older snapshot or one that another caller added during the download. Its size and
  // list position must go with it, or the byte count and the order would no longer match the map.
  if (auto it = shots_.find(id); it != shots_.end()) {
    shot_bytes_ -= it->second.uri.size();
    shot_order_.erase(it->second.used);
    shots_.erase(it);
  }
  shot_order_.push_front(id);
  // Counted before the move on the next line, which leaves uri without its contents.
  shot_bytes_ += uri->size();
  shots_.emplace(id, CachedShot{at, std::move(*uri), shot_order_.begin()});
  // With a limit of 100 bytes, entries of 60 (oldest) and 30 and a new one of 40 make 130;
  // dropping the 60 leaves 70 and the loop ends. It cannot run on an empty list, as both totals
  // are then 0.
  while (shots_.size() > shot_limits_.entries || shot_bytes_ > shot_limits_.bytes) {
    auto last = shots_.find(shot_order_.back());
    shot_bytes_ -= last->second.uri.size();
    shots_.erase(last);
    shot_order_.pop_back();
  }
  return out;
}

// The bytes are those of the stored data URIs, not of the smaller pictures inside them.
std::pair<size_t, size_t> Client::ShotCacheSize() const {
  std::lock_guard lock(shot_mu_);
  return {shots_.size(), shot_bytes_};
}

Result<std::vector<RemoteCamera>> Client::RemoteCameras(const Context& ctx) {
  std::string text;
  if (auto r = sendRaw(ctx, "GET", ho::kCameras, &text, nullptr, nullptr); !r) return fail(r.error());
  auto list = decode_prefix<std::vector<RemoteCamera>>(text);
  if (!list) return list;
  // Pictures are fetched one after another. One that fails turns into a reason on its own camera
  // and does not fail the list.
  for (auto& c : *list) c.Snapshot = resolveShot(ctx, c.ID, c.SnapshotAt, c.Snapshot);
  return list;
}

// --- live view -----------------------------------------------------------------------------

Result<void> Client::liveOnce(const Context& ctx, std::string_view camera_id, const LiveSink& sink, Sent* sent) {
  if (auto ok = checkBase(); !ok) return ok;
  net::Request req{.method = "GET",
                   .url = base_ + ho::CameraLivePath(camera_id),
                   .headers = {{"Accept", "text/event-stream"}}};
  {
    std::shared_lock lock(mu_);
    req.bearer = token_;
  }
  // Without a token the stream is not even requested.
  if (req.bearer.empty()) return fail(ErrSessionExpired);
  if (sent != nullptr) sent->token = req.bearer;

  // The stream lasts as long as the caller reads it; only connecting is limited. (The
  // connection limit also covers the TLS handshake.)
  net::ClientOptions opts = http_options_;
  // A separate client is needed because http_ carries a limit on the whole request, which would
  // cut a running stream.
  opts.timeout = std::chrono::milliseconds(0);
  opts.connect_timeout = kLiveConnectTimeout;
  net::HttpClient live(opts);

  std::string err_body;
  bool opened = false;
  auto relay = [&](const net::Response& head, std::string_view chunk) {
    if (head.status >= 400) {
      if (head.status != 401) return false;
      // The min keeps the subtraction from wrapping below zero, and no more than kErrorBodyLimit
      // bytes are kept.
      err_body.append(chunk.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, err_body.size())));
      return err_body.size() < kErrorBodyLimit;
    }
    // Reached just for an accepted stream, so a context that ends before that is still reported as
    // a failure to connect.
    opened = true;
    return sink(chunk);
  };
  auto r = live.stream(ctx, req, relay);
  if (!r) {
    // A stream the caller ended itself ended well.
    if (opened && ctx.done()) return {};
    return fail(unreachable(base_, r.error()));
  }
  if (r->status == 401) {
    if (error_body(err_body).Error == ho::kTokenExpired) return fail(ErrAccessTokenExpired);
    return fail(ErrSessionExpired);
  }
  if (r->status >= 400) return failf("live view: {}", r->status_line);
  return {};
}

// Trying again cannot give the sink anything twice: the first attempt is repeated just after a
// 401, whose body is kept from the sink.
Result<void> Client::CameraLive(const Context& ctx, std::string_view camera_id, const LiveSink& sink) {
  Sent sent;
  auto r = liveOnce(ctx, camera_id, sink, &sent);
  if (r || !is(r.error(), ErrAccessTokenExpired)) return r;
  if (auto rf = refresh(ctx, &sent.token); !rf) return rf;
  return liveOnce(ctx, camera_id, sink, nullptr);
}

}  // namespace corvane::cloud
