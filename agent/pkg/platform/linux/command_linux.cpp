/*
 * Starts programs, passes on or keeps what they write, and waits for them to end; it also does the
 * environment and PATH handling around that. run_attached and run_captured each make two pipes,
 * give the write ends to spawn, close their own copies, read the streams and then reap the child.
 * spawn finds the program with look_path and starts it with posix_spawn, or through spawn_as when
 * another account is asked for. A started child has to be reaped by whoever got its pid, or it
 * stays a zombie.
 */
#include "agent/pkg/platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/pkg/core/text.hpp"

extern char** environ;

namespace corvane::platform {

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

using Clock = std::chrono::steady_clock;

// An exit with code 3 gives {3, 0}; a death by SIGKILL gives {-1, 9}, so -1 marks a program that
// returned no code of its own.
ExitStatus status_of(int st) {
  if (WIFSIGNALED(st)) return {-1, WTERMSIG(st)};
  return {WEXITSTATUS(st), 0};
}

Result<ExitStatus> reap(pid_t pid) {
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid) return status_of(st);
    if (errno != EINTR) return fail(system_error(errno));
  }
}

// The C arrays exec needs, pointing into the strings held in args and env. Both string vectors are
// complete before the first pointer is taken, because growing them later could move the strings
// and leave the pointers dangling. The object must live until the child has been started. An empty
// spec.env means an empty environment, not an inherited one.
struct Argv {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  Argv(const ProcessSpec& spec) : env(spec.env) {
    args.push_back(spec.program);
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// As spawn, as another account: fork and exec, since posix_spawn can't change the user.
Result<pid_t> spawn_as(const ProcessSpec& spec, const std::string& path, Argv& a, const int fds[3]) {
  // Carries the child's errno back when it fails before or at exec. Both ends are close-on-exec,
  // so a successful exec closes the child's write end and the parent reads end of file instead of
  // a number.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(wrap(system_error(errno), "pipe"));
  const gid_t gid = spec.run_as->gid;
  const uid_t uid = spec.run_as->uid;
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(wrap(system_error(err), "fork"));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    (void)::setsid();
    for (int i = 0; i < 3; i++) {
      int fd = fds[i] >= 0 ? fds[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0 || (fd != i && ::dup2(fd, i) < 0)) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
    }
    int err = 0;
    // The order matters: groups go first, then the group id, and the user id last, since giving up
    // root also gives up the right to change groups. The chdir comes after the switch, so the
    // folder is entered with the target account's permissions.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        (dir != nullptr && ::chdir(dir) != 0)) {
      err = errno;
    } else {
      ::execve(path.c_str(), a.argv.data(), a.envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until the child has either exec'd or reported. The parent's own write end had to be
  // closed first, or end of file would never come.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    // The child is exiting after its report, so it is collected here; the caller gets an error and
    // no pid to reap.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(path_error("fork/exec", path, err));
  }
  return pid;
}

// Starts `spec` with descriptors 0, 1 and 2 taken from `fds` (-1: /dev/null).
Result<pid_t> spawn(const ProcessSpec& spec, const int fds[3]) {
  auto path = look_path(spec.program);
  if (!path) return failf("exec: {}: executable file not found in $PATH", quote(spec.program));
  Argv a(spec);
  if (spec.run_as) return spawn_as(spec, *path, a, fds);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; i++) {
    if (fds[i] < 0) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (fds[i] != i) {
      posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // A session of its own, without our terminal: what it runs can't type into the console
  // of whoever started us.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, a.argv.data(), a.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(path_error("fork/exec", *path, rc));
  return pid;
}

}  // namespace

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Each entry of set removes its namesakes before it is appended, so the last of several with one
// name wins. With base A=1, B=2 and set A=3 the result is B=2, A=3.
std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& set) {
  auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (const auto& s : set) {
    std::erase_if(base, [&](const std::string& e) { return name(e) == name(s); });
    base.push_back(s);
  }
  return base;
}

std::optional<std::string> look_path(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element of PATH means the current folder: for ":/bin" and the name "ls" this tries
    // "./ls" and then "/bin/ls".
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ExitStatus> run_attached(const ProcessSpec& spec) {
  // Through pipes we copy out, never our own terminal's descriptors: a descriptor of the
  // terminal would let the child reach it (and type into it) from its own session.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(system_error(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(system_error(e));
  }
  // Standard input comes from /dev/null. The parent's write ends are closed right after the spawn,
  // since a read reports end of file only once no writer is left.
  const int fds[3] = {-1, out[1], err[1]};
  auto pid = spawn(spec, fds);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(pid.error());
  }
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const int to[2] = {1, 2};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(p[i].fd);
        // poll skips an entry with a negative descriptor, and the loop ends once both are
        // negative.
        p[i].fd = -1;
        continue;
      }
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(to[i], buf + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // nowhere to show it: keep reading so the child never blocks
        done += w;
      }
    }
  }
  for (auto& f : p) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return reap(*pid);
}

Result<Captured> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit, size_t max_out) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(system_error(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(system_error(e));
  }
  const int fds[3] = {-1, out[1], err[1]};
  auto pid = spawn(spec, fds);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(pid.error());
  }
  Captured c;
  std::string* sinks[2] = {&c.out, &c.err};
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto until = Clock::now() + limit;
  bool timed_out = false;
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of spinning on a zero timeout, and
    // zero is reached only once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        continue;
      }
      std::string& s = *sinks[i];
      // Keeps what still fits and drops the rest, while reading goes on so the child doesn't block
      // on a full pipe. With a limit of 65536 and 65000 held, a read of 4096 adds 536 bytes and
      // later ones add none. The inner min keeps the unsigned subtraction from wrapping.
      s.append(buf, std::min(static_cast<size_t>(r), max_out - std::min(max_out, s.size())));
    }
  }
  for (auto& f : p) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The kill comes before reap, which would otherwise wait for the program to end by itself. After
  // a timeout the captured output is discarded and only the error returned.
  if (timed_out) ::kill(*pid, SIGKILL);
  auto st = reap(*pid);
  if (!st) return fail(st.error());
  if (timed_out) return failf("{} did not finish within {} s", spec.program, limit.count() / 1000);
  c.status = *st;
  return c;
}

}  // namespace corvane::platform
