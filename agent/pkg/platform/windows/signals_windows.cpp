// Ctrl+C, Ctrl+Break, closing the console, log-off and shutdown end the context. The handler
// runs on a thread of the system's. After a close, log-off or shutdown the system ends the
// process as soon as the handler returns, so the handler waits (within the system's grace)
// until the run has wound down and stopped listening.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/pkg/platform/signals.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

std::mutex mu;
std::condition_variable gone;
Context* current = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock lock(mu);
      if (current == nullptr) return FALSE;
      current->cancel();
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        gone.wait_for(lock, std::chrono::milliseconds(4500), [] { return current == nullptr; });
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

StopSignals::StopSignals(Context ctx) : ctx_(std::move(ctx)) {
  {
    std::lock_guard lock(mu);
    current = &ctx_;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu);
    if (current == &ctx_) current = nullptr;
  }
  gone.notify_all();
  SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace corvane::platform
