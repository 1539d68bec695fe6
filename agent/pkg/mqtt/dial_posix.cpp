#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/pkg/mqtt/dial.hpp"

namespace corvane::mqtt {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// One address: 0 on success, else an errno value (ETIMEDOUT when the time ran out).
int tryConnect(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        break;
      }
    }
  }
  close(fd);
  return err;
}

}  // namespace

Result<void> dialTCP(const std::string& hostport, std::chrono::milliseconds timeout) {
  std::string host, port;
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return failf("dial tcp {}: missing port in address", hostport);
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return failf("dial tcp: lookup {}: {}", host, lowerFirst(gai_strerror(rc)));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = ENOTCONN;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    err = tryConnect(ai, deadline);
    if (err == 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  if (err == 0) return {};
  if (err == ETIMEDOUT) return failf("dial tcp {}: i/o timeout", hostport);
  return failf("dial tcp {}: connect: {}", hostport, lowerFirst(std::strerror(err)));
}

void ackPromptly(int sock) {
  if (sock < 0) return;
  // Quick-ack mode does not last: set again after each read, it also sends an acknowledgement
  // the kernel was holding back.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace corvane::mqtt
