// Confinement on Linux: the child leads its own process group and dies with the thread that
// started it; this process is a child subreaper, so descendants that leave the group are
// handed to us instead of init and can still be found and ended. A descendant is anything
// in the group, anything below a descendant, and anything that holds the run's output pipe.

#include "agent/pkg/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  unsigned long long start = 0;  // clock ticks after boot; tells a reused pid apart
};

bool read_stat(int pid, ProcEntry& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The program name may hold blanks and parentheses; the fields after the last ')' don't.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  char state = 0;
  int ppid = 0, pgid = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(p + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &pgid, &start) != 4) {
    return false;
  }
  out = {pid, ppid, pgid, start};
  return true;
}

std::vector<ProcEntry> snapshot() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 1) continue;
    ProcEntry pe;
    if (read_stat(static_cast<int>(pid), pe)) out.push_back(pe);
  }
  ::closedir(d);
  return out;
}

// The number given to the newest process in our pid namespace; 0 when /proc doesn't say.
long newest_pid() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* last = std::strrchr(buf, ' ');
  return last != nullptr ? std::strtol(last + 1, nullptr, 10) : 0;
}

bool holds_pipe(int pid, std::string_view link_text) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[300];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == link_text) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One record from the child between fork and exec.
struct ChildNote {
  char kind;   // 'c': confinement step failed, the child goes on; 'e': the start failed
  char stage;  // 'g' process group, 'd' death signal, 'r' redirection, 'w' working folder, 'x' exec
  int err;
};

void note(int fd, char kind, char stage, int err) {
  ChildNote n{kind, stage, err};
  [[maybe_unused]] ssize_t w = ::write(fd, &n, sizeof n);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void child_main(pid_t parent, int out_w, int devnull, int note_w, const char* path, const char* dir,
                             char* const* argv, char* const* envp, const ProcessSpec::Account* run_as) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  // Its own session (and so its own process group) without a controlling terminal: nothing
  // it runs can reach the terminal of whoever started us.
  if (::setsid() < 0 && ::setpgid(0, 0) != 0) note(note_w, 'c', 'g', errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) note(note_w, 'c', 'd', errno);
  // The starting thread may have gone before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(out_w, 2) < 0) {
    note(note_w, 'e', 'r', errno);
    ::_exit(127);
  }
  if (run_as != nullptr) {
    const gid_t gid = run_as->gid;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(run_as->uid, run_as->uid, run_as->uid) != 0) {
      note(note_w, 'e', 'u', errno);
      ::_exit(127);
    }
  }
  if (dir != nullptr && ::chdir(dir) != 0) {
    note(note_w, 'e', 'w', errno);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  note(note_w, 'e', 'x', errno);
  ::_exit(127);
}

// PATH lookup for a bare program name, in this program's PATH.
Result<std::string> find_program(const std::string& name) {
  if (name.empty()) return failf("exec: no program given");
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return failf("exec: {}: executable file not found in $PATH", quote(name));
}

std::once_flag subreaper_once;
int subreaper_errno = 0;

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* d = ::sigdescr_np(signal);
    return "signal: " + (d != nullptr ? to_lower(d) : fmt::format("{}", signal));
  }
  return fmt::format("exit status {}", code);
}

struct ConfinedProcess::Impl {
  int pid = -1;
  unsigned long long start = 0;
  bool confined = true;
  std::optional<Error> confine_err;
  int out_fd = -1;
  std::string pipe_link;  // "pipe:[<inode>]", as /proc shows a holder's descriptor
  int pidfd = -1;
  int wake_fd = -1;  // close_output -> read_output
  int ctx_fd = -1;   // the waiter's context ended

  std::atomic<bool> closing{false};
  bool drain_known = false;
  size_t drain_left = 0;

  // Used by the thread that waits, kills and releases.
  bool reaped = false;
  ExitStatus status;
  std::optional<Error> wait_err;
  bool released = false;
  std::map<int, unsigned long long> tracked;  // descendants seen so far, by pid and start
  long tracked_newest = 0;                      // newest_pid() before the look that found them

  ~Impl() {
    for (int* fd : {&out_fd, &pidfd, &wake_fd, &ctx_fd}) close_fd(*fd);
  }

  void record(int st) {
    reaped = true;
    if (WIFSIGNALED(st)) {
      status = {-1, WTERMSIG(st)};
    } else {
      status = {WEXITSTATUS(st), 0};
    }
  }

