/*
 * Serves HTTP/1.0 and HTTP/1.1 on the loopback address with one event loop thread and a pool of
 * workers. The loop accepts connections, reads and parses requests step by step, and moves each
 * finished request to a worker, which runs the service's handler and writes the answer through an
 * Exchange. The worker then reports back through a locked list and a wake-up, and the loop keeps
 * the connection for another request or closes it. A connection counts as keyed once its request
 * path passes the service's check; before that it gets smaller read limits and can be pushed out
 * by newer ones. Connection state belongs to the loop thread, while the mutex and the atomics
 * carry what workers, `stop` and `stats` share with it.
 */
#include "agent/pkg/net/event_server.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/platform/socket.hpp"

namespace corvane::net {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace detail {
// What every exchange needs of its server.
struct ServerShared {
  std::chrono::milliseconds write_timeout;
  Headers headers;
};
}  // namespace detail

namespace {

// Connection ids start one above this, so an event's tag alone tells the listener from a
// connection.
constexpr uint64_t kListenerTag = 0;
constexpr size_t kAcceptBatch = 64;       // connections taken per turn, so reads are not starved
constexpr size_t kReadBudget = 65536;     // read from one connection per turn
// Limits a chunk-size line, extensions included, that is still waiting for its line end.
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kMaxBlankLines = 4;      // before a request line; more is a client wasting our time
constexpr auto kLinger = 1s;              // a closing connection's unread input is drained this long
constexpr size_t kLingerBytes = 1 << 20;  // and this far
// A connection without the key is read in small steps and drained only briefly: no keyless
// client needs more, and the loop's time goes to the connections that have the key.
constexpr size_t kKeylessReadBudget = 16384;
constexpr size_t kKeylessLingerBytes = 65536;
constexpr auto kAcceptPause = 100ms;      // when the process has no room for another socket

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

// Whether a comma-separated header value names `want` (case aside).
bool names_token(std::string_view list, std::string_view want) {
  // For "keep-alive, close" the first pass compares "keep-alive", cuts the list after the comma,
  // and the second compares "close" with its leading blank trimmed. Without a comma, substr takes
  // the whole rest and the loop stops after that one comparison.
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), want)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  // The largest 19-digit number is still below 2^64, so the length check alone rules out overflow.
  // An unsigned from_chars takes no sign, and the end pointer test refuses trailing characters, so
  // "+5", "-5" and "5, 5" all give nothing.
  if (s.empty() || s.size() > 19) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> hex(std::string_view s) {
  uint64_t v = 0;
  // Fifteen hex digits are 60 bits, which always fit. A "0x" prefix is refused: parsing stops at
  // the x, short of the end.
  if (s.empty() || s.size() > 15) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Wants exactly two spaces, with something on both sides of the first. In "GET /a?b=1 HTTP/1.1"
// they sit at 3 and 10, which gives the method "GET", the target "/a?b=1" and the path "/a". The
// request is changed only when the line is accepted, so a refused line leaves the method empty and
// the refusal is sent with its body.
bool parse_request_line(std::string_view line, ServerRequest& req) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos || a == 0) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || b == a + 1 || line.find(' ', b + 1) != std::string_view::npos) return false;
  std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1), version = line.substr(b + 1);
  if (!token(method)) return false;
  // The unsigned type matters: bytes from 0x80 up pass here, whereas as negative chars they would
  // count as control characters.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (version == "HTTP/1.1") {
    req.minor = 1;
  } else if (version == "HTTP/1.0") {
    req.minor = 0;
  } else {
    return false;
  }
  req.method = method;
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  return true;
}

// The head of an answer: status line, the server's headers, the answer's, the framing.
std::string render_head(const Headers& common, int status, const Headers& headers, std::string_view framing, bool close,
                        int minor) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status_line(status));
  for (const auto* list : {&common, &headers}) {
    for (const auto& [name, value] : *list) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  out += framing;
  // Each version has its own default: HTTP/1.1 keeps the connection unless told otherwise,
  // HTTP/1.0 closes it unless the answer says keep-alive. Only the departure from the default
  // needs a header, apart from "close", which is stated for both.
  if (close) {
    out += "Connection: close\r\n";
  } else if (minor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// HTTP gives these statuses no body, so callers leave out both the body and its Content-Length.
bool bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// Threads started as work needs them, up to a maximum, kept until the pool shuts down.
class Pool {
 public:
  explicit Pool(size_t max) : max_(std::max<size_t>(1, max)) {}
  ~Pool() { shutdown(); }

  void run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A thread that was notified but has not woken still counts as idle, and its job still counts
    // as queued, so the two sides stay comparable. With one idle thread and one job waiting for
    // it, a second job makes 1 < 2 and starts another thread. At the maximum the job waits in the
    // queue, and a busy worker finds it when it comes round again.
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }
  // Finishes what was queued, then joins every thread.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      down_ = true;
      // The threads are taken out under the lock but joined without it, because a worker needs the
      // lock to finish its job and leave. A second call finds an empty list, so the destructor may
      // follow an explicit shutdown.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }
  size_t threads() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    started_++;
    for (;;) {
      idle_++;
      cv_.wait(lock, [this] { return down_ || !jobs_.empty(); });
      idle_--;
      // Reached with an empty queue only when shutting down. Jobs still queued at that point are
      // run first, one per turn, before the thread leaves.
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so other workers can take jobs and `run` can queue more meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
    started_--;
  }

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t started_ = 0;
  bool down_ = false;
};

}  // namespace

