/*
 * Gives a page camera pictures through an HTTP server of its own, on a port the system picks and
 * with a random token in the path. bind() sets the server up once; start() names the engine,
 * watchRemote() the head office source, in either order, and urlFor() then yields addresses. For a
 * relayed request a worker thread reads the upstream into a Pipe while the request's own thread
 * writes from it to the page. Settings are guarded by mu_ and copied per request, and stop()
 * cancels running streams through streams_ctx_.
 */
#include "desktop/internal/proxy/proxy.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"

namespace corvane::desktop {

namespace {

constexpr size_t kPiece = 32768;          // the most handed to the page in one write
constexpr size_t kPipeBytes = 1u << 20;   // read ahead of a slow viewer before the upstream waits
constexpr size_t kHeldErrorBody = 65536;  // kept of a rejected answer in case it is passed on
constexpr std::string_view kNotFound = "404 page not found";

// Decides whether the engine gets its credentials, so it takes literal forms only. The digit check
// matters: 127.example.com starts with "127." but is a DNS name that may lead to another computer.
// Expects the host as parseBase gives it, lower case and with IPv6 brackets kept.
bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      dots++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

struct ParsedBase {
  std::string text;  // without trailing "/"
  std::string host;  // without port
};

Result<ParsedBase> parseBase(std::string base) {
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
  auto bad = [&](std::string_view why) { return failf("engine base {}: {}", quote(base), why); };
  // Unsigned, so that bytes from 0x80 up are not negative and caught by the comparison with 0x20.
  for (unsigned char c : base) {
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in URL");
  }
  // The scheme is present by now, either given or added above, so the search cannot fail.
  size_t start = base.find("://") + 3;
  size_t end = base.find_first_of("/?#", start);
  std::string authority = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A user part would otherwise stay at the front of `host`, on which the loopback decision is
  // made.
  if (authority.find('@') != std::string::npos) return bad("user information is not allowed");
  std::string host = authority;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string::npos) return bad("missing ']' in host");
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return bad(fmt::format("invalid port {}", quote(port)));
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad("missing host");
  return ParsedBase{trim_right(base, '/'), to_lower(host)};
}

// Bytes from an upstream on its own thread to the page's connection, with the upstream's head
// and a clock of when the upstream last did anything.
class Pipe {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks while the page is behind; false once the page has gone.
  bool push(std::string chunk) {
    std::unique_lock lock(mu_);
    // The test is made before the chunk is added, so the queue can pass the limit by one chunk:
    // with 1,048,575 bytes waiting, a 30,000 byte chunk still goes in. A chunk larger than the
    // limit therefore cannot block forever.
    cv_.wait(lock, [&] { return gone_ || bytes_ < kPipeBytes; });
    if (gone_) return false;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    last_ = Clock::now();
    cv_.notify_all();
    return true;
  }
  // Lets the upstream count as alive when it sent something that yields no bytes for the page. No
  // notification is needed, as a later clock only prolongs the waits.
  void touch() {
    std::lock_guard lock(mu_);
    last_ = Clock::now();
  }
  void head(const net::Response& h) {
    std::lock_guard lock(mu_);
    // The engine worker calls this with each chunk; the first head stays.
    if (head_) return;
    head_ = h;
    last_ = Clock::now();
    cv_.notify_all();
  }
  void finish(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    // waitHead is the only reader of the failure, and it looks at the head first, so an error is
    // kept only while there is no head.
    if (!head_ && err) failed_ = err;
    ended_ = true;
    cv_.notify_all();
  }
  // Frees a worker that is blocked in push on a full queue; its push then returns false.
  void leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool gone() const {
    std::lock_guard lock(mu_);
    return gone_;
  }

