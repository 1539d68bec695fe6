// The process list, read from /proc. A process's name is the file name of its first
// argument, or of its program when the arguments can't be read (a kernel thread has neither).

#include "agent/pkg/platform/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::platform {

namespace {

// At most `limit` bytes of a file; nothing when it can't be read.
std::optional<std::string> read_limited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// At most `limit` bytes of one of a process's /proc files.
std::optional<std::string> read_proc(int pid, const char* what, size_t limit) {
  return read_limited("/proc/" + std::to_string(pid) + "/" + what, limit);
}

std::string_view base(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool named(int pid, std::string_view name) {
  if (auto cmd = read_proc(pid, "cmdline", 4096); cmd && !cmd->empty()) {
    std::string_view arg0(cmd->c_str());
    if (base(arg0) == name) return true;
  }
  char link[4096];
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::string_view target(link, static_cast<size_t>(n));
  if (target.ends_with(" (deleted)")) target.remove_suffix(10);
  return base(target) == name;
}

std::vector<int> pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<RunningProcess> running_programs(std::span<const std::string_view> names) {
  const int self = ::getpid();
  std::vector<int> all = pids();
  std::vector<RunningProcess> out;
  for (std::string_view name : names) {
    for (int pid : all) {
      if (pid != self && named(pid, name)) out.push_back({pid, std::string(name)});
    }
  }
  return out;
}

std::string running_program(std::span<const std::string_view> names) {
  auto found = running_programs(names);
  return found.empty() ? std::string() : found.front().name;
}

std::optional<std::string> process_env(int pid, std::string_view name) {
  auto env = read_proc(pid, "environ", 1 << 20);
  if (!env) return std::nullopt;
  std::string_view rest(*env);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string();
}

namespace {

// The system's boot time, from the "btime" line of /proc/stat.
std::optional<SysTime> boot_time() {
  auto stat = read_limited("/proc/stat", 1 << 20);
  if (!stat) return std::nullopt;
  const std::string& text = *stat;
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long secs = std::strtoll(text.c_str() + at + 7, nullptr, 10);
  if (secs <= 0) return std::nullopt;
  return SysTime(std::chrono::seconds(secs));
}

}  // namespace

std::vector<int> child_processes(int pid) {
  std::vector<int> out;
  for (int p : pids()) {
    auto stat = read_proc(p, "stat", 4096);
    if (!stat) continue;
    // The parent is the second field after the name, which ends at the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int state_end = 0;
    int parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c%n %d", &state_end, &parent) == 1 && parent == pid) out.push_back(p);
  }
  return out;
}

int current_pid() { return static_cast<int>(::getpid()); }

std::optional<ProcessInfo> process_info(int pid) {
  auto stat = read_proc(pid, "stat", 4096);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  if (auto cmd = read_proc(pid, "cmdline", 1 << 16)) {
    std::string_view rest(*cmd);
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      info.args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // The start time, in clock ticks after boot, is the 22nd field. The name in parentheses may
  // hold blanks and parentheses; the fields after the last ')' don't: state ppid pgrp session
  // tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue starttime.
  unsigned long long ticks = 0;
  if (size_t close = stat->rfind(')');
      close != std::string::npos &&
      std::sscanf(stat->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) == 1) {
    long hz = ::sysconf(_SC_CLK_TCK);
    if (auto boot = boot_time(); boot && hz > 0) {
      info.started = *boot + std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(hz));
    }
  }
  if (auto status = read_proc(pid, "status", 1 << 16)) {
    if (size_t at = status->find("\nUid:"); at != std::string::npos) {
      unsigned long uid = std::strtoul(status->c_str() + at + 5, nullptr, 10);
      passwd pw{};
      passwd* found = nullptr;
      char buf[4096];
      if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        info.account = found->pw_name;
      } else {
        info.account = std::to_string(uid);
      }
    }
  }
  return info;
}

}  // namespace corvane::platform