// --- requests and answers ----------------------------------------------------------------

std::string ServerRequest::header(std::string_view name) const {
  // The first match wins; later headers of the same name are not looked at. A missing header and
  // an empty one both give an empty string.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::string ServerRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

Answer plain_answer(int status, std::string_view text) {
  return Answer{.status = status,
                .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                .body = std::string(text) + "\n"};
}

std::string Exchange::head(int status, const Headers& headers, std::string_view framing) const {
  return render_head(server_.headers, status, headers, framing, close_, req_.minor);
}

// Blocks the calling worker until all the data is taken or the exchange is given up. The timeout
// counts from the last byte the client accepted, not from the start, so a slow but steady client
// can receive a long answer. Waiting in steps of 100ms lets a cancelled context be noticed soon,
// even while the socket stays full.
bool Exchange::send(std::string_view data) {
  auto progress = Clock::now();
  while (!data.empty()) {
    auto r = platform::send(sock_, data);
    if (r.status == platform::Io::done) {
      data.remove_prefix(r.n);
      progress = Clock::now();
      continue;
    }
    if (r.status != platform::Io::again) return false;
    // A client that takes nothing for a while, or one that left, or a server that stops
    // waiting: the answer is given up.
    if (ctx_.done() || Clock::now() - progress >= server_.write_timeout) return false;
    (void)platform::wait_writable(sock_, 100ms);
  }
  return true;
}

// Sends a whole answer in one go, and only as the first thing on a fresh exchange. The close flag
// is settled before the head is built, because the head announces it. A HEAD request gets the
// Content-Length of the body it would have had, without the body.
bool Exchange::reply(Answer answer) {
  if (state_ != State::fresh) return false;
  if (answer.close) close_ = true;
  bool none = bodiless(answer.status);
  std::string out = head(answer.status, answer.headers, none ? "" : fmt::format("Content-Length: {}\r\n", answer.body.size()));
  if (!none && req_.method != "HEAD") out += answer.body;
  state_ = send(out) ? State::done : State::failed;
  return state_ == State::done;
}

// Starts an answer whose length isn't known yet, to be followed by `write` calls and one `end`.
// How the client learns where the body stops depends on its version: chunks for HTTP/1.1, the end
// of the connection for HTTP/1.0.
bool Exchange::begin(int status, const Headers& headers) {
  if (state_ != State::fresh) return false;
  std::string framing;
  if (req_.method == "HEAD") {
    // The head alone; nothing follows it.
  } else if (req_.minor >= 1) {
    chunked_ = true;
    framing = "Transfer-Encoding: chunked\r\n";
  } else {
    close_ = true;  // an HTTP/1.0 client reads to the end of the connection
  }
  if (!send(head(status, headers, framing))) {
    state_ = State::failed;
    return false;
  }
  state_ = State::streaming;
  return true;
}

bool Exchange::write(std::string_view piece) {
  if (state_ != State::streaming) return false;
  // An empty piece must not be framed: a chunk of size zero marks the end of the body, and the
  // client would take later pieces for something else.
  if (req_.method == "HEAD" || piece.empty()) return true;
  bool ok;
  if (chunked_) {
    // The size goes out in hex: 26 bytes are sent as "1a", a line end, the bytes and another line
    // end. Head, data and tail are joined first so that one send carries them.
    std::string framed = fmt::format("{:x}\r\n", piece.size());
    framed.reserve(framed.size() + piece.size() + 2);
    framed.append(piece);
    framed.append("\r\n");
    ok = send(framed);
  } else {
    ok = send(piece);
  }
  if (!ok) state_ = State::failed;
  return ok;
}

bool Exchange::end() {
  // After a plain `reply` this just reports whether that answer went out, so calling it twice or
  // after `reply` sends nothing more.
  if (state_ != State::streaming) return state_ == State::done;
  bool ok = !chunked_ || send("0\r\n\r\n");
  state_ = ok ? State::done : State::failed;
  return ok;
}

// Gives up the answer. Unless it was already complete, the state becomes failed, after which
// `reply`, `begin` and `write` all return false and a chunked body is left without its closing
// chunk.
void Exchange::abort() {
  close_ = true;
  if (state_ != State::done) state_ = State::failed;
}

// --- the loop ----------------------------------------------------------------------------

class EventServer::Loop {
 public:
  Loop(const Options& options, const Service& service, Context ctx, platform::Socket listener,
       std::unique_ptr<platform::Poller> poller)
      : opt_(options),
        service_(service),
        ctx_(std::move(ctx)),
        shared_{options.write_timeout, options.headers},
        listener_(std::move(listener)),
        poller_(std::move(poller)),
        pool_(options.workers) {}

  Result<void> arm() { return poller_->add(listener_, kListenerTag, platform::Poller::kRead); }

  void run() {
    running_ = true;
    // Clears the running flag on every way out of the loop, the failure return included, since
    // `stats` counts this thread by it.
    struct Done {
      std::atomic<bool>& running;
      ~Done() { running = false; }
    } done{running_};
    std::vector<platform::Poller::Event> events(256);
    for (;;) {
      auto n = poller_->wait(events, next_wait());
      // One reading of the clock serves the whole turn, so deadlines set and checked in it agree
      // with each other.
      now_ = Clock::now();
      if (!n) {
        if (!stopping_ && opt_.on_failure) opt_.on_failure(wrap(n.error(), "the event loop ended"));
        return;
      }
      for (size_t i = 0; i < *n; i++) dispatch(events[i]);
      // Workers' returns are taken before the stop and finish checks, so connections whose answers
      // are complete get their ordinary ending first.
      take_returns();
      if (stopping_ && !stop_seen_) close_idle();
      if (finishing_) {
        while (!conns_.empty()) close(*conns_.begin()->second);
        return;
      }
      expire();
      if (accept_paused_ && now_ >= resume_at_ && !stop_seen_) {
        accept_paused_ = false;
        (void)poller_->modify(listener_, kListenerTag, platform::Poller::kRead);
      }
      publish();
    }
  }

  void request_stop() {
    stopping_ = true;
    poller_->wake();
  }
  // Waits for the handlers to finish, but no longer than the grace period, so some may still be
  // running when this returns.
  void wait_idle(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, grace, [this] { return handling_ == 0; });
  }
  void join_workers() { pool_.shutdown(); }
  void finish() {
    finishing_ = true;
    poller_->wake();
  }

  // Can be called from any thread. The counters are read one by one, so they need not belong to
  // the same instant, and the open and unkeyed counts are as of the loop's last full turn.
  Stats stats() const {
    Stats s;
    s.open = open_;
    s.unkeyed = unkeyed_count_;
    s.accepted = accepted_;
    s.shed = shed_;
    s.timed_out = timed_out_;
    s.refused = refused_;
    s.threads = (running_ ? 1 : 0) + pool_.threads();
    return s;
  }

 private:
  enum class Phase { line, headers, body, handling, idle, answering, lingering };
  enum class BodyKind { none, length, chunked };
  enum class Chunk { size, data, data_end, trailers };

  // All that is known of one connection. It lives on the heap and is owned by `conns_`, so its
  // address holds until `close`; a worker relies on that for the socket. The two stored iterators
  // mean something only while the flag beside them, `listed` or `timed`, is set.
  struct Conn {
    uint64_t id = 0;
    platform::Socket sock;
    Phase phase = Phase::line;
    bool keyed = false;
    bool peer_gone = false;
    bool close_after = false;
    Clock::time_point start;       // of the request being read
    Clock::time_point idle_since;  // of a keyed connection between requests
    std::string in;                // read, not yet parsed
    // Must go back to zero whenever bytes are cut from the front of `in`, or the search would
    // start past a line end.
    size_t scanned = 0;            // of `in`, searched for a line end already
    // Counts header lines with two bytes for each line end, and later the trailer lines too, so
    // both share one limit. The request line is not part of it.
    size_t head_bytes = 0;
    size_t blank_lines = 0;  // before this request's line
    ServerRequest req;
    BodyKind body_kind = BodyKind::none;
    uint64_t body_left = 0;
    Chunk chunk = Chunk::size;
    std::string out;  // the server's own answer, being written
    size_t out_at = 0;
    size_t lingered = 0;
    std::optional<Context> ex_ctx;  // of the exchange on a worker
    bool listed = false;            // among the connections without the key
    std::list<uint64_t>::iterator unkeyed_at;
    bool timed = false;
    std::multimap<Clock::time_point, uint64_t>::iterator timer;
  };

  // --- bookkeeping

  Conn* find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  // Keeps at most one timer per connection by dropping the old entry before adding the new one.
  void set_deadline(Conn& c, Clock::time_point at) {
    if (c.timed) timers_.erase(c.timer);
    c.timer = timers_.emplace(at, c.id);
    c.timed = true;
  }
  void clear_deadline(Conn& c) {
    if (c.timed) timers_.erase(c.timer);
    c.timed = false;
  }

  void unlist(Conn& c) {
    if (!c.listed) return;
    unkeyed_.erase(c.unkeyed_at);
    c.listed = false;
  }

  // Undoes every place the connection is registered before freeing it. The reference is dead
  // afterwards, so callers must return or look the id up again. Several methods can end here
  // indirectly, among them `process`, `answer`, `flush`, `linger` and `drain`.
  void close(Conn& c) {
    clear_deadline(c);
    unlist(c);
    if (c.keyed) keyed_--;
    poller_->remove(c.sock);
    conns_.erase(c.id);  // closes the socket
  }

  // Needs a non-empty list. Closing the connection also takes it off the list, so each call
  // shortens the list by one.
  void shed_oldest() {
    Conn* c = find(unkeyed_.front());
    if (c == nullptr) {
      unkeyed_.pop_front();
      return;
    }
    shed_++;
    close(*c);
  }

  std::chrono::milliseconds next_wait() const {
    auto until = now_ + 1s;
    if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
    if (accept_paused_) until = std::min(until, resume_at_);
    // Rounded up on purpose: with 0.4ms left, rounding down would give a wait of zero and the loop
    // would spin until the deadline came. The clock is read afresh because the turn's work has
    // used up part of the time since `now_`.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return std::max(left, 0ms);
  }

  void publish() {
    open_ = conns_.size();
    unkeyed_count_ = unkeyed_.size();
  }

  // --- events

  void dispatch(const platform::Poller::Event& ev) {
    if (ev.tag == kListenerTag) {
      if (!stop_seen_ && !accept_paused_) accept_some();
      return;
    }
    Conn* c = find(ev.tag);
    if (c == nullptr) return;
    switch (c->phase) {
      case Phase::handling:
        // The client went away while its request is being answered: tell the worker.
        if (ev.hangup || ev.readable) {
          c->peer_gone = true;
          if (c->ex_ctx) c->ex_ctx->cancel();
        }
        return;
      case Phase::answering:
        if (ev.writable) {
          flush(*c);
        } else if (ev.hangup) {
          close(*c);
        }
        return;
      default:
        if (ev.readable) on_readable(ev.tag);
    }
  }

  void accept_some() {
    for (size_t i = 0; i < kAcceptBatch; i++) {
      auto r = platform::accept(listener_);
      if (!r) {
        // No room for another socket in this process: make some, else wait a little.
        if (!unkeyed_.empty()) {
          shed_oldest();
          continue;
        }
        // With nothing left to shed, the listener's events are switched off for a moment.
        // Otherwise the connection still waiting would wake the loop again and again with no way
        // to accept it.
        accept_paused_ = true;
        resume_at_ = now_ + kAcceptPause;
        (void)poller_->modify(listener_, kListenerTag, 0);
        return;
      }
      if (!*r) return;
      admit(std::move(**r));
    }
  }

  void admit(platform::Socket sock) {
    platform::set_nodelay(sock);
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.id = next_id_++;
    c.sock = std::move(sock);
    if (!poller_->add(c.sock, c.id, platform::Poller::kRead)) return;
    // Only the pointer moves into the map, so the reference `c` stays good.
    conns_.emplace(c.id, std::move(owned));
    accepted_++;
    // New connections go to the back and shedding takes from the front while leaving at least one.
    // The connection just added is therefore not shed by the loop below, and `c` can still be used
    // after it.
    c.unkeyed_at = unkeyed_.insert(unkeyed_.end(), c.id);
    c.listed = true;
    begin_request(c);
    while (unkeyed_.size() > std::max<size_t>(1, opt_.max_unkeyed)) shed_oldest();
    // A client usually sends its request with the connection: read it now, before anything
    // newer can push this connection out.
    if (find(c.id) != nullptr) on_readable(c.id);
  }

  // Resets what belongs to one request but leaves `in` alone, because it may already hold the
  // request's first bytes. The deadline is fixed at the start and arriving bytes don't move it, so
  // trickling them in gains a client no time.
  void begin_request(Conn& c) {
    c.phase = Phase::line;
    c.start = now_;
    c.req = ServerRequest{};
    c.head_bytes = 0;
    c.blank_lines = 0;
    c.body_kind = BodyKind::none;
    c.body_left = 0;
    c.chunk = Chunk::size;
    c.close_after = false;
    set_deadline(c, c.start + opt_.request_line_timeout);
  }

  void on_readable(uint64_t id) {
    Conn* c = find(id);
    if (c == nullptr) return;
    if (c->phase == Phase::lingering) return drain(*c);
    bool ended = false;
    // A read is at most the scratch buffer or the remaining budget, so the subtraction can't go
    // below zero. With the key that is up to four full reads of 16384 bytes a turn, without it
    // one. A short read ends the loop early, as the socket is most likely empty then.
    for (size_t budget = c->keyed ? kReadBudget : kKeylessReadBudget; budget > 0;) {
      auto r = platform::recv(c->sock, std::span(scratch_, std::min(sizeof scratch_, budget)));
      if (r.status == platform::Io::done) {
        c->in.append(scratch_, r.n);
        budget -= r.n;
        if (r.n < sizeof scratch_) break;
        continue;
      }
      if (r.status != platform::Io::again) ended = true;
      break;
    }
    if (c->phase == Phase::idle && !c->in.empty()) begin_request(*c);
    // What was read is parsed even if the stream ended right after it, since a whole request may
    // have come with the end. Parsing can close the connection, hence the second lookup.
    process(*c);
    c = find(id);
    if (c == nullptr || !ended) return;
    switch (c->phase) {
      case Phase::handling:
        c->peer_gone = true;
        if (c->ex_ctx) c->ex_ctx->cancel();
        return;
      case Phase::answering:
        return;  // the client may still read what it is owed
      default:
        close(*c);
    }
  }

  // Discards input after our side was closed. The connection goes when the client closes too, when
  // it has sent more than the limit, or when the deadline set in `linger` passes; reading doesn't
  // extend that deadline.
  void drain(Conn& c) {
    const size_t limit = c.keyed ? kLingerBytes : kKeylessLingerBytes;
    // One turn's share at most, so a client that keeps sending can't hold the loop here.
    for (size_t budget = c.keyed ? kReadBudget : kKeylessReadBudget; budget > 0;) {
      auto r = platform::recv(c.sock, std::span(scratch_, std::min(sizeof scratch_, budget)));
      if (r.status == platform::Io::again) return;
      if (r.status != platform::Io::done || (c.lingered += r.n) > limit) return close(c);
      budget -= std::min(budget, r.n);
    }
  }

  // --- the request

  // The next line of `in` without its line end, or nothing while it has not all come.
  static std::optional<std::string> next_line(Conn& c) {
    size_t nl = c.in.find('\n', c.scanned);
    if (nl == std::string::npos) {
      c.scanned = c.in.size();
      return std::nullopt;
    }
    std::string line = c.in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c.in.erase(0, nl + 1);
    c.scanned = 0;
    return line;
  }

  // False when more blank lines than allowed lead the request.
  static bool skip_blank_lines(Conn& c) {
    size_t at = 0;
    while (at < c.in.size()) {
      // A lone carriage return at the end of the buffer matches neither form and stays there until
      // the next byte shows what it is. The count lives in the connection, so blank lines spread
      // over several reads still add up.
      size_t end = c.in[at] == '\n' ? at + 1 : (c.in.compare(at, 2, "\r\n") == 0 ? at + 2 : 0);
      if (end == 0) break;
      if (++c.blank_lines > kMaxBlankLines) return false;
      at = end;
    }
    if (at > 0) {
      c.in.erase(0, at);
      c.scanned = 0;
    }
    return true;
  }

  // Runs the connection's state machine over the bytes at hand until more are needed or the
  // request leaves the loop's hands. On return the connection may be closed and freed.
  void process(Conn& c) {
    for (;;) {
      switch (c.phase) {
        case Phase::idle:
          if (c.in.empty()) return;
          begin_request(c);
          continue;
        case Phase::line: {
          // Blank lines before a request are allowed, a few of them, and taken off in one go:
          // one at a time, each would move the whole buffer.
          if (!skip_blank_lines(c)) return refuse(c, 400, "bad request");
          auto line = next_line(c);
          if (!line) {
            // The length is checked twice: here for a line still without an end, so the buffer
            // can't grow unchecked, and below for one that arrived complete in a single read.
            if (c.in.size() > opt_.max_request_line) return refuse(c, 414, "request line too long");
            return;
          }
          if (line->empty()) {
            if (++c.blank_lines > kMaxBlankLines) return refuse(c, 400, "bad request");
            continue;
          }
          if (line->size() > opt_.max_request_line) return refuse(c, 414, "request line too long");
          if (!parse_request_line(*line, c.req)) return refuse(c, 400, "bad request");
          // The path is judged as soon as the request line is in, before any header is read, and
          // for every request on the connection. Without a `keyed` function every path gets the
          // 404. The function runs on the loop thread, so a slow one would hold up all
          // connections.
          if (!service_.keyed || !service_.keyed(c.req.path)) {
            refused_++;
            Answer a = plain_answer(404, "404 page not found");
            a.close = true;
            return answer(c, a);
          }
          if (!become_keyed(c)) return;
          c.phase = Phase::headers;
          set_deadline(c, c.start + opt_.header_timeout);
          continue;
        }
        case Phase::headers: {
          auto line = next_line(c);
          if (!line) {
            if (c.head_bytes + c.in.size() > opt_.max_header_bytes) return refuse(c, 431, "request headers too large");
            return;
          }
          c.head_bytes += line->size() + 2;
          if (c.head_bytes > opt_.max_header_bytes) return refuse(c, 431, "request headers too large");
          if (line->empty()) {
            if (!end_of_head(c)) return;
            continue;
          }
          // Folded lines and a blank before the colon are refused, as RFC 9112 asks.
          size_t colon = line->find(':');
          if (colon == std::string::npos || !token(std::string_view(*line).substr(0, colon))) {
            return refuse(c, 400, "bad request");
          }
          if (c.req.headers.size() >= opt_.max_headers) return refuse(c, 431, "request headers too large");
          c.req.headers.emplace_back(line->substr(0, colon), std::string(trim_ows(std::string_view(*line).substr(colon + 1))));
          continue;
        }
        case Phase::body: {
          auto got = read_body(c);
          if (got == Body::more) return;
          if (got == Body::bad) return refuse(c, 400, "bad request");
          hand_over(c);
          return;
        }
        default:
          return;
      }
    }
  }

  // False when the connection was answered 503 (no room for another keyed one).
  bool become_keyed(Conn& c) {
    if (c.keyed) return true;
    unlist(c);
    c.keyed = true;
    keyed_++;
    if (keyed_ <= std::max<size_t>(1, opt_.max_keyed)) return true;
    Conn* oldest = nullptr;
    for (auto& [id, other] : conns_) {
      if (other->keyed && other->phase == Phase::idle && (oldest == nullptr || other->idle_since < oldest->idle_since)) {
        oldest = other.get();
      }
    }
    if (oldest != nullptr) {
      close(*oldest);
      return true;
    }
    refuse(c, 503, "too many connections");
    return false;
  }

  // The headers are in: how the body comes, and whether the service refuses it unread.
  bool end_of_head(Conn& c) {
    ServerRequest& req = c.req;
    std::string coding;
    std::optional<uint64_t> length;
    for (const auto& [name, value] : req.headers) {
      if (iequals(name, "Transfer-Encoding")) {
        coding += coding.empty() ? value : "," + value;
      } else if (iequals(name, "Content-Length")) {
        auto n = decimal(value);
        // Repeated lengths are accepted only if they agree: 5 and 5 pass, 5 and 6 are refused.
        if (!n || (length && *length != *n)) {
          refuse(c, 400, "bad request");
          return false;
        }
        length = n;
      }
    }
    if (!coding.empty()) {
      // A request with both framings is refused, because two readers could disagree on where its
      // body ends and so on where the next request begins. Chunked is the only coding understood,
      // so "gzip, chunked" is refused as well.
      if (length || !iequals(trim_ows(coding), "chunked")) {
        refuse(c, 400, "bad request");
        return false;
      }
      c.body_kind = BodyKind::chunked;
    } else if (length && *length > 0) {
      c.body_kind = BodyKind::length;
      c.body_left = *length;
    }
    std::string connection = req.header("Connection");
    c.close_after = req.minor == 0 ? !names_token(connection, "keep-alive") : names_token(connection, "close");
    if (service_.screen) {
      if (auto a = service_.screen(req)) {
        // The body has not been read, so what follows on the connection can't be taken for a new
        // request and it has to close. `screen` runs on the loop thread and must not block.
        a->close = true;
        answer(c, *a);
        return false;
      }
    }
    if (c.body_kind == BodyKind::none) {
      hand_over(c);
      return false;
    }
    if (std::string expect = req.header("Expect"); !expect.empty()) {
      if (!iequals(expect, "100-continue")) {
        refuse(c, 417, "expectation failed");
        return false;
      }
      if (req.minor >= 1) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // Sent straight from the loop, without waiting. If the socket doesn't take all of it at
        // once the connection is closed, so no half-written interim answer has to be kept.
        auto r = platform::send(c.sock, kContinue);
        if (r.status != platform::Io::done || r.n != kContinue.size()) {
          close(c);
          return false;
        }
      }
    }
    c.phase = Phase::body;
    set_deadline(c, now_ + opt_.body_timeout);
    return true;
  }

  enum class Body { more, done, bad };

  // Moves body bytes from `in`; past max_body the rest is left unread and the body marked cut.
  Body take_body(Conn& c, size_t n) {
    // With a limit of 10, 8 bytes held and 5 more offered, the room is 2: two bytes are taken and
    // the body is marked cut. Exactly filling the room is not a cut. The inner minimum keeps the
    // subtraction from wrapping.
    size_t room = opt_.max_body - std::min(opt_.max_body, c.req.body.size());
    bool cut = n > room;
    size_t take = cut ? room : n;
    c.req.body.append(c.in, 0, take);
    c.in.erase(0, take);
    c.scanned = 0;
    if (cut) {
      // Done is returned only for a cut body, and the request still goes to the handler with what
      // was kept. The connection must close afterwards, because the unread rest of the body would
      // otherwise be parsed as the next request.
      c.req.body_cut = true;
      c.close_after = true;
      return Body::done;
    }
    return Body::more;
  }

  Body read_body(Conn& c) {
    for (;;) {
      if (c.body_kind == BodyKind::length) {
        // Takes no more than the body's own bytes; anything after them stays in `in` for the next
        // request.
        size_t n = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.body_left));
        if (take_body(c, n) == Body::done) return Body::done;
        c.body_left -= n;
        return c.body_left == 0 ? Body::done : Body::more;
      }
      // For "5\r\nhello\r\n0\r\n\r\n" the steps are: size 5, data "hello", its line end, size 0,
      // then an empty trailer line that ends the body. Each step can stop for lack of input and go
      // on at the next read.
      switch (c.chunk) {
        case Chunk::size: {
          auto line = next_line(c);
          if (!line) return c.in.size() > kMaxChunkLine ? Body::bad : Body::more;
          std::string_view size = *line;
          size = trim_ows(size.substr(0, size.find(';')));
          auto n = hex(size);
          if (!n) return Body::bad;
          c.body_left = *n;
          c.chunk = *n == 0 ? Chunk::trailers : Chunk::data;
          continue;
        }
        case Chunk::data: {
          size_t n = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.body_left));
          if (n == 0) return Body::more;
          if (take_body(c, n) == Body::done) return Body::done;
          c.body_left -= n;
          if (c.body_left == 0) c.chunk = Chunk::data_end;
          continue;
        }
        case Chunk::data_end: {
          auto line = next_line(c);
          // Only a line end may follow a chunk's data, so more than two bytes without a newline
          // means the stated size was wrong.
          if (!line) return c.in.size() > 2 ? Body::bad : Body::more;
          if (!line->empty()) return Body::bad;
          c.chunk = Chunk::size;
          continue;
        }
        case Chunk::trailers: {
          auto line = next_line(c);
          if (!line) return c.head_bytes + c.in.size() > opt_.max_header_bytes ? Body::bad : Body::more;
          c.head_bytes += line->size() + 2;
          if (c.head_bytes > opt_.max_header_bytes) return Body::bad;
          if (line->empty()) return Body::done;
          continue;  // trailer fields are not used
        }
      }
    }
  }

  // The request goes to a worker; the loop only watches for the client leaving meanwhile.
  void hand_over(Conn& c) {
    clear_deadline(c);
    c.phase = Phase::handling;
    (void)poller_->modify(c.sock, c.id, platform::Poller::kHangupOnce);
    Context ctx = ctx_.with_cancel();
    c.ex_ctx = ctx;
    {
      std::lock_guard lock(mu_);
      // Counted before the job is queued, so `wait_idle` can't see zero while this request is
      // still on its way to a worker.
      handling_++;
    }
    bool close_after = c.close_after;
    // The worker gets a pointer to the socket, so the connection must outlive the job. That holds
    // because the deadline was cleared, shedding and idle eviction pass over this phase, and
    // `close_idle` leaves it alone. The request is moved out, and the worker reads nothing else of
    // the connection, which stays the loop's.
    pool_.run([this, id = c.id, sock = &c.sock, req = std::move(c.req), ctx, close_after]() mutable {
      Exchange ex(shared_, *sock, std::move(req), ctx, close_after);
      try {
        if (service_.handle) service_.handle(ex);
      } catch (...) {
        ex.abort();
      }
      if (!ex.answered()) ex.reply(plain_answer(500, "internal error"));
      returned(id, ex.reusable());
    });
    c.req = ServerRequest{};
  }

  void returned(uint64_t id, bool keep) {
    {
      std::lock_guard lock(mu_);
      // The return is recorded and the count lowered under one lock, so whoever sees the count
      // reach zero knows the return is already in the list.
      returns_.emplace_back(id, keep);
      handling_--;
    }
    cv_.notify_all();
    poller_->wake();
  }

  void take_returns() {
    std::vector<std::pair<uint64_t, bool>> back;
    {
      std::lock_guard lock(mu_);
      // The list is swapped out so that the work below runs unlocked. It can reach `hand_over`
      // through `process`, which takes the same mutex and would deadlock if it were still held.
      back.swap(returns_);
    }
    for (auto [id, keep] : back) {
      Conn* c = find(id);
      if (c == nullptr) continue;
      c->ex_ctx.reset();
      if (c->peer_gone || stopping_) {
        close(*c);
      } else if (!keep) {
        linger(*c);
      } else {
        c->phase = Phase::idle;
        c->idle_since = now_;
        set_deadline(*c, now_ + opt_.idle_timeout);
        if (!poller_->modify(c->sock, c->id, platform::Poller::kRead)) {
          close(*c);
          continue;
        }
        if (!c->in.empty()) process(*c);  // a request sent before the answer came
      }
    }
  }

  // --- the server's own answers

  void refuse(Conn& c, int status, std::string_view text) {
    Answer a = plain_answer(status, text);
    a.close = true;
    answer(c, a);
  }

  // Writes an answer from the loop itself, without a worker, and always closes afterwards. The
  // remaining input is dropped because no further request will be read. The connection may be gone
  // when this returns.
  void answer(Conn& c, const Answer& a) {
    bool none = bodiless(a.status);
    c.out = render_head(opt_.headers, a.status, a.headers, none ? "" : fmt::format("Content-Length: {}\r\n", a.body.size()),
                        true, c.req.minor);
    if (!none && c.req.method != "HEAD") c.out += a.body;
    c.out_at = 0;
    c.phase = Phase::answering;
    c.in.clear();
    flush(c);
  }

  void flush(Conn& c) {
    while (c.out_at < c.out.size()) {
      auto r = platform::send(c.sock, std::string_view(c.out).substr(c.out_at));
      if (r.status == platform::Io::done) {
        c.out_at += r.n;
        continue;
      }
      if (r.status != platform::Io::again) return close(c);
      // Each time the socket fills up, the deadline starts again, at five seconds or the write
      // timeout if that is shorter. The poller then calls back into `flush`, which goes on from
      // `out_at`.
      set_deadline(c, now_ + std::min<std::chrono::milliseconds>(opt_.write_timeout, 5s));
      if (!poller_->modify(c.sock, c.id, platform::Poller::kWrite)) close(c);
      return;
    }
    c.out = {};
    linger(c);
  }

  // Closes our side and reads what the client still sends for a moment, so that its unread
  // bytes don't make the system reset the connection before the client has read our answer.
  void linger(Conn& c) {
    platform::shutdown_write(c.sock);
    c.phase = Phase::lingering;
    c.in = {};
    c.lingered = 0;
    set_deadline(c, now_ + kLinger);
    if (!poller_->modify(c.sock, c.id, platform::Poller::kRead)) return close(c);
    drain(c);
  }

  // --- deadlines and stopping

  void expire() {
    // The first entry is read anew each time, because closing or answering a connection changes
    // the map. The entry is erased and `timed` cleared before acting, so that `set_deadline` and
    // `close` don't erase the same iterator again.
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      Conn* c = find(timers_.begin()->second);
      timers_.erase(timers_.begin());
      if (c == nullptr) continue;
      c->timed = false;
      switch (c->phase) {
        // Without a complete request line the connection is simply closed. One that got past the
        // path check is told 408 instead. Idle, lingering and stalled answering connections end in
        // the default case and aren't counted as timed out.
        case Phase::line:
          timed_out_++;
          close(*c);
          break;
        case Phase::headers:
        case Phase::body:
          timed_out_++;
          refuse(*c, 408, "request timeout");
          break;
        default:
          close(*c);
      }
    }
  }

  void close_idle() {
    stop_seen_ = true;
    poller_->remove(listener_);
    listener_.close();
    // The ids are collected first, since closing erases from the map being walked. Connections
    // still with a worker are left, and `take_returns` closes them when they come back.
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns_) {
      if (c->phase != Phase::handling) ids.push_back(id);
    }
    for (auto id : ids) {
      if (Conn* c = find(id)) close(*c);
    }
  }

  const Options& opt_;
  const Service& service_;
  Context ctx_;
  detail::ServerShared shared_;
  platform::Socket listener_;
  std::unique_ptr<platform::Poller> poller_;
  Pool pool_;

  // Loop thread only.
  Clock::time_point now_ = Clock::now();
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::list<uint64_t> unkeyed_;  // oldest first
  std::multimap<Clock::time_point, uint64_t> timers_;
  uint64_t next_id_ = kListenerTag + 1;
  size_t keyed_ = 0;
  bool accept_paused_ = false;
  Clock::time_point resume_at_;
  bool stop_seen_ = false;
  // Filled and used up within a single read, so all connections can share it.
  char scratch_[16384];

  // Shared with workers and `stop`.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, bool>> returns_;
  size_t handling_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> running_{false};

  std::atomic<size_t> open_{0}, unkeyed_count_{0}, accepted_{0}, shed_{0}, timed_out_{0}, refused_{0};
};