  // The upstream's head, or why there is none (its failure, or silence past `idle`).
  Result<net::Response> waitHead(const Context& ctx, std::chrono::milliseconds idle) {
    std::unique_lock lock(mu_);
    for (;;) {
      // The head is looked at before the end, because a short answer may have finished before this
      // thread gets to run.
      if (head_) return *head_;
      if (failed_) return fail(*failed_);
      if (ended_) return failf("no answer");
      if (ctx.done()) return fail(*ctx.err());
      if (Clock::now() - last_ >= idle) return failf("no answer within {} ms", idle.count());
      // Cancelling the context does not signal cv_, so the wait is cut into 50 ms steps to notice
      // it, and the idle limit too.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  enum class Got { data, end, idle, stopped };
  // The next bytes; `idle` counts from the upstream's last sign of life. `viewer` is asked
  // now and then while nothing comes, so a page that went away ends a quiet stream too.
  Got pop(const Context& ctx, std::chrono::milliseconds idle, const std::function<bool()>& viewer, std::string& out) {
    std::unique_lock lock(mu_);
    auto asked = Clock::now();
    for (;;) {
      // Queued bytes come before the end and the idle limit: what arrived before the upstream
      // finished is still delivered, and a slow page is not mistaken for a silent upstream.
      if (!chunks_.empty()) {
        out = std::move(chunks_.front());
        chunks_.pop_front();
        bytes_ -= out.size();
        // Room has been made, so a push waiting on the limit can go on.
        cv_.notify_all();
        return Got::data;
      }
      if (ended_) return Got::end;
      if (ctx.done() || gone_) return Got::stopped;
      auto now = Clock::now();
      if (now - last_ >= idle) return Got::idle;
      if (now - asked >= std::chrono::milliseconds(200)) {
        // The lock is released so that the upstream can push while the viewer is asked. Anything
        // may have changed meanwhile, hence the `continue` that checks from the top.
        lock.unlock();
        bool there = viewer();
        lock.lock();
        if (!there) return Got::stopped;
        asked = Clock::now();
        continue;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t bytes_ = 0;
  std::optional<net::Response> head_;
  std::optional<Error> failed_;
  bool ended_ = false;
  bool gone_ = false;
  Clock::time_point last_ = Clock::now();
};

// One relayed request: its upstream thread, counted against the stream cap while it lives.
struct Relay {
  Relay(Context parent, std::atomic<size_t>& count) : ctx(parent.with_cancel()), count_(count) {}
  // The order matters. Cancelling stops the upstream request and leave() wakes a blocked push;
  // without them the join could wait on a worker that never returns. The slot is given back after
  // the join, so the cap covers threads that are still winding down.
  ~Relay() {
    ctx.cancel();
    pipe.leave();
    if (worker.joinable()) worker.join();
    count_--;
  }
  Context ctx;
  Pipe pipe;
  std::jthread worker;

 private:
  std::atomic<size_t>& count_;
};

// Empty pieces are kept, so "a//b" gives three and an empty input gives one; handle() relies on
// this to refuse paths with a surplus slash.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A failed exchange reloads `now`, so the cap is tested again on each try and the count never
// passes `max`, even briefly. A true result must be followed by a Relay, whose destructor returns
// the slot.
bool takeSlot(std::atomic<size_t>& count, size_t max) {
  size_t now = count.load();
  do {
    if (now >= max) return false;
  } while (!count.compare_exchange_weak(now, now + 1));
  return true;
}

// Hands the pipe's bytes to the page in pieces of at most 32 KiB, each written straight
// through, until the upstream ends, goes quiet or the page stops taking them.
void serveFromPipe(net::Exchange& ex, Relay& relay, int status, const net::Headers& headers,
                   std::chrono::milliseconds idle) {
  // From here the status is fixed; later trouble can only be shown by cutting the connection.
  if (!ex.begin(status, headers)) return;
  std::string chunk;
  std::function<bool()> viewer = [&ex] { return !ex.context().done(); };
  for (;;) {
    switch (relay.pipe.pop(relay.ctx, idle, viewer, chunk)) {
      case Pipe::Got::data:
        // A chunk of 70,000 bytes goes out as 32,768, 32,768 and 4,464.
        for (size_t off = 0; off < chunk.size(); off += kPiece) {
          if (!ex.write(std::string_view(chunk).substr(off, kPiece))) return ex.abort();
        }
        break;
      case Pipe::Got::end:
        ex.end();
        return;
      case Pipe::Got::idle:
      case Pipe::Got::stopped:
        // abort() rather than end(), so that a stream that was cut short is not closed like a
        // complete one.
        return ex.abort();
    }
  }
}

}  // namespace

// The id goes unescaped into page and engine URLs, so it may hold only characters that need no
// escaping. "." and ".." pass the character test but would be read as path steps, so they are
// refused by name.
bool safeCameraID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Content-Length counts the picture alone; the closing line break belongs to the multipart
// framing, ahead of the next boundary.
std::string mjpegPart(std::string_view jpeg) {
  std::string out = fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kMJPEGBoundary,
                                jpeg.size());
  out.reserve(out.size() + jpeg.size() + 2);
  out.append(jpeg);
  out.append("\r\n");
  return out;
}

// Cuts the stream into lines wherever the chunks happen to break: "data: ab" then "c\n" reaches
// line() as "data: abc". False means stop, either for an overlong line, which sets overlong_, or
// because the frame callback declined.
bool EventStreamReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      // Checked before appending, so a stream without line breaks cannot grow the buffer past
      // kMaxLine.
      if (buf_.size() + chunk.size() > kMaxLine) {
        overlong_ = true;
        return false;
      }
      buf_.append(chunk);
      return true;
    }
    bool ok;
    // A line that lies whole within the chunk is handed on without copying; buf_ is used only for
    // one begun in an earlier chunk.
    if (buf_.empty()) {
      ok = line(chunk.substr(0, lf));
    } else {
      buf_.append(chunk.substr(0, lf));
      ok = line(buf_);
      buf_.clear();
    }
    if (!ok) return false;
    chunk.remove_prefix(lf + 1);
  }
  return true;
}

// Collects the fields of one event until a blank line closes it. Only "frame" events with data
// reach the callback; field lines other than event and data are ignored. A later data line
// replaces an earlier one.
bool EventStreamReader::line(std::string_view l) {
  if (l.size() > kMaxLine) {
    overlong_ = true;
    return false;
  }
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (l.empty()) {
    bool ok = true;
    if (event_ == "frame" && !data_.empty()) ok = on_frame_(data_);
    // Cleared for other events too, so that a name or data cannot carry over into the next one.
    event_.clear();
    data_.clear();
    return ok;
  }
  if (l.starts_with("event: ")) {
    event_ = trim_space(l.substr(7));
  } else if (l.starts_with("data: ")) {
    data_ = l.substr(6);
  }
  return true;
}

StreamProxy::StreamProxy(Logger* log) : StreamProxy(Limits{}, log) {}
StreamProxy::StreamProxy(Limits limits, Logger* log) : limits_(limits), log_(log) {}
StreamProxy::~StreamProxy() { stop(); }

// Does nothing when the server already runs, so start() and watchRemote() share one port and
// token. Members are set only once all steps have succeeded; after a failure srv_ is still empty
// and a later call tries again.
Result<void> StreamProxy::bind() {
  std::unique_lock lock(mu_);
  if (srv_) return {};
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail(wrap(Error("the system's random source failed"), "proxy token"));
  std::string token;
  static constexpr char hex[] = "0123456789abcdef";
  // Two hex digits per byte, 64 in all, which need no escaping in a URL.
  for (unsigned char b : raw) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  // A stream stays inside handle() for as long as it plays, so the worker count is 16 above the
  // stream cap to leave room for short answers.
  auto srv = std::make_unique<net::EventServer>(net::EventServer::Options{
      .workers = limits_.max_streams + 16,
      .max_unkeyed = limits_.max_keyless,
      .max_keyed = limits_.max_streams + 64,
      .write_timeout = limits_.write_idle,
      .max_body = 65536,
      .headers = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}},
  });
  // Port 0 lets the system choose. This must come before set_service, where the screen takes its
  // copy of the resulting address.
  if (auto r = srv->bind(0); !r) return fail(wrap(r.error(), "stream proxy listen"));
  srv->set_service({
      .keyed = [this](std::string_view path) { return keyed(path); },
      .screen = [host = srv->address()](const net::ServerRequest& req) -> std::optional<net::Answer> {
        if (req.method != "GET" && req.method != "HEAD") {
          net::Answer a = net::plain_answer(405, "method not allowed");
          a.headers.emplace_back("Allow", "GET, HEAD");
          return a;
        }
        // A page elsewhere can reach the port under a name of its own (DNS rebinding); our own
        // page always names the address it was given.
        if (req.header("Host") != host) return net::plain_answer(403, "wrong host");
        return std::nullopt;
      },
      .handle = [this](net::Exchange& ex) { handle(ex); },
  });
  // Requests may arrive from here on, but keyed() needs mu_, which is held until the members below
  // are set.
  if (auto r = srv->start(); !r) return fail(wrap(r.error(), "stream proxy listen"));
  client_ = std::make_shared<net::HttpClient>(net::ClientOptions{.connect_timeout = std::chrono::seconds(5)});
  address_ = srv->address();
  token_ = std::move(token);
  srv_ = std::move(srv);
  return {};
}

