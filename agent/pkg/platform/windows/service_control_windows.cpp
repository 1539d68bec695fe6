// The service control manager's view of a service, and its stop and start, waited for.

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/pkg/platform/service_control.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

// Closes its handle at the end of the scope. It can't be copied, since two owners would close the
// same handle twice. The functions below declare the manager first, so the service's handle is
// closed before it.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  [[nodiscard]] SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// `what` is a bare verb set into the sentence: "stop" gives "could not stop the ... service".
Error service_error(std::string_view what, std::string_view name, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    return Error(fmt::format("could not {} the {} service: only an administrator may (run setup as administrator)", what, name));
  }
  return Error(fmt::format("could not {} the {} service: {}", what, name, win::error_text(code)));
}

std::optional<SERVICE_STATUS_PROCESS> status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    return std::nullopt;
  }
  return st;
}

// Waits until the service is in `want`, or the limit passes, or it settles elsewhere.
Result<void> wait_for(SC_HANDLE service, DWORD want, std::string_view what, std::string_view name,
                      std::chrono::milliseconds limit) {
  // The steady clock keeps a change of the PC's time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = status_of(service);
    if (!st) return fail(service_error(what, name, GetLastError()));
    // The state is looked at before the limit, so a limit of 0 still gets one look.
    if (st->dwCurrentState == want) return {};
    bool pending = st->dwCurrentState == SERVICE_START_PENDING || st->dwCurrentState == SERVICE_STOP_PENDING;
    // Only a start gives up early: neither running nor pending means it has failed. A stop keeps
    // polling, since the service may still show as running just after it took the control.
    if (!pending && want == SERVICE_RUNNING) {
      // A service with an exit code of its own puts ERROR_SERVICE_SPECIFIC_ERROR in the first
      // field and the code in the second: 1066 with 3 is shown as exit code 3.
      DWORD code = st->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st->dwServiceSpecificExitCode : st->dwWin32ExitCode;
      return failf("the {} service stopped again (exit code {})", name, code);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return failf("the {} service did not {} within {} s", name, what,
                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

ServiceInfo query_service(std::string_view name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return {};
  ScHandle service(OpenServiceW(manager.get(), win::wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) return {};
  ServiceInfo info{.known = true};
  // Pending and paused states count as active too.
  if (auto st = status_of(service.get())) info.active = st->dwCurrentState != SERVICE_STOPPED;
  DWORD needed = 0;
  // Called with no room just to learn the size. The structure's strings lie behind it in the same
  // buffer, so its own size would not be enough.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed > 0) {
    std::string buf(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(service.get(), config, needed, &needed)) info.automatic = config->dwStartType == SERVICE_AUTO_START;
  }
  return info;
}

Result<void> stop_service(std::string_view name, std::chrono::milliseconds limit) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail(service_error("stop", name, GetLastError()));
  ScHandle service(OpenServiceW(manager.get(), win::wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return fail(service_error("stop", name, GetLastError()));
  SERVICE_STATUS st{};
  // A service that isn't running is no failure here: wait_for then finds it stopped and returns at
  // once.
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_NOT_ACTIVE) return fail(service_error("stop", name, e));
  }
  return wait_for(service.get(), SERVICE_STOPPED, "stop", name, limit);
}

Result<void> start_service(std::string_view name, std::chrono::milliseconds limit) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail(service_error("start", name, GetLastError()));
  ScHandle service(OpenServiceW(manager.get(), win::wide(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service) return fail(service_error("start", name, GetLastError()));
  // StartServiceW returns before the service is up, so wait_for decides whether the start worked.
  // One that already runs passes through to it as well.
  if (!StartServiceW(service.get(), 0, nullptr)) {
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_ALREADY_RUNNING) return fail(service_error("start", name, e));
  }
  return wait_for(service.get(), SERVICE_RUNNING, "start", name, limit);
}

}  // namespace corvane::platform
