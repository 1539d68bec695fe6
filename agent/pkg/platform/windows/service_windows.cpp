// The agent under the service control manager: the dispatcher, the control handler and the
// states the manager shows (start pending, running, stop pending, stopped). Outside it, and in
// a console, every notification does nothing.

#include <fcntl.h>
#include <io.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/pkg/platform/pipeline_lock.hpp"
#include "agent/pkg/platform/service.hpp"
#include "agent/pkg/platform/windows/stop_windows.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

// How long the manager is told to wait between two signs of progress while starting or stopping;
// the engine's own stop takes up to its grace period.
constexpr DWORD kStartHint = 30000, kStopHint = 30000;
// A log that grew past this is kept once as ".1" when the service starts.
constexpr std::uintmax_t kLogKeep = 8u << 20;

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

// The program's standard output and error, appended to the log file. The file is opened
// without following a link in its place: other accounts may write the state folder.
void log_to_file(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file(win::wide(path));
  std::filesystem::create_directories(file.parent_path(), ec);
  auto status = std::filesystem::symlink_status(file, ec);
  if (!ec && std::filesystem::is_regular_file(status) && std::filesystem::file_size(file, ec) > kLogKeep) {
    MoveFileExW(file.c_str(), (file.native() + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return;
  }
  // A service starts without standard streams, and the C library marks its stdout and stderr
  // as having no descriptor (which freopen refuses): give them the file's.
  for (auto [stream, target] : {std::pair{stdout, 1}, std::pair{stderr, 2}}) {
    if (_dup2(fd, target) != 0) continue;
    if (_fileno(stream) != target) stream->_file = target;
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  _close(fd);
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
  log_to_file(job.log_path);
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
