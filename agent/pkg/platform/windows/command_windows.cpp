/*
 * Runs child programs through win::spawn and reports how they ended, either on this process's own
 * output handles or with output and error collected from two pipes. Both ways finish in reap,
 * which turns the exit code into an ExitStatus. The captured way alternates between emptying the
 * pipes and short waits on the process, until the pipes close, the process ends or the time limit
 * passes. The other functions look up programs, list and merge environment entries and test for a
 * console.
 */
#include <chrono>
#include <thread>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {

bool stdin_is_terminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so input redirected from a file or pipe gives
  // false.
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

Result<ExitStatus> reap(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return fail(win::call_error("wait", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return fail(win::call_error("wait", GetLastError()));
  return ExitStatus{static_cast<int>(code), 0};
}

// Takes what is waiting in the pipe without blocking; false once every writer has gone.
bool drain(HANDLE pipe, std::string& sink, size_t max_out) {
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return false;
    // Bytes past max_out are read and dropped, so a talkative child is not stuck on a full pipe.
    // With max_out 10 and 8 bytes kept, a read of 5 appends 2.
    sink.append(buf, std::min<size_t>(n, max_out - std::min(max_out, sink.size())));
  }
}

}  // namespace

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    // Entries such as "=C:=C:\dir" are the shell's per-drive folders, not variables.
    if (*e != L'=') out.push_back(win::narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& set) {
  for (const auto& s : set) {
    // The new entry replaces those of the same name, so for a name repeated in set the last one
    // wins.
    std::erase_if(base, [&](const std::string& e) { return win::same_env_name(e, s); });
    base.push_back(s);
  }
  return base;
}

std::optional<std::string> look_path(std::string_view name) { return win::find_program(name); }

Result<ExitStatus> run_attached(const ProcessSpec& spec) {
  auto pi = win::spawn(spec, nullptr, GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE), 0);
  if (!pi) return fail(pi.error());
  win::Handle process(pi->hProcess), thread(pi->hThread);
  return reap(process.get());
}

Result<Captured> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit, size_t max_out) {
  HANDLE r[2] = {}, w[2] = {};
  for (int i = 0; i < 2; i++) {
    if (!CreatePipe(&r[i], &w[i], nullptr, 0)) {
      DWORD e = GetLastError();
      for (HANDLE h : {r[0], w[0], r[1], w[1]}) {
        if (h) CloseHandle(h);
      }
      return fail(win::call_error("pipe", e));
    }
  }
  win::Handle out_r(r[0]), err_r(r[1]), out_w(w[0]), err_w(w[1]);
  auto pi = win::spawn(spec, nullptr, out_w.get(), err_w.get(), CREATE_NO_WINDOW);
  // The parent's write ends must close, also after a failed spawn: while one is open the pipe
  // still has a writer and drain cannot report the end.
  out_w.reset();
  err_w.reset();
  if (!pi) return fail(pi.error());
  win::Handle process(pi->hProcess), thread(pi->hThread);

  Captured c;
  auto until = Clock::now() + limit;
  bool open[2] = {true, true};
  bool timed_out = false;
  auto pause = std::chrono::milliseconds(1);
  while (open[0] || open[1]) {
    if (open[0]) open[0] = drain(out_r.get(), c.out, max_out);
    if (open[1]) open[1] = drain(err_r.get(), c.err, max_out);
    if (!open[0] && !open[1]) break;
    if (Clock::now() >= until) {
      timed_out = true;
      break;
    }
    // A program that has ended but left a child holding its pipes is done as well.
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(pause.count())) == WAIT_OBJECT_0) {
      // Picks up what was written between the last drain and the exit.
      drain(out_r.get(), c.out, max_out);
      drain(err_r.get(), c.err, max_out);
      break;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Must come before reap, which waits without a limit.
  if (timed_out) TerminateProcess(process.get(), 1);
  auto st = reap(process.get());
  if (!st) return fail(st.error());
  if (timed_out) return failf("{} did not finish within {} s", spec.program, limit.count() / 1000);
  c.status = *st;
  return c;
}

}  // namespace corvane::platform
