/*
 * Implements non-blocking loopback TCP on Linux system calls, and a poller on epoll whose wait
 * another thread can cut short. The listener and the connections accepted from it never block, so
 * recv and send answer Io::again where they would have to wait, and the caller goes back to the
 * poller or to wait_writable. Accept, recv, send and poll are repeated when a signal interrupts
 * them, while an interrupted epoll_wait counts as a wait without events. An eventfd registered
 * beside the sockets carries the wake-ups.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "agent/pkg/platform/socket.hpp"

namespace corvane::platform {

namespace {

int fd_of(const Socket& s) { return static_cast<int>(s.handle()); }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first or it would leak; clearing o.h_ afterwards leaves
    // a single owner.
    close();
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

// Resetting the handle makes a second call do nothing. Closing the same number twice could hit a
// descriptor opened in between.
void Socket::close() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

Result<Socket> listen_loopback(int port, int backlog) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.handle() < 0) return fail(wrap(system_error(errno), "socket"));
  int one = 1;
  // Lets a restarted program take its port again while old connections wait out TIME_WAIT.
  (void)::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(wrap(system_error(errno), "bind"));
  }
  if (::listen(fd_of(s), backlog) != 0) return fail(wrap(system_error(errno), "listen"));
  return s;
}

// Tells which port the kernel picked when the listener was bound to port 0. A result of 0 means
// the lookup failed.
int local_port(const Socket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// An empty optional means that no connection is waiting, so a caller can accept until it gets one
// and then poll again.
Result<std::optional<Socket>> accept(const Socket& listener) {
  for (;;) {
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;  // that one went away before it was taken; others may wait
      case EAGAIN:
        return std::optional<Socket>();
      default:
        return fail(wrap(system_error(errno), "accept"));
    }
  }
}

void set_nodelay(const Socket& s) {
  int one = 1;
  (void)::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

IoResult recv(const Socket& s, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_of(s), buf.data(), buf.size(), 0);
    if (n > 0) return {Io::done, static_cast<size_t>(n)};
    // Zero bytes is the peer's orderly end of stream. An empty buffer would give zero too, so buf
    // needs room for at least one byte.
    if (n == 0) return {Io::closed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {Io::again};
    if (errno == ECONNRESET) return {Io::closed};
    return {Io::failed};
  }
}

IoResult send(const Socket& s, std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL: a peer gone away is an error here, not a signal that ends the process.
    ssize_t n = ::send(fd_of(s), data.data(), data.size(), MSG_NOSIGNAL);
    // The count can be smaller than data.size() when the socket buffer fills up; the caller has to
    // send the rest.
    if (n >= 0) return {Io::done, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {Io::again};
    if (errno == EPIPE || errno == ECONNRESET) return {Io::closed};
    return {Io::failed};
  }
}

void shutdown_write(const Socket& s) { (void)::shutdown(fd_of(s), SHUT_WR); }

bool wait_writable(const Socket& s, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd_of(s), .events = POLLOUT, .revents = 0};
  int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<int>::max()));
  for (;;) {
    // poll takes a negative timeout as no limit at all, so a limit already passed becomes 0, a
    // single look.
    int n = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (n < 0 && errno == EINTR) continue;
    // POLLOUT can come together with an error or a hang-up; such a socket counts as not writable,
    // as does a timeout.
    return n == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
}

size_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(r.rlim_cur);
}

namespace {

// Marks the eventfd's own events. No socket may be added with this tag, since wait would swallow
// its events.
constexpr uint64_t kWakeTag = std::numeric_limits<uint64_t>::max();

uint32_t epoll_bits(unsigned interest) {
  uint32_t bits = 0;
  if (interest & Poller::kRead) bits |= EPOLLIN | EPOLLRDHUP;
  if (interest & Poller::kWrite) bits |= EPOLLOUT;
  // One-shot: after one event the socket stays registered but silent until modify arms it again.
  if (interest & Poller::kHangupOnce) bits |= EPOLLRDHUP | EPOLLONESHOT;
  return bits;
}

class EpollPoller final : public Poller {
 public:
  EpollPoller(int ep, int wake) : ep_(ep), wake_(wake) {}
  ~EpollPoller() override {
    ::close(wake_);
    ::close(ep_);
  }

  Result<void> add(const Socket& s, uint64_t tag, unsigned interest) override { return ctl(EPOLL_CTL_ADD, s, tag, interest); }
  Result<void> modify(const Socket& s, uint64_t tag, unsigned interest) override {
    return ctl(EPOLL_CTL_MOD, s, tag, interest);
  }
  void remove(const Socket& s) override { (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_of(s), nullptr); }

  Result<size_t> wait(std::span<Event> out, std::chrono::milliseconds limit) override {
    // The buffer is kept between calls and only grows. It is shared by all calls of wait, so one
    // thread at a time may wait.
    if (raw_.size() < out.size()) raw_.resize(out.size());
    // A caller asking for 300000 ms gets 60000 at most, so a return without events doesn't prove
    // that the whole limit has passed.
    int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 60000));
    int n = ::epoll_wait(ep_, raw_.data(), static_cast<int>(out.size()), ms);
    if (n < 0) {
      if (errno == EINTR) return size_t{0};
      return fail(wrap(system_error(errno), "epoll_wait"));
    }
    size_t k = 0;
    for (int i = 0; i < n; i++) {
      const epoll_event& e = raw_[static_cast<size_t>(i)];
      if (e.data.u64 == kWakeTag) {
        uint64_t count;
        // Reading sets the eventfd's counter to zero and the next read fails, which ends the loop.
        // Left unread, it would end every later wait at once.
        while (::read(wake_, &count, sizeof count) > 0) {
        }
        continue;
      }
      // Errors and hang-ups also count as readable, so that a reader calls recv and learns of
      // them. Wake-ups take no slot, so k never passes i.
      out[k++] = Event{.tag = e.data.u64,
                       .readable = (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                       .writable = (e.events & EPOLLOUT) != 0,
                       .hangup = (e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
    }
    return k;
  }

  // Wake-ups add up in the counter until wait reads it, so one sent before wait begins isn't lost
  // and several become one.
  void wake() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Result<void> ctl(int op, const Socket& s, uint64_t tag, unsigned interest) {
    epoll_event e{};
    e.events = epoll_bits(interest);
    e.data.u64 = tag;
    if (::epoll_ctl(ep_, op, fd_of(s), &e) != 0) return fail(wrap(system_error(errno), "epoll_ctl"));
    return {};
  }

  int ep_;
  int wake_;
  std::vector<epoll_event> raw_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::make() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail(wrap(system_error(errno), "epoll_create1"));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Kept because close may overwrite errno before the error is built.
    int err = errno;
    ::close(ep);
    return fail(wrap(system_error(err), "eventfd"));
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeTag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &e) != 0) {
    int err = errno;
    ::close(wake);
    ::close(ep);
    return fail(wrap(system_error(err), "epoll_ctl"));
  }
  // From here the poller owns both descriptors and closes them in its destructor.
  return std::unique_ptr<Poller>(new EpollPoller(ep, wake));
}

}  // namespace corvane::platform