// May be called again to change the engine: address and token stay, and running streams keep the
// target they copied. The base is parsed first, so a bad one opens no port.
Result<void> StreamProxy::start(const std::string& base, std::shared_ptr<config::Creds> creds) {
  auto parsed = parseBase(base);
  if (!parsed) return fail(parsed.error());
  if (auto r = bind(); !r) return r;
  bool loopback = loopbackHost(parsed->host);
  if (!loopback) {
    logf(log_, "the engine at {} is not on this computer: camera pictures are fetched without its credentials",
         quote(parsed->text));
  }
  // Taken only now because bind() locks mu_ itself.
  std::unique_lock lock(mu_);
  target_ = parsed->text;
  loopback_ = loopback;
  creds_ = std::move(creds);
  return {};
}

Result<void> StreamProxy::watchRemote(LiveFn live) {
  if (auto r = bind(); !r) return r;
  std::unique_lock lock(mu_);
  live_ = std::move(live);
  return {};
}

// Empty when the server is not running or the id is refused. `file` is not checked here; handle()
// answers 404 to names it does not know.
std::string StreamProxy::urlFor(std::string_view id, std::string_view file) const {
  std::shared_lock lock(mu_);
  if (!srv_ || token_.empty() || !safeCameraID(id)) return {};
  return fmt::format("http://{}/s/{}/{}/{}", address_, token_, id, file);
}

