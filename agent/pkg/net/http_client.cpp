#include "agent/pkg/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_ip(std::string_view ip) {
  if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
  return ip.starts_with("127.") || ip == "::1";
}

// True when the URL's host is "localhost" by name.
bool loopback_name(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find_first_of("/?#"));
  return url.substr(0, url.find(':')) == "localhost";
}

struct Transfer {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  size_t limit = 0;
  Response resp;
  bool stopped = false;        // the body limit or the sink ended the read early
  std::optional<Error> source_error;
  std::optional<int> guard_port;       // the URL names this PC's loopback, on this port
  std::optional<Error> listener_error;  // the connection's far end is not trusted with the request
};

// Runs once the connection is made (or taken again) and before the request's first byte: the
// far end of this very connection is what gets the credentials, however its socket was bound.
int on_prerequest(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (auto r = platform::check_connection_owner(local_ip, local_port, peer_ip, peer_port); !r) {
    t->listener_error = r.error();
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->guard_port && !is_loopback_ip(peer_ip)) {
    t->listener_error = Error(fmt::format("{} is not this PC's loopback address", peer_ip));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after "100 Continue" or a redirect): start over.
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->resp.status_line = status_line(t->resp.status);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trim_space(line.substr(0, colon))),
                                 std::string(trim_space(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink != nullptr) {
    if (!(*t->sink)(t->resp, std::string_view(data, n))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  size_t room = t->limit - std::min(t->limit, t->resp.body.size());
  if (n > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, n);
  return n;
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->req->source(std::span<char>(buf, size * count), *t->ctx);
  if (!r) {
    t->source_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
};

struct HttpClient::Pool {
  // More idle ones than this would only hold connections nobody uses.
  static constexpr std::size_t kIdle = 2;
  std::mutex mu;
  std::vector<std::unique_ptr<Handles>> idle;

  std::unique_ptr<Handles> take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    if (h->multi) curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 2L);
    return h;
  }
  void give(std::unique_ptr<Handles> h) {
    std::lock_guard g(mu);
    if (idle.size() < kIdle) idle.push_back(std::move(h));
  }
};

std::string Response::header(std::string_view name) const {
  std::string want = to_lower(name);
  for (const auto& [k, v] : headers) {
    if (to_lower(k) == want) return v;
  }
  return {};
}

HttpClient::HttpClient(ClientOptions options) : options_(options), pool_(std::make_shared<Pool>()) { global_init(); }

Result<Response> HttpClient::send(const Context& ctx, const Request& req, size_t body_limit) const {
  return perform(ctx, req, body_limit, nullptr);
}

Result<Response> HttpClient::stream(const Context& ctx, const Request& req, const BodySink& sink) const {
  return perform(ctx, req, 0, &sink);
}

std::optional<int> loopback_port(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.find('@') != std::string_view::npos) return std::nullopt;
  // The port's colon comes after an IPv6 address's closing bracket.
  size_t colon = url.rfind(':');
  if (colon != std::string_view::npos && url.find(']') != std::string_view::npos && colon < url.find(']')) {
    colon = std::string_view::npos;
  }
  std::string_view host = url.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  if (colon == std::string_view::npos) return 80;
  int port = 0;
  for (char c : url.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

Result<Response> HttpClient::perform(const Context& parent, const Request& req, size_t limit,
                                     const BodySink* sink) const {
  auto limit_ms = req.timeout.count() > 0 ? req.timeout : options_.timeout;
  Context ctx = limit_ms.count() > 0 ? parent.with_timeout(limit_ms) : parent.with_cancel();
  auto describe = [&](const Error& cause) { return wrapf(cause, "{} {}: {}", req.method, quote(redact_url(req.url)), cause); };
  if (auto e = ctx.err()) return fail(describe(*e));

  std::unique_ptr<Handles> handles = pool_->take();
  if (!handles->easy || !handles->multi) return fail(describe(Error("cannot start a transfer")));
  CURL* e = handles->easy.get();
  CURLM* multi = handles->multi.get();
  // Whatever the last request set goes; the connections it left open stay for this one.
  curl_easy_reset(e);

  Transfer t;
  // A loopback port can be taken by any account while its program is down: credentials go
  // only to a listener of an account we trust, checked on the connection that carries them.
  if (req.basic) t.guard_port = loopback_port(req.url);
  t.ctx = &ctx;
  t.req = &req;
  t.sink = sink;
  t.limit = limit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
  if (!req.bearer.empty()) add_header("Authorization: Bearer " + req.bearer);
  add_header("Expect:");  // no 100-continue round trip before bodies

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  std::unique_ptr<curl_slist, ListDeleter> pinned;
  if (req.basic) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  if (t.guard_port && loopback_name(req.url)) {
    // A loopback name means this PC whatever the resolver says.
    pinned.reset(curl_slist_append(nullptr, fmt::format("localhost:{}:127.0.0.1,[::1]", *t.guard_port).c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, pinned.get());
  }
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  } else if (platform::kNativeRoots) {
    // The system's store alone: no bundle path compiled into libcurl, which any user may create.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (req.basic) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basic->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic->password.c_str());
  }

  bool has_body = req.source || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                  req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.source) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      add_header("Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi, e);
  {
    // Cancellation wakes the poll below at once instead of at its next tick.
    auto wake = ctx.on_done([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running || ctx.done()) break;
      // curl wakes the poll for its own timers and cancellation wakes it too, so a long wait
      // costs nothing, where a short one would wake a quiet long poll many times a second.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count();
      int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      code = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, e);

  if (t.listener_error) return fail(*t.listener_error);
  if (t.stopped && t.resp.status != 0) return std::move(t.resp);
  if (auto err = ctx.err(); err && !(finished && code == CURLE_OK)) return fail(describe(*err));
  if (t.source_error) return fail(describe(*t.source_error));
  if (!finished) return fail(describe(Error("transfer did not finish")));
  if (code != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return fail(describe(Error(text)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.resp.status_line = status_line(t.resp.status);
  // Only a transfer that ran to its end leaves a connection worth keeping. The handle forgets
  // this request's buffers and callbacks before it waits for the next one.
  if (!ctx.done()) {
    curl_easy_reset(e);
    pool_->give(std::move(handles));
  }
  return std::move(t.resp);
}

}  // namespace corvane::net
