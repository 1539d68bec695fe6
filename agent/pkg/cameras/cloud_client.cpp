/*
 * Turns camera operations into HTTP requests to head office and its answers into Results. The JSON
 * operations go through call(), which sends, caps and parses; the reading ones then pull a single
 * list out of the answer with field(). Image and live uploads build their own requests because
 * their bodies are not JSON. A status outside 2xx becomes an error whose text starts with "head
 * office:", while transport and decoding errors are passed on with their own text.
 */
#include "agent/pkg/cameras/cloud_client.hpp"

#include <utility>

#include "agent/pkg/core/text.hpp"

namespace corvane::cameras {
namespace {

namespace ho = contract::headoffice;

// A non-object answer, a missing key and a null value all give a default T, so an empty list is
// not an error. That is how a 204, which leaves the answer null, reads as no cameras. A value of
// the wrong type, such as {"cameras": 5}, makes get throw and becomes an error.
template <class T>
Result<T> field(const json::Json& answer, std::string_view key) {
  try {
    T out{};
    if (answer.is_object()) {
      auto it = answer.find(key);
      if (it != answer.end() && !it->is_null()) out = it->template get<T>();
    }
    return out;
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

}  // namespace

const Error ErrNotClaimed = Error::sentinel("this PC is not claimed by a company yet");

bool isImagesDisabled(const Error& err) { return is(err, contract::headoffice::ErrImagesNotStored); }

std::shared_ptr<CloudClient> NewCloudClient(std::string_view base, std::string token) {
  auto c = std::make_shared<CloudClient>();
  // The ho:: paths start with "/", so a slash kept here would be doubled in the URL.
  c->Base = trim_right(base, '/');
  c->Token = std::move(token);
  c->Client = net::HttpClient(net::ClientOptions{.timeout = kCloudRequestTimeout});
  return c;
}

// A null `body` sends neither a body nor a Content-Type; a null `answer` means only the status
// counts. `path` is appended to Base as it stands.
Result<void> CloudClient::call(const Context& ctx, std::string_view method, std::string_view path,
                               const json::Ordered* body, json::Json* answer) const {
  if (Token.empty()) return fail(ErrNotClaimed);
  net::Request req{.method = std::string(method), .url = Base + std::string(path), .bearer = Token};
  if (body != nullptr) {
    try {
      req.body = json::dump(*body);
    } catch (const std::exception& e) {
      return fail(Error(json::exception_text(e)));
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  const bool want = answer != nullptr;
  std::string got;
  auto sink = [&](const net::Response& head, std::string_view chunk) {
    // Only a wanted 2xx answer other than 204 is read.
    if (!want || head.status < 200 || head.status > 299 || head.status == 204) return false;
    // Keeps exactly the limit, 4194304 bytes: with 4194000 held, a 1000-byte chunk adds 304 and
    // reading stops. JSON cut before its closing bracket then fails to parse instead of passing as
    // a shorter list.
    if (got.size() + chunk.size() > kCloudAnswerLimit) {
      got.append(chunk.substr(0, kCloudAnswerLimit - got.size()));
      return false;
    }
    got.append(chunk);
    return true;
  };
  auto r = Client.stream(ctx, req, sink);
  if (!r) return fail(r.error());
  // Checked before parsing, so an HTML error page is reported by its status and not as bad JSON.
  if (r->status < 200 || r->status > 299) return failf("head office: {}", r->status_line);
  if (!want || r->status == 204) return {};
  try {
    *answer = json::parse_or_throw(got);
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
  return {};
}

Result<std::vector<Desired>> CloudClient::Desired(const Context& ctx) {
  json::Json answer;
  if (auto r = call(ctx, "GET", ho::kAgentCameras, nullptr, &answer); !r) return fail(r.error());
  // Inside the class, Desired names this method, so the type needs its namespace.
  return field<std::vector<cameras::Desired>>(answer, "cameras");
}

Result<void> CloudClient::Report(const Context& ctx, const cameras::Report& report) {
  json::Ordered body = report;
  return call(ctx, "POST", ho::kAgentCameras, &body, nullptr);
}

Result<std::vector<Job>> CloudClient::Pending(const Context& ctx) {
  json::Json answer;
  if (auto r = call(ctx, "GET", ho::kChecks, nullptr, &answer); !r) return fail(r.error());
  return field<std::vector<Job>>(answer, "checks");
}

Result<void> CloudClient::Submit(const Context& ctx, const CheckResult& result) {
  json::Ordered body = result;
  return call(ctx, "POST", ho::kChecks, &body, nullptr);
}

Result<std::vector<std::string>> CloudClient::LiveWanted(const Context& ctx) {
  json::Json answer;
  if (auto r = call(ctx.with_timeout(kLiveWantedTimeout), "GET", ho::kLive, nullptr, &answer); !r) {
    return fail(r.error());
  }
  return field<std::vector<std::string>>(answer, "cameras");
}

Result<std::string> CloudClient::UploadSnapshot(const Context& ctx, std::string_view jpeg) {
  if (Token.empty()) return fail(ErrNotClaimed);
  if (!Upload) return failf("images are not enabled for this deployment");
  return Upload(ctx, jpeg);
}

Result<std::string> CloudClient::PutSnapshot(const Context& ctx, const std::string& id, std::string_view jpeg) {
  if (Token.empty()) return fail(ErrNotClaimed);
  if (Upload) {
    auto key = Upload(ctx, jpeg);
    if (key) return key;
    // Only "images not stored" falls through to the direct put. Another upload failure is returned
    // as it is, without a second attempt by the other route.
    if (!isImagesDisabled(key.error())) return key;
  }
  if (auto r = putSnapshotDirect(ctx, id, jpeg); !r) return fail(r.error());
  return std::string();
}

Result<void> CloudClient::putSnapshotDirect(const Context& ctx, const std::string& id, std::string_view jpeg) const {
  if (Token.empty()) return fail(ErrNotClaimed);
  net::Request req{.method = "PUT",
                   .url = Base + ho::CameraSnapshot(id),
                   .headers = {{"Content-Type", "image/jpeg"}},
                   .bearer = Token,
                   .body = std::string(jpeg)};
  // Returning false at the first chunk drops the answer's body; the status alone decides the
  // result.
  auto r = Client.stream(ctx, req, [](const net::Response&, std::string_view) { return false; });
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return failf("head office: {}", r->status_line);
  return {};
}

Result<std::string> CloudClient::LiveEngineID(const Context& ctx, const std::string& id) {
  auto desired = Desired(ctx);
  if (!desired) return fail(desired.error());
  // Fetches the list anew on each call and takes the first match, so with a duplicate id the
  // earlier entry wins.
  for (const auto& d : *desired) {
    if (d.ID == id) return d.CameraID;
  }
  return failf("camera {} is not one of this site's", id);
}

Result<void> CloudClient::PushLive(const Context& ctx, const std::string& id, net::BodySource stream) const {
  net::Request req{.method = "POST",
                   .url = Base + ho::CameraLivePush(id),
                   .headers = {{"Content-Type", "application/octet-stream"}},
                   .bearer = Token,
                   .source = std::move(stream)};
  // The limit bounds the refusal text copied into the error below. A failure reported by the body
  // source comes back here as the transport error.
  auto r = Client.send(ctx, req, kPushAnswerLimit);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) {
    return failf("head office: {}: {}", r->status_line, trim_space(r->body));
  }
  // The answer's frame count is not used, so the answer is not read.
  return {};
}

}  // namespace corvane::cameras