std::string StreamProxy::address() const {
  std::shared_lock lock(mu_);
  return srv_ ? address_ : std::string();
}

void StreamProxy::stop() {
  std::unique_ptr<net::EventServer> srv;
  {
    // The server is moved out and stopped after the lock is released: keyed() and handle() take
    // mu_ as well, so stopping under it could leave them waiting on each other.
    std::unique_lock lock(mu_);
    srv = std::move(srv_);
    token_.clear();
    live_ = nullptr;
    streams_ctx_.cancel();
    // A cancelled context stays cancelled, so a fresh one is needed for streams after a new
    // bind().
    streams_ctx_ = Context::background().with_cancel();
  }
  // Streams were told to end above, so the grace is only for answers being written.
  if (srv) srv->stop(std::chrono::seconds(2));
}

bool StreamProxy::keyed(std::string_view path) const {
  if (!path.starts_with("/s/")) return false;
  path.remove_prefix(3);
  std::string_view key = path.substr(0, path.find('/'));
  std::shared_lock lock(mu_);
  // After stop() the token is empty and would equal an empty key, as in "/s//x", hence the first
  // test. The comparison takes constant time so that its length does not tell how much of a key
  // matched.
  return !token_.empty() && constant_time_equal(key, token_);
}

void StreamProxy::handle(net::Exchange& ex) {
  LiveFn live;
  {
    std::shared_lock lock(mu_);
    // A copy, so that watchRemote() or stop() can replace the source while this request is using
    // it.
    live = live_;
  }
  // The key was checked at the request line; the rest of the path is checked here.
  std::string_view path = ex.request().path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // "/s/KEY/cam1/frame.jpg" gives four pieces; a trailing slash would make five and is answered
  // with 404.
  auto pieces = split(path, '/');
  if (pieces.size() != 4 || pieces[0] != "s") return (void)ex.reply(net::plain_answer(404, kNotFound));
  const std::string& id = pieces[2];
  if (!safeCameraID(id)) return (void)ex.reply(net::plain_answer(404, kNotFound));
  const std::string& file = pieces[3];
  if (file == "live.mjpeg") {
    if (!live) return (void)ex.reply(net::plain_answer(502, "not signed in to head office"));
    return relayRemote(ex, id, std::move(live));
  }
  if (file != "frame.jpg" && file != "stream.mjpeg") return (void)ex.reply(net::plain_answer(404, kNotFound));
  relayEngine(ex, id, file);
}

