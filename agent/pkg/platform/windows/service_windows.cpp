// The agent under the service control manager: the dispatcher, the control handler and the
// states the manager shows (start pending, running, stop pending, stopped). Outside it, and in
// a console, every notification does nothing.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/pipeline_lock.hpp"
#include "agent/pkg/platform/service.hpp"
#include "agent/pkg/platform/windows/stop_windows.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

// How long the manager is told to wait between two signs of progress while starting or stopping;
// the engine's own stop takes up to its grace period.
constexpr DWORD kStartHint = 30000, kStopHint = 30000;

std::mutex mu;
std::condition_variable changed;
SERVICE_STATUS_HANDLE handle = nullptr;
SERVICE_STATUS status{};
bool serving = false;
bool body_done = false;

struct Job {
  std::wstring name;
  std::string log_path;
  const std::function<int()>* body = nullptr;
  int code = 1;
};
Job job;

// With `mu` held.
void report_locked(DWORD state, DWORD exit = NO_ERROR, DWORD specific = 0) {
  if (handle == nullptr) return;
  if (state != status.dwCurrentState) status.dwCheckPoint = 0;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
  status.dwWin32ExitCode = exit;
  status.dwServiceSpecificExitCode = specific;
  status.dwWaitHint = state == SERVICE_START_PENDING ? kStartHint : state == SERVICE_STOP_PENDING ? kStopHint : 0;
  SetServiceStatus(handle, &status);
}

void report(DWORD state) {
  std::lock_guard lock(mu);
  if (!serving || status.dwCurrentState == state) return;
  // Once stopping, only the end counts.
  if (status.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return;
  report_locked(state);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      report(SERVICE_STOP_PENDING);
      win::stop_run();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  handle = RegisterServiceCtrlHandlerExW(job.name.c_str(), on_control, nullptr);
  if (handle == nullptr) return;
  win::serving_as_service();
  {
    std::lock_guard lock(mu);
    serving = true;
    report_locked(SERVICE_START_PENDING);
  }
  // The manager takes a pending state that shows no progress for longer than its hint as hung.
  std::thread ticker([] {
    std::unique_lock lock(mu);
    while (!changed.wait_for(lock, std::chrono::seconds(2), [] { return body_done; })) {
      if (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING) {
        status.dwCheckPoint++;
        SetServiceStatus(handle, &status);
      }
    }
  });
  output_to_file_when_detached(job.log_path);
  int code = (*job.body)();
  {
    std::lock_guard lock(mu);
    body_done = true;
  }
  changed.notify_all();
  ticker.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::lock_guard lock(mu);
  job.code = code;
  report_locked(SERVICE_STOPPED, code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(code));
}

}  // namespace

void notify_ready(std::string_view) { report(SERVICE_RUNNING); }
std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }
void notify_alive() {}
void notify_stopping() { report(SERVICE_STOP_PENDING); }

Result<int> serve_as_service(std::string_view name, const std::string& log_path, const std::function<int()>& body) {
  job.name = win::wide(name);
  job.log_path = log_path;
  job.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{job.name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return failf("only the service manager starts the {} service this way; from a console, leave out --service", name);
    }
    return fail(win::call_error("service dispatcher", e));
  }
  return job.code;
}

bool run_as_service() {
  std::lock_guard lock(mu);
  return serving;
}

}  // namespace corvane::platform
