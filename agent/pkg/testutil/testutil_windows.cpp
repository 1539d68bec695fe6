// The test helpers on Windows. Tests run under Wine; the broker and the simulators are this
// machine's Linux programs, started through wine.hpp's wrapper.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/windows/win.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "agent/pkg/testutil/wine.hpp"

namespace corvane::testutil {
namespace {

using namespace std::chrono_literals;
namespace win = platform::win;

std::string temp_base() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = win::narrow(std::wstring_view(buf, n));
  while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base;
}

std::string fresh_dir(const std::string& prefix) {
  for (;;) {
    auto name = platform::random_hex(6);
    if (!name) throw std::runtime_error("no random source: " + name.error().text());
    std::string dir = temp_base() + "\\" + prefix + *name;
    if (CreateDirectoryW(win::wide(dir).c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create " + dir);
  }
}

// Runs in the Linux shell: starts the program, records its id and, once it ends, its status;
// ends it when the test process has stopped touching the beat file for 8 s.
constexpr const char* kWrapper = R"(PATH=/usr/local/bin:/usr/bin:/bin; export PATH
beat=$1 out=$2 err=$3 st=$4; shift 4
"$@" </dev/null >>"$out" 2>>"$err" &
c=$!
echo $c >"$st.pid.tmp" && mv "$st.pid.tmp" "$st.pid"
( while sleep 1; do
    if ! [ -f "$beat" ] || [ $(( $(date +%s) - $(stat -c %Y "$beat") )) -gt 8 ]; then kill -KILL $c; exit 0; fi
  done ) </dev/null >/dev/null 2>&1 &
w=$!
wait $c; s=$?
kill $w 2>/dev/null
echo $s >"$st.tmp" && mv "$st.tmp" "$st")";

// The folder of the wrappers' files and the beat that keeps their programs alive.
class Home {
 public:
  static Home& get() {
    static Home home;
    return home;
  }
  ~Home() {
    beater_.request_stop();
    beater_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string next() { return dir_ + "\\p" + std::to_string(counter_++); }
  const std::string& beat() const { return beat_; }

 private:
  Home() : dir_(fresh_dir("corvane-wine-")), beat_(dir_ + "\\beat") {
    write_text(beat_, "");
    beater_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (int i = 0; i < 10 && !stop.stop_requested(); i++) std::this_thread::sleep_for(100ms);
        write_text(beat_, "");
      }
    });
  }
  std::string dir_, beat_;
  std::atomic<int> counter_ = 0;
  std::jthread beater_;
};

std::optional<int> read_int(const std::string& path) {
  std::string text = read_text(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "/usr/bin/env" with the variables of `env` unset or set, then `argv`.
std::vector<std::string> with_env(const std::vector<std::string>& argv, const Env& env, const std::string& cwd = "") {
  std::vector<std::string> out{"/usr/bin/env"};
  for (const auto& [k, v] : env) {
    if (!v) out.insert(out.end(), {"-u", k});
  }
  if (!cwd.empty()) out.insert(out.end(), {"-C", unix_path(cwd)});
  for (const auto& [k, v] : env) {
    if (v) out.push_back(k + "=" + *v);
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// This process's environment with `env` applied, for a Windows child.
std::vector<std::string> windows_env(const Env& env) {
  std::vector<std::string> set;
  for (const auto& [k, v] : env) {
    if (v) set.push_back(k + "=" + *v);
  }
  auto out = platform::merge_env(platform::environment(), set);
  for (const auto& [k, v] : env) {
    if (!v) std::erase_if(out, [&](const std::string& e) { return win::same_env_name(e, k); });
  }
  return out;
}

}  // namespace

namespace wine {

bool is_windows_program(const std::string& path) {
  return path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".exe") == 0;
}

UnixProcess start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  Home& home = Home::get();
  std::string st = home.next();
  std::vector<std::string> args{"/bin/sh", "-c", kWrapper, "sh", unix_path(home.beat()), unix_path(out), unix_path(err),
                                unix_path(st)};
  args.insert(args.end(), argv.begin(), argv.end());
  std::wstring cmd = win::command_line(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + argv.front() + ": " + win::error_text(GetLastError()));
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  UnixProcess p{-1, st};
  if (!eventually([&] { return read_int(st + ".pid").has_value(); }, 20s)) {
    throw std::runtime_error("the shell did not start " + argv.front());
  }
  p.pid = *read_int(st + ".pid");
  return p;
}

std::optional<int> status(const UnixProcess& p) { return read_int(p.status_file); }

std::optional<int> wait(const UnixProcess& p, std::chrono::milliseconds limit) {
  std::optional<int> st;
  eventually([&] { return (st = status(p)).has_value(); }, limit);
  return st;
}

void signal(int pid, int sig) {
  std::string out = Home::get().next() + ".out";
  auto k = start({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid)}, out, out);
  wait(k, 10s);
}

}  // namespace wine

