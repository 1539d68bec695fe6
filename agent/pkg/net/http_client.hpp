#pragma once
// Outgoing HTTP: one request at a time per call, over libcurl.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string user;
  std::string password;
};

// A request body of unknown length, sent chunked. `read` fills `buf` and returns how many bytes
// it wrote, 0 at the end, or an error that abandons the request. It runs on the caller's thread
// and may block, but must give up when `ctx` ends (its deadline includes the request's limit).
using BodySource = std::function<Result<size_t>(std::span<char> buf, const Context& ctx)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<BasicAuth> basic;
  std::string bearer;  // sent as "Authorization: Bearer <token>" when non-empty
  std::string body;
  BodySource source;  // when set, streamed instead of `body`
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 means the client's
};

struct Response {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was longer than the caller's limit; the rest was not read

  // The first header of that name, compared without regard to case; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// Called with the answer's head and each piece of its body; return false to stop reading.
using BodySink = std::function<bool(const Response& head, std::string_view chunk)>;

struct ClientOptions {
  std::chrono::milliseconds timeout{0};          // default limit of a whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // limit of connecting; 0: libcurl's own
  std::string ca_file;  // PEM file of the CAs to trust for https; empty: the system's roots
};

// Copies share their connections. Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // Sends `req` and reads at most `body_limit` bytes of the answer; anything beyond is left
  // unread and `truncated` is set. An error means no answer was had.
  [[nodiscard]] Result<Response> send(const Context& ctx, const Request& req, size_t body_limit = 1 << 20) const;

  // Sends `req` and hands the answer's body to `sink` as it arrives; the returned Response has
  // the head and an empty body.
  [[nodiscard]] Result<Response> stream(const Context& ctx, const Request& req, const BodySink& sink) const;

 private:
  struct Handles;
  struct Pool;
  Result<Response> perform(const Context& ctx, const Request& req, size_t limit, const BodySink* sink) const;
  ClientOptions options_;
  // Transfer handles kept between requests, with their open connections, so that a request to
  // the same server after another one needs no new connection (and no new TLS handshake).
  std::shared_ptr<Pool> pool_;
};

// "404 Not Found" for 404; "<code> status code <code>" for codes without a standard phrase.
std::string status_line(int code);
// The standard reason phrase, or empty text.
std::string_view status_text(int code);
// The port of an http URL on this PC's loopback address, or nothing: where credentials may only
// go once the port's listener is known to be trusted.
std::optional<int> loopback_port(std::string_view url);

}  // namespace corvane::net