// --- the server --------------------------------------------------------------------------

EventServer::EventServer() : EventServer(Options{}) {}

EventServer::EventServer(Options options) : options_(std::move(options)), ctx_(Context::background().with_cancel()) {}

EventServer::~EventServer() { stop(1s); }

// Belongs before `start`: the loop holds a reference to this member and reads it without a lock.
void EventServer::set_service(Service service) { service_ = std::move(service); }

// Opens the listener without serving yet, so the address is known early and clients that connect
// wait in the backlog until `start`. The port is read back from the socket, which gives the real
// number when 0 was asked for. If the listener can't be watched, everything is undone and `bind`
// can be tried again.
Result<void> EventServer::bind(int port) {
  if (loop_) return failf("server already bound");
  // A backlog that a burst of connections can't fill before the loop takes them.
  auto listener = platform::listen_loopback(port, 1024);
  if (!listener) return fail(wrapf(listener.error(), "listen on 127.0.0.1:{}: {}", port, listener.error()));
  auto poller = platform::Poller::make();
  if (!poller) return fail(poller.error());
  port_ = platform::local_port(*listener);
  loop_ = std::make_unique<Loop>(options_, service_, ctx_, std::move(*listener), std::move(*poller));
  if (auto r = loop_->arm(); !r) {
    loop_.reset();
    port_ = 0;
    return r;
  }
  return {};
}

Result<void> EventServer::start(int port) {
  if (thread_.joinable()) return failf("server already started");
  // After an earlier `bind` the port given here is ignored and the bound one is used.
  if (!loop_) {
    if (auto r = bind(port); !r) return r;
  }
  thread_ = std::thread([this] { loop_->run(); });
  return {};
}

std::string EventServer::address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string EventServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

EventServer::Stats EventServer::stats() const { return loop_ ? loop_->stats() : Stats{}; }

// The order matters. New work is turned away first and handlers get the grace period; then the
// context is cancelled so that those still running give up, and the workers are joined. The loop
// keeps running until then, as it owns the sockets they write to, and only afterwards closes what
// is left. A second caller waits on the mutex until the first has finished. It must not be called
// from a handler, whose own thread would be among those joined.
void EventServer::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Bound at most, but not running: no thread to wait for, so the loop object is just dropped,
  // which closes the listener.
  if (!thread_.joinable()) {
    ctx_.cancel();
    loop_.reset();
    return;
  }
  loop_->request_stop();
  loop_->wait_idle(grace);
  ctx_.cancel();
  loop_->join_workers();
  loop_->finish();
  thread_.join();
}

}  // namespace corvane::net
