#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <mutex>
#include <system_error>

#include "agent/pkg/mqtt/dial.hpp"

namespace corvane::mqtt {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

// One address: 0 on success, else a Winsock error (WSAETIMEDOUT when the time ran out).
int tryConnect(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  int err = 0;
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      err = WSAETIMEDOUT;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        WSAPOLLFD p{s, POLLOUT, 0};
        if (WSAPoll(&p, 1, static_cast<int>(left.count())) > 0) {
          int len = sizeof err;
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
        }
      }
    }
  }
  closesocket(s);
  return err;
}

}  // namespace

Result<void> dialTCP(const std::string& hostport, std::chrono::milliseconds timeout) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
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
    return failf("dial tcp: lookup {}: {}", host, lowerFirst(std::system_category().message(rc)));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = WSAENOTCONN;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    err = tryConnect(ai, deadline);
    if (err == 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  if (err == 0) return {};
  if (err == WSAETIMEDOUT) return failf("dial tcp {}: i/o timeout", hostport);
  return failf("dial tcp {}: connect: {}", hostport, lowerFirst(std::system_category().message(err)));
}

void ackPromptly(int sock) {
  if (sock < 0) return;
  // Acknowledge every segment; the setting stays with the socket.
  DWORD every = 1, got = 0;
  WSAIoctl(static_cast<SOCKET>(sock), SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &got, nullptr, nullptr);
}

}  // namespace corvane::mqtt
