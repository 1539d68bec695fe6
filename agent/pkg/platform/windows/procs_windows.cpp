// The process list through the system's snapshot, compared by file name without regard to
// case, as Windows names files.

#include "agent/pkg/platform/windows/win.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "agent/pkg/platform/procs.hpp"

namespace corvane::platform {
namespace {

struct Entry {
  DWORD pid;
  std::wstring exe;
  DWORD parent;
};

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

std::vector<Entry> snapshot() {
  std::vector<Entry> out;
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    out.push_back({pe.th32ProcessID, lower(pe.szExeFile), pe.th32ParentProcessID});
  }
  return out;
}

}  // namespace

std::vector<RunningProcess> running_programs(std::span<const std::string_view> names) {
  const DWORD self = GetCurrentProcessId();
  std::vector<Entry> all = snapshot();
  std::vector<RunningProcess> out;
  for (std::string_view name : names) {
    std::wstring want = lower(win::wide(name));
    for (const Entry& e : all) {
      if (e.pid != self && e.exe == want) out.push_back({static_cast<int>(e.pid), std::string(name)});
    }
  }
  return out;
}

std::string running_program(std::span<const std::string_view> names) {
  auto found = running_programs(names);
  return found.empty() ? std::string() : found.front().name;
}

// Another process's environment is not offered by any documented call; the caller treats
// that as unreadable.
std::optional<std::string> process_env(int /*pid*/, std::string_view /*name*/) { return std::nullopt; }

std::vector<int> child_processes(int pid) {
  std::vector<int> out;
  for (const Entry& e : snapshot()) {
    if (e.parent == static_cast<DWORD>(pid) && e.pid != static_cast<DWORD>(pid)) out.push_back(static_cast<int>(e.pid));
  }
  return out;
}

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

// Another process's arguments and start are not read here yet: the caller says what it can't tell.
std::optional<ProcessInfo> process_info(int pid) {
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return std::nullopt;
  ProcessInfo info;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t{};
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    // 100 ns steps since 1601-01-01.
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;
    if (t.QuadPart > kUnixEpoch) {
      info.started = SysTime(std::chrono::duration_cast<SysTime::duration>(
          std::chrono::nanoseconds((t.QuadPart - kUnixEpoch) * 100)));
    }
  }
  return info;
}

}  // namespace corvane::platform
