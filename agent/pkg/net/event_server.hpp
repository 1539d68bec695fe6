#pragma once
// The loopback HTTP/1.1 server of the program's own keyed services (the event webhook, the
// camera relay). Any process on the PC can connect to a loopback port, so the server is built
// so that none can starve it: one thread waits on every connection at once and holds idle
// ones for the cost of a little memory each; a request line is read within a deadline and the
// whole header block within another (bytes trickled in do not extend them); a request line
// without the service's key is answered 404 and the connection closed at once; past a cap the
// oldest connections that have not shown the key are closed; and only requests that showed
// the key reach the worker threads, so their work never waits behind anyone else's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::platform {
class Socket;
}

namespace corvane::net {

namespace detail {
struct ServerShared;
}

// One request as the server read it.
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: the path and any query
  std::string path;    // the target up to "?", not decoded
  int minor = 1;       // HTTP/1.<minor>
  Headers headers;
  std::string body;       // at most Options::max_body bytes of it
  bool body_cut = false;  // the body went on beyond max_body; the rest was not read

  // The first header of that name, compared without regard to case; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // The target after "?", or empty text.
  [[nodiscard]] std::string query() const;
};

// A whole answer.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after it
};

// Plain text followed by a line feed.
[[nodiscard]] Answer plain_answer(int status, std::string_view text);

// One request that showed the key, and its answer, on a worker thread.
class Exchange {
 public:
  [[nodiscard]] const ServerRequest& request() const { return req_; }
  // Ends when the client goes away or the server stops waiting for work in progress.
  [[nodiscard]] const Context& context() const { return ctx_; }

  // A whole answer; false when it could not be written.
  bool reply(Answer answer);
  // An answer of unknown length: the head now, then pieces as they come (chunked), then `end`.
  bool begin(int status, const Headers& headers);
  bool write(std::string_view piece);
  bool end();
  // Leaves the answer unfinished and closes the connection, so the client sees it cut off.
  void abort();

  // Whether the connection may carry another request once this one is done.
  [[nodiscard]] bool reusable() const { return state_ == State::done && !close_; }
  [[nodiscard]] bool answered() const { return state_ != State::fresh; }

  // Made by the server only.
  Exchange(const detail::ServerShared& server, const platform::Socket& sock, ServerRequest req, Context ctx, bool close)
      : server_(server), sock_(sock), req_(std::move(req)), ctx_(std::move(ctx)), close_(close) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  std::string head(int status, const Headers& headers, std::string_view framing) const;
  bool send(std::string_view data);

  const detail::ServerShared& server_;
  const platform::Socket& sock_;
  ServerRequest req_;
  Context ctx_;
  bool close_;
  enum class State { fresh, streaming, done, failed } state_ = State::fresh;
  bool chunked_ = false;
};

class EventServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Requests handled at once; threads are started as requests need them, up to this many.
    size_t workers = 8;
    // Connections held that have not shown the key; past it the oldest of them are closed.
    size_t max_unkeyed = 256;
    // Connections held that have shown the key; past it the oldest idle one is closed, and
    // with none idle the newcomer is answered 503.
    size_t max_keyed = 64;
    // From a connection's start (or the first byte of a request on a kept-alive connection).
    std::chrono::milliseconds request_line_timeout{3000};
    std::chrono::milliseconds header_timeout{5000};
    // From the end of the headers.
    std::chrono::milliseconds body_timeout{30000};
    // How long a connection that showed the key may wait between requests.
    std::chrono::milliseconds idle_timeout{60000};
    // How long a client may take nothing of an answer before it is dropped.
    std::chrono::milliseconds write_timeout{10000};
    size_t max_request_line = 8192;
    size_t max_header_bytes = 16384;
    size_t max_headers = 100;
    size_t max_body = 1 << 20;
    // Sent with every answer, the server's own included.
    Headers headers;
    // Called when the server stops serving without `stop` having been asked.
    std::function<void(const Error&)> on_failure;
  };

  // What the server serves. All three run for every request: `keyed` and `screen` on the
  // server's one loop thread (they must be quick and never block), `handle` on a worker.
  struct Service {
    // True when the request line's path carries the key. False: 404, and the connection closes.
    std::function<bool(std::string_view path)> keyed;
    // Looks at the request line and headers before any body is read; an answer given here is
    // sent at once and the connection closed. May be empty.
    std::function<std::optional<Answer>(const ServerRequest&)> screen;
    // Answers the request (body read) through the exchange. Without an answer: 500.
    std::function<void(Exchange&)> handle;
  };

  // What the server has done so far, for tests, benchmarks and status.
  struct Stats {
    size_t open = 0;       // connections held now
    size_t unkeyed = 0;    // of those, not (yet) keyed
    size_t accepted = 0;   // connections taken since start
    size_t shed = 0;       // closed for room, oldest not-keyed first
    size_t timed_out = 0;  // closed at a deadline
    size_t refused = 0;    // request lines without the key
    size_t threads = 0;    // the loop and the workers started so far
  };

  EventServer();
  explicit EventServer(Options options);
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Before `start`.
  void set_service(Service service);

  // Listens on 127.0.0.1:`port` (0: a free one) without serving yet, so the service can learn
  // the address before the first request.
  [[nodiscard]] Result<void> bind(int port = 0);
  // Binds (unless `bind` did) and serves on a thread of its own.
  [[nodiscard]] Result<void> start(int port = 0);
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const;  // 127.0.0.1:port
  [[nodiscard]] std::string url() const;      // http://127.0.0.1:port

  // Ends when `stop` runs out of patience; every exchange's context ends with it.
  [[nodiscard]] Context context() const { return ctx_; }
  [[nodiscard]] Stats stats() const;

  // Stops accepting and closes idle connections, lets requests in progress finish for up to
  // `grace`, then ends `context` so the rest give up, and waits for them. Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  class Loop;

  Options options_;
  Service service_;
  Context ctx_;
  int port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace corvane::net
