/*
 * Turns camera operations into HTTP requests to the engine and its answers into typed results. The
 * JSON operations go through `call`, which picks credentials, sends through `send_limited` and
 * turns a refusal into an error text. `Frame` runs a similar loop of its own, because its answer
 * is raw bytes. JSON exceptions are caught here and come back as failed Results.
 */
#include "agent/pkg/cameras/engine_client.hpp"

#include <utility>

#include "agent/pkg/core/text.hpp"

namespace corvane::cameras {
namespace {

namespace eng = contract::engine;

// The answer's status and as much of its body as the caller wants: `ok_limit` bytes of a
// 2xx answer (0: none at all), `err_limit` bytes of any other.
Result<net::Response> send_limited(const net::HttpClient& client, const Context& ctx, const net::Request& req,
                                   size_t ok_limit, size_t err_limit) {
  std::string body;
  bool cut = false;
  auto sink = [&](const net::Response& head, std::string_view chunk) {
    // The limit can be chosen only here, once the status is known. With 2000 bytes of an error
    // body held and a limit of 2048, a 100-byte chunk has room for 48; those are kept and reading
    // stops.
    size_t limit = head.status >= 200 && head.status <= 299 ? ok_limit : err_limit;
    size_t room = limit - std::min(limit, body.size());
    if (chunk.size() > room) {
      body.append(chunk.substr(0, room));
      cut = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto r = client.stream(ctx, req, sink);
  if (!r) return r;
  r->body = std::move(body);
  r->truncated = cut;
  return r;
}

}  // namespace

std::shared_ptr<EngineClient> NewEngineClient(std::string_view base, std::string user, std::string password) {
  auto c = std::make_shared<EngineClient>();
  // Paths are appended directly and bring their own leading slash.
  c->Base = trim_right(base, '/');
  c->User = std::move(user);
  c->Password = std::move(password);
  c->Client = net::HttpClient(net::ClientOptions{.timeout = kEngineRequestTimeout});
  return c;
}

Result<void> EngineClient::call(const Context& ctx, std::string_view method, const std::string& path,
                                const json::Ordered* body, json::Json* answer) const {
  net::Request req{.method = std::string(method), .url = Base + path};
  if (body != nullptr) {
    try {
      req.body = json::dump(*body);
    } catch (const std::exception& e) {
      return fail(Error(json::exception_text(e)));
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  for (;;) {
    // A holder, when set, replaces User and Password entirely. It is asked again on each pass, so
    // a repeat carries what Refresh found.
    config::UserPass cred = Creds ? Creds->Get() : config::UserPass{User, Password};
    req.basic.reset();
    if (!cred.user.empty()) req.basic = net::BasicAuth{cred.user, cred.password};
    auto r = send_limited(Client, ctx, req, answer != nullptr ? kEngineAnswerLimit : 0, kEngineErrorLimit);
    if (!r) return fail(r.error());
    if (r->status == 401 && Creds && Creds->Refresh()) continue;
    if (r->status >= 200 && r->status <= 299) {
      if (answer == nullptr) return {};
      try {
        *answer = json::parse_or_throw(r->body);
      } catch (const std::exception& e) {
        return fail(Error(json::exception_text(e)));
      }
      return {};
    }
    // Reads like "engine 404 Not Found: camera door not found". A 401 that Refresh could not help
    // also ends here.
    return failf("engine {}: {}", r->status_line, trim_space(r->body));
  }
}

Result<std::vector<Local>> EngineClient::List(const Context& ctx) {
  json::Json answer;
  if (auto r = call(ctx, "GET", std::string(eng::kCameras), nullptr, &answer); !r) return fail(r.error());
  try {
    // The JSON may be valid and still not fit the type, which throws outside the try block in
    // `call`.
    return answer.get<std::vector<Local>>();
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

Result<void> EngineClient::Add(const Context& ctx, const Local& local) {
  json::Ordered body = local;
  return call(ctx, "POST", std::string(eng::kCameras), &body, nullptr);
}

Result<void> EngineClient::Update(const Context& ctx, const std::string& id, const Local& local) {
  Local changed = local;
  changed.ID.clear();  // the engine takes the id from the path; the key still goes, empty
  json::Ordered body = changed;
  return call(ctx, "PATCH", eng::Camera(id), &body, nullptr);
}

Result<void> EngineClient::Remove(const Context& ctx, const std::string& id) {
  return call(ctx, "DELETE", eng::Camera(id), nullptr, nullptr);
}

Result<TestResult> EngineClient::Test(const Context& ctx, const Local& local) {
  Context limited = ctx.with_timeout(kEngineTestTimeout);
  json::Ordered body = local;
  json::Json answer;
  if (auto r = call(limited, "POST", std::string(eng::kCameraTest), &body, &answer); !r) return fail(r.error());
  try {
    return answer.get<TestResult>();
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
}

// Starts the check with a POST, then polls the same path with GET and returns the last usable
// answer, even one that still says running.
Result<json::Json> EngineClient::Placement(const Context& ctx, const std::string& id, int64_t seconds) {
  const std::string path = eng::Commission(id);
  json::Ordered start = {{"seconds", seconds}};
  json::Json last;
  if (auto r = call(ctx, "POST", path, &start, &last); !r) return fail(r.error());
  if (!last.is_object()) return failf("engine: walk-past answer is not an object");
  // Counted from the answer to the POST: 25 seconds with the default slack gives 45.
  auto deadline = Context::Clock::now() + std::chrono::seconds(seconds) + PlacementSlack;
  while (Context::Clock::now() < deadline) {
    // Failed polls are skipped below, so this sleep is where the end of the context gets reported.
    if (auto slept = ctx.sleep(PlacementPoll); !slept) return fail(slept.error());
    json::Json now;
    // `last` keeps the previous good answer when a poll fails or is not an object.
    if (auto r = call(ctx, "GET", path, nullptr, &now); !r || !now.is_object()) continue;
    last = std::move(now);
    auto running = last.find("running");
    if (running == last.end() || !running->is_boolean() || !running->get<bool>()) break;
  }
  return last;
}

Result<std::string> EngineClient::Frame(const Context& ctx, const std::string& id, int width, int quality) const {
  std::string url = Base + eng::Frame(id);
  std::string query;
  if (quality > 0) query += "quality=" + std::to_string(quality);
  // The std::string around "width=" is needed, since two plain C strings cannot be added.
  if (width > 0) query += (query.empty() ? "" : "&") + std::string("width=") + std::to_string(width);
  if (!query.empty()) url += "?" + query;
  net::Request req{.method = "GET", .url = url};
  // The engine may write its credentials after we started: follow them as `call` does.
  for (;;) {
    config::UserPass cred = Creds ? Creds->Get() : config::UserPass{User, Password};
    req.basic.reset();
    if (!cred.user.empty()) req.basic = net::BasicAuth{cred.user, cred.password};
    // The error limit of 0 drops the refusal's body, so the message below has the status alone.
    auto r = send_limited(Client, ctx, req, kEngineFrameLimit, 0);
    if (!r) return fail(r.error());
    if (r->status == 401 && Creds && Creds->Refresh()) continue;
    // Stricter than `call`: another 2xx, such as 204, is a failure here.
    if (r->status != 200) return failf("engine {}", r->status_line);
    return std::move(r->body);
  }
}

Result<std::string> EngineClient::Snapshot(const Context& ctx, const std::string& id) {
  return Frame(ctx, id, 0, 0);
}

}  // namespace corvane::cameras
