#pragma once
// The loopback camera relay: the page's image elements fetch engine pictures and head office's
// live views through it, so neither the engine's credentials nor head office's session reach
// the page. Every URL carries a per-run key.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/net/event_server.hpp"

namespace corvane::desktop {

// Receives a live stream's body as it arrives; false stops the reading.
using LiveSink = std::function<bool(std::string_view chunk)>;
// Head office's camera live request: streams the camera's event stream into the sink until it
// ends, the sink stops or the context ends.
using LiveFn = std::function<Result<void>(const Context& ctx, std::string_view camera_id, const LiveSink& sink)>;

// 1 to 64 of A-Z a-z 0-9 _ . - and neither "." nor "..".
[[nodiscard]] bool safeCameraID(std::string_view id);

inline constexpr std::string_view kMJPEGBoundary = "corvaneframe";
// One multipart piece of the MJPEG stream written for a head-office live view.
[[nodiscard]] std::string mjpegPart(std::string_view jpeg);

// Turns head office's event stream into JPEG frames as the bytes arrive.
class EventStreamReader {
 public:
  static constexpr size_t kMaxLine = 8u << 20;
  // Called with each frame's Base64 text; false stops the reading.
  explicit EventStreamReader(std::function<bool(std::string_view data)> on_frame) : on_frame_(std::move(on_frame)) {}
  // False once the frame callback stopped or a line grew past kMaxLine.
  [[nodiscard]] bool feed(std::string_view chunk);
  [[nodiscard]] bool overlong() const { return overlong_; }

 private:
  bool line(std::string_view l);
  std::function<bool(std::string_view)> on_frame_;
  std::string buf_;
  std::string event_;
  std::string data_;
  bool overlong_ = false;
};

class StreamProxy {
 public:
  struct Limits {
    size_t max_streams = 32;                     // relays at once; beyond: 503
    std::chrono::milliseconds write_idle{10000};  // a viewer that takes nothing for this long is dropped
    std::chrono::milliseconds upstream_idle{20000};  // an upstream that sends nothing for this long is dropped
    std::chrono::milliseconds reopen_wait{1500};  // before a finished head-office stream is opened again
    size_t max_keyless = 256;  // connections held that have not shown the key; past it the oldest go
  };

  explicit StreamProxy(Logger* log = nullptr);
  StreamProxy(Limits limits, Logger* log = nullptr);
  ~StreamProxy();
  StreamProxy(const StreamProxy&) = delete;
  StreamProxy& operator=(const StreamProxy&) = delete;

  // Binds (once) and sets the engine to relay. The credentials are sent only to an engine on
  // this computer.
  [[nodiscard]] Result<void> start(const std::string& base, std::shared_ptr<config::Creds> creds);
  // Binds (once) and sets head office's live request.
  [[nodiscard]] Result<void> watchRemote(LiveFn live);
  // Creates the key, the listener and the server once.
  [[nodiscard]] Result<void> bind();
  // The proxy URL for a camera's "frame.jpg", "stream.mjpeg" or "live.mjpeg"; empty when not
  // bound or the identifier is not safe.
  [[nodiscard]] std::string urlFor(std::string_view id, std::string_view file) const;
  // Ends every stream and closes the listener; afterwards every URL is refused.
  void stop();

  // "127.0.0.1:port" once bound, else empty text.
  [[nodiscard]] std::string address() const;
  // Relays running now (for status and tests).
  [[nodiscard]] size_t streams() const { return streams_.load(); }

 private:
  // Whether a request path carries the key: "/s/<key>/...".
  bool keyed(std::string_view path) const;
  void handle(net::Exchange& ex);
  void relayEngine(net::Exchange& ex, const std::string& id, const std::string& file);
  void relayRemote(net::Exchange& ex, const std::string& id, LiveFn live);

  const Limits limits_;
  Logger* const log_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<net::EventServer> srv_;
  std::shared_ptr<net::HttpClient> client_;
  std::string token_;
  std::string address_;
  std::string target_;
  bool loopback_ = false;
  std::shared_ptr<config::Creds> creds_;
  LiveFn live_;
  Context streams_ctx_ = Context::background().with_cancel();
  std::atomic<size_t> streams_{0};
};

}  // namespace corvane::desktop
