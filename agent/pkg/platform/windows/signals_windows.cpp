// Ctrl+C, Ctrl+Break, closing the console, log-off and shutdown end the context. The handler
// runs on a thread of the system's. After a close, log-off or shutdown the system ends the
// process as soon as the handler returns, so the handler waits (within the system's grace)
// until the run has wound down and stopped listening. Under the service manager its stop and
// shutdown controls come here too (stop_run), and log-off is none of the service's business.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/pkg/platform/signals.hpp"
#include "agent/pkg/platform/windows/stop_windows.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

std::mutex mu;
std::condition_variable gone;
Context* current = nullptr;
bool stop_asked = false;  // before any run listened
bool service = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (service && (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)) return TRUE;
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

namespace win {

void stop_run() {
  std::lock_guard lock(mu);
  stop_asked = true;
  if (current != nullptr) current->cancel();
}

void serving_as_service() {
  std::lock_guard lock(mu);
  service = true;
}

}  // namespace win

StopSignals::StopSignals(Context ctx) : ctx_(std::move(ctx)) {
  {
    std::lock_guard lock(mu);
    current = &ctx_;
    if (stop_asked) ctx_.cancel();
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
