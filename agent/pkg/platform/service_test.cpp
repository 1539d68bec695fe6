/*
 * Stands in for the service manager to see what the notify functions really send. Manager binds a
 * datagram socket, the test names it in NOTIFY_SOCKET, and each notify call is matched against the
 * next message received. The socket must be bound before the first call, or there is nobody to
 * send to. The watchdog test needs no socket: it sets two variables from a table and compares the
 * interval that comes back.
 */
#include "agent/pkg/platform/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

// The manager's side: a datagram socket bound where NOTIFY_SOCKET will say.
class Manager {
 public:
  explicit Manager(const std::string& where) : where_(where) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.data(), where.size());
    // A leading '@' is the written form of Linux's abstract namespace, where the name starts with
    // a NUL byte and no file appears.
    if (where[0] == '@') addr.sun_path[0] = '\0';
    // In an abstract address each counted byte belongs to the name, so passing sizeof addr would
    // bind a longer, NUL-padded name that the sender wouldn't reach.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    // After two seconds without a message recv fails and next() returns empty text, so a lost
    // notification fails the comparison instead of hanging the test.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Manager() { ::close(fd_); }
  std::string next() {
    char buf[512];
    // One recv takes exactly one datagram, so messages sent back to back never run together.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string where_;
  int fd_ = -1;
};

TEST(Service, NotificationsReachTheManager) {
  testutil::TempDir tmp;
  // Abstract names live outside the temporary folder, so the process id keeps parallel runs apart.
  for (const std::string& where : {tmp.file("notify"), "@corvane-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(where);
    Manager manager(where);
    testutil::ScopedEnv env("NOTIFY_SOCKET", where);
    notify_ready("broker pump running");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=broker pump running");
    notify_alive();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    notify_stopping();
    EXPECT_EQ(manager.next(), "STOPPING=1");
  }
  // Without a manager, or with a name that is no socket's, nothing happens.
  for (std::optional<std::string> where : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("relative/name"),
                                           std::optional<std::string>(tmp.file("nobody"))}) {
    // These calls return nothing to compare; the test passes when they come back without harm.
    testutil::ScopedEnv env("NOTIFY_SOCKET", where);
    notify_ready("x");
    notify_alive();
  }
}

TEST(Service, WatchdogInterval) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<long long> want;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"30000000", std::nullopt, 30000000},
      {"30000000", self, 30000000},
      {"30000000", "1", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12s", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("unset") + " / " + c.pid.value_or("unset"));
    // Both variables are set or cleared in each round, so values inherited from a real service
    // manager can't leak into a case.
    testutil::ScopedEnv usec("WATCHDOG_USEC", c.usec);
    testutil::ScopedEnv pid("WATCHDOG_PID", c.pid);
    auto got = watchdog_interval();
    // Stops on a mismatch, so *c.want is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::platform