  // True once the process has been reaped (or can't be waited for at all).
  bool try_reap() {
    if (reaped) return true;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        record(st);
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      wait_err = system_error(errno);
      reaped = true;
      return true;
    }
  }

  void reap_blocking() {
    while (!reaped) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, 0);
      if (r == pid) {
        record(st);
      } else if (r < 0 && errno != EINTR) {
        wait_err = system_error(errno);
        reaped = true;
      }
    }
  }

  // Waits for the process until `until`, or until `ctx` ends when one is given.
  bool wait_until(Clock::time_point until, const Context* ctx) {
    auto last_track = Clock::now();
    for (;;) {
      if (try_reap()) return true;
      if (ctx != nullptr && ctx->done()) return false;
      auto now = Clock::now();
      if (now >= until) return false;
      if (now - last_track >= std::chrono::seconds(1)) {
        track(false);
        last_track = now;
      }
      auto step = std::min<Clock::duration>(until - now, std::chrono::seconds(1));
      if (ctx != nullptr) step = std::min(step, std::max<Clock::duration>(ctx->remaining(), Clock::duration::zero()));
      int timeout_ms = static_cast<int>(std::chrono::ceil<milliseconds>(step).count());
      if (pidfd < 0) timeout_ms = std::min(timeout_ms, 20);
      pollfd p[2] = {{pidfd, POLLIN, 0}, {ctx != nullptr ? ctx_fd : -1, POLLIN, 0}};
      ::poll(p, 2, timeout_ms);
    }
  }

  // Whether the process group still belongs to this run: once the leader is reaped and the
  // group empty, the number may have been given to someone else's new group.
  bool group_ours() const {
    if (!reaped) return true;
    ProcEntry e;
    if (!read_stat(pid, e)) return true;
    return false;
  }

  std::vector<ProcEntry> find(bool with_pipe) {
    const int self = ::getpid();
    std::vector<ProcEntry> all = snapshot();
    std::set<int> found;
    bool group = group_ours();
    for (const auto& e : all) {
      if (e.pid == self) continue;
      auto t = tracked.find(e.pid);
      if ((group && e.pgid == pid) || (t != tracked.end() && t->second == e.start) || (e.pid == pid && !reaped) ||
          (with_pipe && holds_pipe(e.pid, pipe_link))) {
        found.insert(e.pid);
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : all) {
        if (e.pid != self && found.contains(e.ppid) && found.insert(e.pid).second) grew = true;
      }
    }
    std::vector<ProcEntry> out;
    for (const auto& e : all) {
      if (found.contains(e.pid) && !(e.pid == pid && reaped)) out.push_back(e);
    }
    return out;
  }

  void track(bool with_pipe) {
    // Walking every process is costly on a busy PC, and with no process started since the last
    // walk no new descendant can have appeared: those seen then are all there can be.
    const long newest = newest_pid();
    if (!with_pipe && newest != 0 && newest == tracked_newest) return;
    std::map<int, unsigned long long> now;
    for (const auto& e : find(with_pipe)) now[e.pid] = e.start;
    tracked = std::move(now);
    tracked_newest = newest;
  }

  // SIGKILL for every descendant that is still there, then reap those handed to us.
  void end_leftovers() {
    if (group_ours()) ::kill(-pid, SIGKILL);
    std::vector<ProcEntry> victims = find(true);
    for (const auto& e : victims) ::kill(e.pid, SIGKILL);
    if (!reaped) reap_blocking();
    // A killed process whose parent dies with it is handed to us as a zombie, so keep
    // collecting until each one is gone from the table.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (!victims.empty() && Clock::now() < until) {
      std::erase_if(victims, [](const ProcEntry& e) {
        int st = 0;
        if (::waitpid(e.pid, &st, WNOHANG) == e.pid) return true;
        ProcEntry now;
        return !read_stat(e.pid, now) || now.start != e.start;
      });
      if (!victims.empty()) std::this_thread::sleep_for(milliseconds(5));
    }
    tracked.clear();
    tracked_newest = 0;
  }

  void kill(milliseconds grace) {
    if (reaped && !confined) return;
    if (!confined) {
      ::kill(pid, SIGTERM);
      if (!wait_until(Clock::now() + grace, nullptr)) {
        ::kill(pid, SIGKILL);
        reap_blocking();
      }
      return;
    }
    // While the process lives its whole tree can still be followed through parent links.
    track(true);
    if (!reaped) {
      ::kill(-pid, SIGTERM);
      if (!wait_until(Clock::now() + grace, nullptr)) {
        ::kill(-pid, SIGKILL);
        reap_blocking();
      }
    }
    end_leftovers();
  }

  Result<size_t> read_output(std::span<char> buf) {
    for (;;) {
      if (closing.load()) {
        if (!drain_known) {
          int avail = 0;
          drain_left = ::ioctl(out_fd, FIONREAD, &avail) == 0 && avail > 0 ? static_cast<size_t>(avail) : 0;
          drain_known = true;
        }
        if (drain_left == 0) return 0;
        ssize_t n = ::read(out_fd, buf.data(), std::min(buf.size(), drain_left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        drain_left -= static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      ssize_t n = ::read(out_fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(system_error(errno));
      pollfd p[2] = {{out_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(p, 2, -1);
    }
  }
};

ConfinedProcess::ConfinedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfinedProcess::~ConfinedProcess() {
  release();
  if (!impl_->reaped) {
    ::kill(impl_->pid, SIGKILL);
    impl_->reap_blocking();
  }
}

int ConfinedProcess::pid() const { return impl_->pid; }

std::optional<Error> ConfinedProcess::confine_error() const { return impl_->confine_err; }

Result<size_t> ConfinedProcess::read_output(std::span<char> buf) { return impl_->read_output(buf); }

void ConfinedProcess::close_output() {
  impl_->closing.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wake_fd, &one, sizeof one);
}

Result<ExitStatus> ConfinedProcess::wait(const Context& ctx, milliseconds grace) {
  uint64_t drained = 0;
  while (::read(impl_->ctx_fd, &drained, sizeof drained) > 0) {
  }
  {
    auto wake = ctx.on_done([fd = impl_->ctx_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
    });
    if (!impl_->wait_until(Clock::time_point::max(), &ctx)) impl_->kill(grace);
  }
  if (impl_->wait_err) return fail(*impl_->wait_err);
  return impl_->status;
}

void ConfinedProcess::kill(milliseconds grace) { impl_->kill(grace); }

void ConfinedProcess::release() {
  if (impl_->released) return;
  impl_->released = true;
  if (impl_->confined) impl_->end_leftovers();
}

Result<std::unique_ptr<ConfinedProcess>> start_confined(const ProcessSpec& spec) {
  std::call_once(subreaper_once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) subreaper_errno = errno;
  });
  auto path = find_program(spec.program);
  if (!path) return fail(path.error());

  std::vector<std::string> args;
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto impl = std::make_unique<ConfinedProcess::Impl>();
  int out[2] = {-1, -1};
  int notes[2] = {-1, -1};
  int devnull = -1;
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &notes[0], &notes[1], &devnull}) close_fd(*fd);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(notes, O_CLOEXEC) != 0) {
    Error err = wrap(system_error(errno), "pipe");
    cleanup();
    return fail(err);
  }
  devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->ctx_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (devnull < 0 || impl->wake_fd < 0 || impl->ctx_fd < 0) {
    Error err = system_error(errno);
    cleanup();
    return fail(err);
  }

  const pid_t parent = ::getpid();
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    Error err = wrap(system_error(errno), "fork");
    cleanup();
    return fail(err);
  }
  const ProcessSpec::Account* run_as = spec.run_as ? &*spec.run_as : nullptr;
  if (pid == 0) child_main(parent, out[1], devnull, notes[1], path->c_str(), dir, argv.data(), envp.data(), run_as);

  close_fd(out[1]);
  close_fd(notes[1]);
  close_fd(devnull);
  impl->pid = pid;
  impl->out_fd = out[0];
  out[0] = -1;

  // The note pipe closes at exec (or when the child gives up), so this also waits for exec.
  std::vector<Error> confine;
  std::optional<Error> start_err;
  for (;;) {
    ChildNote n{};
    ssize_t r = ::read(notes[0], &n, sizeof n);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof n)) break;
    if (n.kind == 'c') {
      impl->confined = false;
      confine.push_back(n.stage == 'g' ? wrap(system_error(n.err), "set process group")
                                       : wrap(system_error(n.err), "set parent-death signal"));
    } else if (n.stage == 'w') {
      start_err = path_error("chdir", spec.dir, n.err);
    } else if (n.stage == 'r') {
      start_err = wrap(system_error(n.err), "redirect output");
    } else if (n.stage == 'u') {
      start_err = wrap(system_error(n.err), fmt::format("run as uid {}", spec.run_as ? spec.run_as->uid : 0));
    } else {
      start_err = path_error("fork/exec", *path, n.err);
    }
  }
  close_fd(notes[0]);
  if (start_err) {
    impl->confined = false;
    impl->reap_blocking();
    return fail(*start_err);
  }
  if (subreaper_errno != 0) {
    impl->confined = false;
    confine.insert(confine.begin(), wrap(system_error(subreaper_errno), "set child subreaper"));
  }
  if (!confine.empty()) impl->confine_err = confine.front();

  ProcEntry me;
  if (read_stat(pid, me)) impl->start = me.start;
  ::fcntl(impl->out_fd, F_SETFL, ::fcntl(impl->out_fd, F_GETFL) | O_NONBLOCK);
  struct stat st {};
  if (::fstat(impl->out_fd, &st) == 0) impl->pipe_link = fmt::format("pipe:[{}]", st.st_ino);
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<ConfinedProcess>(std::move(impl));
}

}  // namespace corvane::platform
