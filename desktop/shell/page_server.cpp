/*
 * Serves the page over loopback HTTP and runs the operations it calls. A request passes three
 * steps set up in start(): keyed() matches the key in the path, screen() judges host, sender and
 * method, and handle() answers with a file, the bridge script, a call's result or a waiting view.
 * Calls and view requests block on one condition variable, whose mutex guards readiness, stopping,
 * the lifetime context and the pending view. start() has to succeed before url() means anything,
 * and setReady() before an operation runs.
 */
#include "desktop/shell/page_server.hpp"

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "desktop/shell/page.hpp"

namespace corvane::desktop::shell {

namespace {

// How long a view request is held; after that it gets 204 and the page's script asks again.
constexpr auto kEventWait = std::chrono::seconds(25);

// A failed operation also travels as status 200: the bridge script tells failure by the "error"
// member, not by the status.
net::Answer jsonAnswer(const json::Json& body) {
  return net::Answer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json::dump(body)};
}

std::string withBridge(std::string_view html) {
  // A file of its own rather than inline code, since the policy's script-src 'self' would stop an
  // inline script.
  constexpr std::string_view tag = "<script src=\"bridge.js\"></script>";
  std::string out(html);
  // Before the page's own (deferred) script, so `corvaneApp` is there when it runs.
  size_t at = out.find("<head>");
  if (at == std::string::npos) return std::string(tag) + out;
  // 6 is the length of "<head>", so the tag lands right after it.
  out.insert(at + 6, tag);
  return out;
}

}  // namespace

PageServer::PageServer(const OperationTable& ops, std::string picture_origin, Logger* log)
    : ops_(ops), picture_origin_(std::move(picture_origin)), log_(log) {}

PageServer::~PageServer() { stop(); }

Result<void> PageServer::start() {
  // 16 random bytes, written as 32 hex digits.
  auto key = platform::random_hex(16);
  if (!key) return fail(wrap(key.error(), "page key"));
  // frame-ancestors is added here and is not part of the shared policy text.
  std::string policy = contentPolicy(picture_origin_) + "; frame-ancestors 'none'";
  auto srv = std::make_unique<net::EventServer>(net::EventServer::Options{
      .workers = 16,
      .max_keyed = 64,
      .max_body = kMaxMessage,
      .headers = {{"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"},
                  {"Cache-Control", "no-store"},
                  {"Cross-Origin-Resource-Policy", "same-origin"},
                  {"Cross-Origin-Opener-Policy", "same-origin"},
                  {"X-Frame-Options", "DENY"},
                  {"Content-Security-Policy", policy}},
  });
  // Port 0 lets the system pick a free one. Binding comes before the service is set because
  // address_ is needed by the host and origin checks.
  if (auto r = srv->bind(0); !r) return fail(wrap(r.error(), "page server listen"));
  key_ = *key;
  address_ = srv->address();
  srv->set_service({
      .keyed = [this](std::string_view path) { return keyed(path); },
      .screen = [this](const net::ServerRequest& req) { return screen(req); },
      .handle = [this](net::Exchange& ex) { handle(ex); },
  });
  if (auto r = srv->start(); !r) return fail(wrap(r.error(), "page server listen"));
  // Kept only once it is running; on an earlier failure the local pointer destroys the server.
  srv_ = std::move(srv);
  return {};
}

// The final slash makes the page's relative names, such as "bridge.js", resolve under the key.
std::string PageServer::url() const { return origin() + "/" + key_ + "/"; }
std::string PageServer::origin() const { return "http://" + address_; }

bool PageServer::keyed(std::string_view path) const {
  if (!path.starts_with('/') || key_.empty()) return false;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  // Only under the key's folder: "/<key>" alone would make the page's relative names wrong.
  if (slash == std::string_view::npos) return false;
  // Compares the whole first segment, so the key followed by another digit fails, and in constant
  // time, so the duration does not tell how much of a guess matched.
  return constant_time_equal(path.substr(0, slash), key_);
}

