// SIGINT, SIGTERM and SIGHUP end the context. The handler only writes a byte to a pipe, so it
// is safe whichever thread the signal lands on; a watcher thread does the cancelling.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "agent/pkg/platform/signals.hpp"

namespace corvane::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

int pipe_fds[2] = {-1, -1};
std::once_flag pipe_once;
struct sigaction previous[3];

extern "C" void on_signal(int) {
  int saved = errno;
  char b = 1;
  (void)!write(pipe_fds[1], &b, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(Context ctx) : ctx_(std::move(ctx)) {
  std::call_once(pipe_once, [] {
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  });
  // Drop requests left over from an earlier listener.
  char drain[64];
  while (pipe_fds[0] >= 0 && read(pipe_fds[0], drain, sizeof drain) > 0) {
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); i++) sigaction(kSignals[i], &sa, &previous[i]);

  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watcher_ = std::jthread([this](std::stop_token st) {
    // Without its own wake-up the watcher would have to look for the stop now and then.
    const int timeout = wake_ >= 0 ? -1 : 100;
    while (!st.stop_requested()) {
      pollfd p[2] = {{pipe_fds[0], POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, timeout) > 0 && (p[0].revents & POLLIN) != 0) {
        char b;
        if (read(pipe_fds[0], &b, 1) == 1) {
          ctx_.cancel();
          return;
        }
      }
    }
  });
}

StopSignals::~StopSignals() {
  watcher_.request_stop();
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (wake_ >= 0) close(wake_);
  for (size_t i = 0; i < kSignals.size(); i++) sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace corvane::platform
