#pragma once
// TCP sockets on the loopback address and a readiness poller for them: what an event-driven
// server needs of the system, and nothing more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// A socket, closed when the object goes.
class Socket {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  Socket() = default;
  explicit Socket(Handle h) : h_(h) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool valid() const { return h_ != kNone; }
  [[nodiscard]] Handle handle() const { return h_; }
  void close();

 private:
  Handle h_ = kNone;
};

// A non-blocking listener on 127.0.0.1:`port` (0: a free port the system picks).
[[nodiscard]] Result<Socket> listen_loopback(int port, int backlog);
// The local port of a bound socket, or 0.
[[nodiscard]] int local_port(const Socket& s);

// A waiting connection, made non-blocking, or nothing when none waits. An error means the
// process (or system) has no room for another socket just now.
[[nodiscard]] Result<std::optional<Socket>> accept(const Socket& listener);

// Sends each small write at once rather than waiting to join it with the next.
void set_nodelay(const Socket& s);

enum class Io { done, again, closed, failed };
struct IoResult {
  Io status;
  size_t n = 0;  // bytes moved when `done`
};
// Non-blocking reads and writes; `closed` is the peer's orderly end (reads) or a reset.
[[nodiscard]] IoResult recv(const Socket& s, std::span<char> buf);
[[nodiscard]] IoResult send(const Socket& s, std::string_view data);
// No more writes from this side; the peer reads the end of the stream.
void shutdown_write(const Socket& s);
// Waits until `s` can take more bytes; false when `limit` passed or the socket failed.
[[nodiscard]] bool wait_writable(const Socket& s, std::chrono::milliseconds limit);

// How many sockets and files this process may hold open at once.
[[nodiscard]] size_t open_file_limit();

// Readiness of many sockets, waited for by one thread; `wake` may be called from any thread.
class Poller {
 public:
  enum Interest : unsigned {
    kRead = 1,
    kWrite = 2,
    // Reports only the peer hanging up (where the system can tell), and that once: until the
    // next `modify` the socket reports nothing more.
    kHangupOnce = 4,
  };
  struct Event {
    uint64_t tag;
    bool readable;  // data waits, or the stream ended
    bool writable;
    bool hangup;    // the peer closed its side, or the socket failed
  };

  static Result<std::unique_ptr<Poller>> make();
  virtual ~Poller() = default;

  [[nodiscard]] virtual Result<void> add(const Socket& s, uint64_t tag, unsigned interest) = 0;
  [[nodiscard]] virtual Result<void> modify(const Socket& s, uint64_t tag, unsigned interest) = 0;
  // Before the socket is closed.
  virtual void remove(const Socket& s) = 0;
  // Waits at most `limit` for events (fewer than out.size() are returned) or a wake.
  [[nodiscard]] virtual Result<size_t> wait(std::span<Event> out, std::chrono::milliseconds limit) = 0;
  virtual void wake() = 0;
};

}  // namespace corvane::platform