std::optional<net::Answer> PageServer::screen(const net::ServerRequest& req) const {
  // A page elsewhere can reach the port under a name of its own (DNS rebinding); the browser
  // we start always names the address it was given.
  if (req.header("Host") != address_) return net::plain_answer(403, "wrong host");
  // What the browser says of who asks: only the page itself, or the browser on its own (the
  // address opened from the command line), never another page, even one on another loopback port.
  std::string site = req.header("Sec-Fetch-Site");
  // A client that sends no such header passes here; the other checks still apply.
  if (!site.empty() && site != "same-origin" && site != "none") return net::plain_answer(403, "not allowed");
  // Skips slash, key and slash, 34 characters for a 32-digit key. This relies on keyed() having
  // accepted the path, as substr throws when the start lies past the end.
  std::string_view rest = std::string_view(req.path).substr(key_.size() + 2);
  if (rest == "call") {
    if (req.method != "POST") {
      net::Answer a = net::plain_answer(405, "method not allowed");
      a.headers.emplace_back("Allow", "POST");
      return a;
    }
    // Browsers name the origin of every POST; a request without it is not from our page.
    if (req.header("Origin") != origin()) return net::plain_answer(403, "not allowed");
    // A cross-origin JSON post would need a preflight this server never grants.
    if (!req.header("Content-Type").starts_with("application/json")) return net::plain_answer(415, "calls are JSON");
    return std::nullopt;
  }
  if (req.method != "GET") {
    net::Answer a = net::plain_answer(405, "method not allowed");
    a.headers.emplace_back("Allow", "GET");
    return a;
  }
  return std::nullopt;
}

void PageServer::handle(net::Exchange& ex) {
  const auto& req = ex.request();
  std::string_view rest = std::string_view(req.path).substr(key_.size() + 2);
  if (rest == "call") return call(ex);
  if (rest == "events") return events(ex);
  if (rest == "bridge.js") {
    (void)ex.reply(net::Answer{.headers = {{"Content-Type", "text/javascript; charset=utf-8"}}, .body = httpBridgeScript(ops_)});
    return;
  }
  // For the bare folder `rest` is empty, so this looks up "/", which is index.html.
  const Asset* asset = findAsset("/" + std::string(rest));
  if (asset == nullptr) return (void)ex.reply(net::plain_answer(404, "not found"));
  std::string body = asset->type.starts_with("text/html") ? withBridge(asset->bytes) : std::string(asset->bytes);
  (void)ex.reply(net::Answer{.headers = {{"Content-Type", asset->type}}, .body = std::move(body)});
}

// Checks the message before waiting for start-up, so a malformed call is answered at once.
void PageServer::call(net::Exchange& ex) {
  auto error = [&](const std::string& text) { (void)ex.reply(jsonAnswer(json::Json{{"error", text}})); };
  if (ex.request().body_cut) return (void)ex.reply(net::plain_answer(413, "call too large"));
  auto c = parseCall(ex.request().body, ops_);
  if (!c) return error(c.error().text());
  Context lifetime = Context::background();
  {
    std::unique_lock lock(mu_);
    // Stopping wins over ready: once the program is ending, a call that was waiting gets an error
    // instead of running.
    if (!ex.context().wait(lock, cv_, [&] { return ready_ || stopping_; }) || stopping_) return error("the program is ending");
    // Copied out so that the lock is released before the operation runs; a slow one would
    // otherwise hold up other calls and view requests.
    lifetime = lifetime_;
  }
  Result<json::Json> r = failf("unknown operation");
  try {
    // The lookup needs no check because parseCall found the name in this same table. The operation
    // gets the program's lifetime, not the request's context.
    r = ops_.find(c->op)->second(lifetime, c->args);
  } catch (const std::exception& e) {
    r = failf("{} failed: {}", c->op, e.what());
  }
  if (!r) return error(r.error().text());
  (void)ex.reply(jsonAnswer(json::Json{{"result", *r}}));
}

void PageServer::events(net::Exchange& ex) {
  std::string view;
  {
    std::unique_lock lock(mu_);
    ex.context().wait_until(lock, cv_, std::chrono::steady_clock::now() + kEventWait,
                            [&] { return !view_.empty() || stopping_; });
    // Takes the view and clears it under the lock, so one waiting request gets it and it is not
    // shown twice.
    view.swap(view_);
  }
  if (view.empty()) return (void)ex.reply(net::Answer{.status = 204});
  (void)ex.reply(net::Answer{.headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = view});
}

void PageServer::setReady(Context lifetime) {
  {
    std::lock_guard lock(mu_);
    // Set together with ready_ under the lock, so a call that sees ready_ also sees this context.
    lifetime_ = std::move(lifetime);
    ready_ = true;
  }
  cv_.notify_all();
}

void PageServer::showView(std::string_view view) {
  std::string name;
  for (char c : view) {
    // Keeps a to z alone: "check<script>" becomes "checkscript".
    if (c >= 'a' && c <= 'z') name += c;
  }
  {
    std::lock_guard lock(mu_);
    // Replaces a view not fetched yet; the latest request wins.
    view_ = name;
  }
  cv_.notify_all();
}

void PageServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes the blocked handlers before the server is stopped, so they can finish instead of sitting
  // out their wait. A second stop finds srv_ empty and skips the server.
  cv_.notify_all();
  if (srv_) srv_->stop(std::chrono::seconds(2));
  srv_.reset();
}

}  // namespace corvane::desktop::shell