std::string unix_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  using Fn = char*(CDECL*)(const wchar_t*);
  static auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (fn == nullptr) throw std::runtime_error("not running under Wine: no Linux path for " + path);
  char* p = fn(win::wide(path).c_str());
  if (p == nullptr) throw std::runtime_error("no Linux path for " + path);
  std::string out(p);
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

TempDir::TempDir() : path_(fresh_dir("corvane-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  SetEnvironmentVariableW(win::wide(name_).c_str(), value ? win::wide(*value).c_str() : nullptr);
  _putenv_s(name_.c_str(), value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv() {
  SetEnvironmentVariableW(win::wide(name_).c_str(), old_ ? win::wide(*old_).c_str() : nullptr);
  _putenv_s(name_.c_str(), old_ ? old_->c_str() : "");
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, const ProgramOptions& opts) {
  ProgramResult r;
  if (wine::is_windows_program(program)) {
    platform::ProcessSpec spec{.program = program, .args = args, .dir = opts.cwd.value_or(""), .env = windows_env(opts.env)};
    auto c = platform::run_captured(spec, opts.timeout, 16 << 20);
    if (!c) {
      r.err = c.error().text();
      return r;
    }
    r.status = c->status.code;
    r.out = std::move(c->out);
    r.err = std::move(c->err);
    return r;
  }
  TempDir dir;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = wine::start(with_env(argv, opts.env, opts.cwd.value_or("")), dir.file("out"), dir.file("err"));
  auto st = wine::wait(p, opts.timeout);
  if (!st) {
    wine::signal(p.pid, SIGKILL);
    st = wine::wait(p, 10s);
  }
  r.status = st.value_or(-1);
  r.out = read_text(dir.file("out"));
  r.err = read_text(dir.file("err"));
  return r;
}

int free_port() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  int len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(fd);
  return ntohs(a.sin_port);
}

std::string missing_file_text() { return win::error_text(ERROR_FILE_NOT_FOUND); }

bool exists(const std::string& path) { return GetFileAttributesW(win::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Child::Child(const std::vector<std::string>& argv, const Env& env, std::string log) : log_(std::move(log)) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  if (log_.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    log_ = own_dir_->file("output");
  }
  Env all = env;
  all.emplace("PYTHONDONTWRITEBYTECODE", "1");
  if (!wine::is_windows_program(argv.front())) {
    write_text(log_, "");
    auto p = wine::start(with_env(argv, all), log_, log_);
    pid_ = p.pid;
    status_file_ = p.status_file;
    return;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::Handle out(CreateFileW(win::wide(log_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) throw std::runtime_error("cannot create " + log_);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  platform::ProcessSpec spec{.program = argv.front(), .args = args, .env = windows_env(all)};
  auto pi = win::spawn(spec, nullptr, out.get(), out.get(), CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP);
  if (!pi) throw std::runtime_error(pi.error().text());
  // The job ends the program with the test, however the test ends.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(job, pi->hProcess);
  }
  ResumeThread(pi->hThread);
  CloseHandle(pi->hThread);
  process_ = pi->hProcess;
  job_ = job;
  pid_ = static_cast<int>(pi->dwProcessId);
}

Child::~Child() {
  stop();
  if (process_) CloseHandle(static_cast<HANDLE>(process_));
  if (job_) CloseHandle(static_cast<HANDLE>(job_));
}

bool Child::reap(bool block) {
  if (status_ >= 0) return true;
  if (pid_ <= 0) return false;
  if (process_) {
    if (WaitForSingleObject(static_cast<HANDLE>(process_), block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    status_ = static_cast<int>(code);
    return true;
  }
  auto st = block ? wine::wait({pid_, status_file_}, std::chrono::hours(1)) : wine::status({pid_, status_file_});
  if (!st) return false;
  status_ = *st;
  return true;
}

void Child::signal(int sig) {
  if (pid_ <= 0 || status_ >= 0) return;
  if (process_) {
    // A Windows program has no signals: every one ends it.
    TerminateProcess(static_cast<HANDLE>(process_), static_cast<UINT>(128 + sig));
    return;
  }
  wine::signal(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void Child::stop() {
  if (pid_ <= 0 || reap(false)) return;
  signal(SIGTERM);
  if (wait(5s) < 0) {
    signal(SIGKILL);
    wait(30s);
  }
}

}  // namespace corvane::testutil
