// Winsock with WSAPoll: one call looks at every socket, which is plenty for the few hundred a
// loopback server holds at most.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent/pkg/platform/socket.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {

namespace {

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

// Winsock must be started before the first socket is made, so listen_loopback and Poller::make
// both call this first; later calls do nothing.
void startup() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

Error wsa_error(std::string_view what) { return win::call_error(what, static_cast<DWORD>(WSAGetLastError())); }

void nonblocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

// Closes the socket held so far before taking the other's. Without the self check, a move onto
// itself would close the handle it is to keep.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

void Socket::close() {
  if (h_ != kNone) closesocket(static_cast<SOCKET>(h_));
  // With h_ back at kNone a second close does nothing, and can't hit a handle the system has since
  // given to another socket.
  h_ = kNone;
}

// Port 0 lets the system choose a free port, which local_port then reads back.
Result<Socket> listen_loopback(int port, int backlog) {
  startup();
  SOCKET raw = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (raw == INVALID_SOCKET) return fail(wsa_error("socket"));
  // From here on `s` owns the socket, so the failing returns below close it.
  Socket s(static_cast<Socket::Handle>(raw));
  BOOL one = TRUE;
  // No other program may bind the same port beside us.
  (void)setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(wsa_error("bind"));
  if (::listen(raw, backlog) != 0) return fail(wsa_error("listen"));
  nonblocking(raw);
  return s;
}

int local_port(const Socket& s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Takes one waiting connection. The listener is non-blocking, so an empty queue gives an empty
// optional and no error. A client that reset its connection before it was taken is passed over and
// the next one tried.
Result<std::optional<Socket>> accept(const Socket& listener) {
  for (;;) {
    SOCKET c = ::accept(sock_of(listener), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      nonblocking(c);
      return std::optional<Socket>(Socket(static_cast<Socket::Handle>(c)));
    }
    int err = WSAGetLastError();
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return std::optional<Socket>();
    return fail(wsa_error("accept"));
  }
}

void set_nodelay(const Socket& s) {
  BOOL one = TRUE;
  (void)setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// The length is capped because Winsock counts in int. The peer's orderly end, a reset and an abort
// all come back as closed.
IoResult recv(const Socket& s, std::span<char> buf) {
  int len = static_cast<int>(std::min<size_t>(buf.size(), std::numeric_limits<int>::max()));
  int n = ::recv(sock_of(s), buf.data(), len, 0);
  if (n > 0) return {Io::done, static_cast<size_t>(n)};
  if (n == 0) return {Io::closed};
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {Io::again};
  if (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN) return {Io::closed};
  return {Io::failed};
}

// May take only part of `data`: the count in the result says how much, and the rest is the
// caller's to send again.
IoResult send(const Socket& s, std::string_view data) {
  int len = static_cast<int>(std::min<size_t>(data.size(), std::numeric_limits<int>::max()));
  int n = ::send(sock_of(s), data.data(), len, 0);
  if (n >= 0) return {Io::done, static_cast<size_t>(n)};
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {Io::again};
  if (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN) return {Io::closed};
  return {Io::failed};
}

void shutdown_write(const Socket& s) { (void)::shutdown(sock_of(s), SD_SEND); }

bool wait_writable(const Socket& s, std::chrono::milliseconds limit) {
  WSAPOLLFD p{sock_of(s), POLLWRNORM, 0};
  int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max()));
  int n = WSAPoll(&p, 1, ms);
  // An error or hang-up counts as not writable, even when POLLWRNORM is set beside it.
  return n == 1 && (p.revents & POLLWRNORM) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// Windows sets no per-process count of sockets.
size_t open_file_limit() { return std::numeric_limits<size_t>::max(); }

namespace {

// fds_ and tags_ run side by side, slot for slot, and index_ gives the slot of each added socket.
// Slot 0 is the receiving wake-up socket; index_ doesn't hold it, so added sockets start at slot
// 1. mu_ guards all three, and wait polls a copy so that the lock isn't held while it sleeps.
class WSAPoller final : public Poller {
 public:
  WSAPoller(SOCKET wake_rx, SOCKET wake_tx) : wake_rx_(wake_rx), wake_tx_(wake_tx) {
    fds_.push_back(WSAPOLLFD{wake_rx_, POLLRDNORM, 0});
    tags_.push_back(Entry{});
  }
  // Only the two wake-up sockets belong to the poller; added ones stay with their owners.
  ~WSAPoller() override {
    closesocket(wake_rx_);
    closesocket(wake_tx_);
  }

  Result<void> add(const Socket& s, uint64_t tag, unsigned interest) override {
    std::lock_guard lock(mu_);
    if (index_.contains(sock_of(s))) return failf("poll: socket added twice");
    index_[sock_of(s)] = fds_.size();
    fds_.push_back(WSAPOLLFD{sock_of(s), bits(interest), 0});
    tags_.push_back(Entry{tag, (interest & kHangupOnce) != 0, true});
    return {};
  }

  // Also arms the socket again, the way back for one that wait has switched off after its hang-up.
  Result<void> modify(const Socket& s, uint64_t tag, unsigned interest) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(sock_of(s));
    if (it == index_.end()) return failf("poll: socket not added");
    fds_[it->second].events = bits(interest);
    tags_[it->second] = Entry{tag, (interest & kHangupOnce) != 0, true};
    return {};
  }

  void remove(const Socket& s) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(sock_of(s));
    if (it == index_.end()) return;
    size_t at = it->second;
    index_.erase(it);
    size_t last = fds_.size() - 1;
    // The last slot fills the gap, so no others shift. With slots 0 to 3 and slot 1 leaving, slot
    // 3 is copied to 1, its index_ entry becomes 1, and the old slot 3 is dropped.
    if (at != last) {
      fds_[at] = fds_[last];
      tags_[at] = tags_[last];
      index_[fds_[at].fd] = at;
    }
    fds_.pop_back();
    tags_.pop_back();
  }

  Result<size_t> wait(std::span<Event> out, std::chrono::milliseconds limit) override {
    // The set is only changed by the waiting thread, so a copy taken here stays true.
    std::vector<WSAPOLLFD> fds;
    std::vector<Entry> tags;
    {
      std::lock_guard lock(mu_);
      fds = fds_;
      tags = tags_;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      // A socket that asked for nothing more is left out: WSAPoll would still report its errors.
      if (!tags[i].armed) fds[i].fd = INVALID_SOCKET;
      fds[i].revents = 0;
    }
    // A negative limit doesn't wait, and a long one is cut to a minute: 90000 becomes 60000, so
    // wait can return 0 before the caller's limit is up.
    int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 60000));
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (n < 0) return fail(wsa_error("WSAPoll"));
    size_t k = 0;
    // When `out` is full the rest is left. WSAPoll reports states, not changes, so a later call
    // can still find them.
    for (size_t i = 0; i < fds.size() && k < out.size(); i++) {
      short r = fds[i].revents;
      if (r == 0 || fds[i].fd == INVALID_SOCKET) continue;
      if (i == 0) {
        char drain[64];
        // Takes out the queued wake-ups together, as one left behind would end the next wait at
        // once. The loop ends because wake_rx_ is non-blocking. No event is made, so a wake alone
        // gives 0.
        while (::recv(wake_rx_, drain, sizeof drain, 0) > 0) {
        }
        continue;
      }
      bool hangup = (r & (POLLHUP | POLLERR)) != 0;
      // Such a socket gives an event just for a hang-up or error, and is then disarmed so that the
      // lasting state isn't reported again and again. The slot is looked up through index_ because
      // `i` counts in the copy.
      if (tags[i].once) {
        if (!hangup) continue;
        std::lock_guard lock(mu_);
        if (auto it = index_.find(fds[i].fd); it != index_.end()) tags_[it->second].armed = false;
      }
      // A hang-up counts as readable too, so that a reader calls recv and learns of the end there.
      out[k++] = Event{.tag = tags[i].tag,
                       .readable = (r & (POLLRDNORM | POLLHUP | POLLERR)) != 0,
                       .writable = (r & POLLWRNORM) != 0,
                       .hangup = hangup};
    }
    return k;
  }

  // Ends a wait in progress or, as the datagram stays queued, the next one. It needs no lock,
  // since wake_tx_ doesn't change after construction.
  void wake() override {
    char one = 1;
    (void)::send(wake_tx_, &one, 1, 0);
  }

 private:
  struct Entry {
    uint64_t tag = 0;
    bool once = false;
    bool armed = true;
  };
  static short bits(unsigned interest) {
    short b = 0;
    if (interest & kRead) b |= POLLRDNORM;
    if (interest & kWrite) b |= POLLWRNORM;
    return b;
  }

  SOCKET wake_rx_;
  SOCKET wake_tx_;
  std::mutex mu_;
  std::vector<WSAPOLLFD> fds_;
  std::vector<Entry> tags_;
  std::unordered_map<SOCKET, size_t> index_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::make() {
  startup();
  // The wake-up: a datagram a socket sends to itself on the loopback address.
  SOCKET rx = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (rx == INVALID_SOCKET) return fail(wsa_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The port is left at 0, so getsockname has to fetch the one chosen before tx can connect to it.
  if (::bind(rx, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before closesocket, which may overwrite the last error.
    auto err = wsa_error("bind");
    closesocket(rx);
    return fail(err);
  }
  SOCKET tx = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (tx == INVALID_SOCKET || ::connect(tx, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = wsa_error("connect");
    if (tx != INVALID_SOCKET) closesocket(tx);
    closesocket(rx);
    return fail(err);
  }
  nonblocking(rx);
  nonblocking(tx);
  return std::unique_ptr<Poller>(new WSAPoller(rx, tx));
}

}  // namespace corvane::platform
