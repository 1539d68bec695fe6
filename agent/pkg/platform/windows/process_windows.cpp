// The engine and everything it starts run in a job object that ends them all when closed.
// The child is created suspended and assigned to the job before it runs any code, so nothing
// it starts escapes; if the job can't be had it still runs, and the caller hears why.

#include <atomic>
#include <thread>

#include "agent/pkg/platform/process.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string ExitStatus::text() const {
  if (signal != 0) return fmt::format("signal: {}", signal);
  return fmt::format("exit status {}", code);
}

struct ConfinedProcess::Impl {
  win::Handle process;
  win::Handle job;
  win::Handle out;
  DWORD pid = 0;
  std::optional<Error> confine_err;
  std::atomic<bool> closing{false};

  // Waits for the process until `until` or the end of `ctx`; true when it has exited.
  bool wait_until(Clock::time_point until, const Context* ctx) {
    for (;;) {
      if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
      if (ctx != nullptr && ctx->done()) return false;
      auto now = Clock::now();
      if (now >= until) return false;
      auto step = std::min<Clock::duration>(until - now, milliseconds(50));
      DWORD ms = static_cast<DWORD>(std::chrono::ceil<milliseconds>(step).count());
      if (WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0) return true;
    }
  }

  void kill(milliseconds grace) {
    // The job has no gentler request to offer a windowless program: it is ended at once.
    if (job) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    if (!wait_until(Clock::now() + grace, nullptr)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }

  Result<size_t> read_output(std::span<char> buf) {
    // Polled, so close_output can end it while a grandchild still holds the pipe.
    auto pause = milliseconds(1);
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(out.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_INVALID_HANDLE) return 0;
        return fail(win::call_error("read output", e));
      }
      if (avail > 0) {
        DWORD n = 0;
        if (!ReadFile(out.get(), buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &n, nullptr)) {
          DWORD e = GetLastError();
          if (e == ERROR_BROKEN_PIPE) return 0;
          return fail(win::call_error("read output", e));
        }
        return static_cast<size_t>(n);
      }
      if (closing.load()) return 0;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, milliseconds(20));
    }
  }
};

ConfinedProcess::ConfinedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfinedProcess::~ConfinedProcess() {
  if (impl_) release();
}

int ConfinedProcess::pid() const { return static_cast<int>(impl_->pid); }

std::optional<Error> ConfinedProcess::confine_error() const { return impl_->confine_err; }

Result<size_t> ConfinedProcess::read_output(std::span<char> buf) { return impl_->read_output(buf); }

void ConfinedProcess::close_output() { impl_->closing.store(true); }

Result<ExitStatus> ConfinedProcess::wait(const Context& ctx, milliseconds grace) {
  if (!impl_->wait_until(Clock::time_point::max(), &ctx)) impl_->kill(grace);
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return fail(win::call_error("wait", GetLastError()));
  return ExitStatus{static_cast<int>(code), 0};
}

void ConfinedProcess::kill(milliseconds grace) { impl_->kill(grace); }

// Closing the kill-on-close job ends whatever of the run is left.
void ConfinedProcess::release() { impl_->job.reset(); }

Result<std::unique_ptr<ConfinedProcess>> start_confined(const ProcessSpec& spec) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return fail(win::call_error("pipe", GetLastError()));
  auto impl = std::make_unique<ConfinedProcess::Impl>();
  impl->out.reset(r);
  win::Handle write_end(w);
  auto pi = win::spawn(spec, nullptr, write_end.get(), write_end.get(), CREATE_SUSPENDED | CREATE_NO_WINDOW);
  write_end.reset();
  if (!pi) return fail(pi.error());
  impl->process.reset(pi->hProcess);
  win::Handle thread(pi->hThread);
  impl->pid = pi->dwProcessId;

  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    impl->confine_err = win::call_error("create job object", GetLastError());
  } else {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      impl->confine_err = win::call_error("configure job object", GetLastError());
    } else if (!AssignProcessToJobObject(job.get(), impl->process.get())) {
      impl->confine_err = win::call_error("assign engine to job", GetLastError());
    } else {
      impl->job = std::move(job);
    }
  }
  // Confined or not, the program runs.
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = GetLastError();
    TerminateProcess(impl->process.get(), 1);
    return fail(win::path_error("resume", spec.program, e));
  }
  return std::make_unique<ConfinedProcess>(std::move(impl));
}

}  // namespace corvane::platform