void StreamProxy::relayEngine(net::Exchange& ex, const std::string& id, const std::string& file) {
  std::string target;
  bool loopback;
  std::shared_ptr<config::Creds> creds;
  std::shared_ptr<net::HttpClient> client;
  Context parent = Context::background();
  {
    std::shared_lock lock(mu_);
    target = target_;
    loopback = loopback_;
    creds = creds_;
    client = client_;
    parent = streams_ctx_;
  }
  if (target.empty() || !client) return (void)ex.reply(net::plain_answer(502, "engine unreachable"));
  if (!takeSlot(streams_, limits_.max_streams)) return (void)ex.reply(net::plain_answer(503, "too many camera streams"));
  // From here each return path drops the Relay, which ends the upstream request, joins the worker
  // and frees the slot.
  auto relay = std::make_shared<Relay>(parent, streams_);
  // A page that drops the picture ends the upstream request with it.
  Context::Hook viewer_gone = ex.context().on_done([ctx = relay->ctx] { ctx.cancel(); });

  std::string url = target + "/api/cameras/" + id + "/" + file;
  if (std::string query = ex.request().query(); !query.empty()) url += "?" + query;
  bool head_only = ex.request().method == "HEAD";
  // An engine on another computer is asked without credentials, which also rules out the retry
  // after a 401.
  if (!creds || !loopback) creds = nullptr;

  // The worker gets a plain pointer: a shared one would keep the Relay alive from within its own
  // thread, and the destructor that joins it would not run. The join makes the pointer valid for
  // the worker's whole life.
  relay->worker = std::jthread([relay = relay.get(), client, url, creds, head_only] {
    Pipe& pipe = relay->pipe;
    for (int attempt = 0;; attempt++) {
      net::Request up{.method = "GET", .url = url};
      if (creds) {
        auto cur = creds->Get();
        if (!cur.user.empty()) up.basic = net::BasicAuth{cur.user, cur.password};
      }
      // A refusal of credentials the engine has since replaced is tried once more with the new ones.
      const bool may_retry = creds != nullptr && attempt == 0;
      std::string held;
      auto r = client->stream(relay->ctx, up, [&](const net::Response& head, std::string_view chunk) {
        // The first 401 is kept from the pipe, because a head once passed on cannot be taken back;
        // waitHead goes on waiting for the second answer.
        if (may_retry && head.status == 401) {
          // Takes only what still fits: with 60,000 bytes held, 5,536 of a 10,000 byte chunk are
          // added and reading stops.
          held.append(chunk.substr(0, kHeldErrorBody - std::min(kHeldErrorBody, held.size())));
          return held.size() < kHeldErrorBody;
        }
        pipe.head(head);
        // The upstream is asked with GET even for a HEAD, so the body is broken off as soon as the
        // head is known.
        if (head_only) return false;
        return pipe.push(std::string(chunk));
      });
      if (!r) return pipe.finish(r.error());
      if (may_retry && r->status == 401) {
        // On the second pass may_retry is false, so another 401 goes to the page as it is and the
        // loop cannot run a third time.
        if (creds->Refresh()) continue;
        pipe.head(*r);
        if (!held.empty() && !head_only) pipe.push(std::move(held));
        return pipe.finish();
      }
      // Needed for answers without a body, where the callback above has not run; otherwise the
      // head is already set and this changes nothing.
      pipe.head(*r);
      return pipe.finish();
    }
  });

  auto head = relay->pipe.waitHead(relay->ctx, limits_.upstream_idle);
  if (!head) {
    logf(log_, "camera {} {}: engine unreachable: {}", id, file, head.error());
    return (void)ex.reply(net::plain_answer(502, "engine unreachable"));
  }
  net::Headers headers;
  // Only these headers are passed to the page; others the engine sends are dropped.
  for (std::string_view name : {"Content-Type", "Cache-Control", "Pragma", "Expires"}) {
    if (auto v = head->header(name); !v.empty()) headers.emplace_back(std::string(name), v);
  }
  // Nothing follows the head of a HEAD request, nor of an answer that has no body.
  if (head_only || head->status < 200 || head->status == 204 || head->status == 304) {
    return (void)ex.reply(net::Answer{.status = head->status, .headers = std::move(headers)});
  }
  serveFromPipe(ex, *relay, head->status, headers, limits_.upstream_idle);
}

void StreamProxy::relayRemote(net::Exchange& ex, const std::string& id, LiveFn live) {
  Context parent = Context::background();
  {
    std::shared_lock lock(mu_);
    parent = streams_ctx_;
  }
  if (!takeSlot(streams_, limits_.max_streams)) return (void)ex.reply(net::plain_answer(503, "too many camera streams"));
  auto relay = std::make_shared<Relay>(parent, streams_);
  Context::Hook viewer_gone = ex.context().on_done([ctx = relay->ctx] { ctx.cancel(); });
  auto reopen = limits_.reopen_wait;
  relay->worker = std::jthread([relay = relay.get(), id, live = std::move(live), reopen] {
    Pipe& pipe = relay->pipe;
    // Frames over all answers so far, while `count` is for the current one. A failure after 12
    // frames leads to a new attempt; a failure with none at all ends the picture.
    size_t total = 0;
    while (!relay->ctx.done() && !pipe.gone()) {
      size_t count = 0;
      bool page_gone = false;
      // A new reader for each answer, so that a line cut off at the end of one is not joined to
      // the start of the next.
      EventStreamReader reader([&](std::string_view b64) {
        std::string jpeg;
        // Something that is not a picture is skipped but still counts as a frame passed on.
        if (base64_decode(b64, jpeg) && !jpeg.empty() && !pipe.push(mjpegPart(jpeg))) {
          page_gone = true;
          return false;
        }
        count++;
        return true;
      });
      auto r = live(relay->ctx, id, [&](std::string_view chunk) {
        // Any bytes count as life, even those that complete no frame, so a quiet camera is not
        // ended while head office keeps sending.
        pipe.touch();
        return reader.feed(chunk);
      });
      total += count;
      if (relay->ctx.done() || page_gone || pipe.gone()) break;
      // An overlong line makes the reader stop the call, which need not come back as an error, so
      // it is asked for separately.
      bool failed = !r || reader.overlong();
      // Head office delivered nothing on this answer: the page's picture ends here.
      if (failed && total == 0) break;
      // Touched before and after the pause so that the wait, which is our own, is not counted as
      // upstream silence.
      pipe.touch();
      if (!relay->ctx.sleep(reopen)) break;
      pipe.touch();
    }
    // Reached by each way out of the loop; it lets the page's side finish what is queued and then
    // close. No head is set on this path, as the status is fixed below.
    pipe.finish();
  });
  // The page gets its status at once, before the first frame.
  serveFromPipe(ex, *relay, 200,
                {{"Content-Type", fmt::format("multipart/x-mixed-replace; boundary={}", kMJPEGBoundary)},
                 {"Cache-Control", "no-store"}},
                limits_.upstream_idle);
}

}  // namespace corvane::desktop
