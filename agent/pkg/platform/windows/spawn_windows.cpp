/*
 * Starts a child process with the standard handles it is given. spawn finds the program's file
 * through PATH and PATHEXT, joins the arguments into one quoted command line, as CreateProcessW
 * takes no list, and builds a sorted environment block. env_name gives the upper-case name by
 * which the block and same_env_name compare variables. The standard handles are made inheritable
 * before the call and set back to not inheritable after it.
 */
#include <algorithm>
#include <cwctype>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform::win {
namespace {

bool is_file(const std::string& p) {
  DWORD a = GetFileAttributesW(wide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

void quote_arg(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
}

std::wstring env_name(std::string_view e) {
  // The search starts at 1 because Windows has names that begin with the sign itself: =C:=C:\work
  // has the name =C:.
  std::wstring k = wide(e.substr(0, e.find('=', 1)));
  std::transform(k.begin(), k.end(), k.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return k;
}

// Windows wants the block sorted by name without regard to case, each name once (the last wins).
std::wstring env_block(const std::vector<std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  // Goes from the end, so that the first one met is the last one given: Path=a and then PATH=b
  // keeps PATH=b.
  for (size_t i = env.size(); i-- > 0;) {
    std::wstring key = env_name(env[i]);
    bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& p) { return p.first == key; });
    if (!seen) entries.emplace_back(std::move(key), wide(env[i]));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring block;
  for (const auto& e : entries) {
    block += e.second;
    block += L'\0';
  }
  // Each entry brings its own terminator and the block one more; an empty block needs both as
  // well.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

bool same_env_name(std::string_view a, std::string_view b) { return env_name(a) == env_name(b); }

std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += L' ';
    quote_arg(out, wide(args[i]));
  }
  return out;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> exts{""};
  std::string pathext = platform::getenv("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  bool has_ext = base_of(name).find('.') != std::string::npos;
  for (size_t i = 0; i <= pathext.size();) {
    size_t j = pathext.find(';', i);
    if (j == std::string::npos) j = pathext.size();
    if (j > i) exts.push_back(pathext.substr(i, j - i));
    i = j + 1;
  }
  auto try_dir = [&](const std::string& candidate) -> std::optional<std::string> {
    for (const auto& ext : exts) {
      // A name without a dot is tried only with extensions: tool becomes tool.COM, then tool.EXE.
      // With a dot, tool.exe is tried as it stands first.
      if (ext.empty() && !has_ext) continue;
      if (is_file(candidate + ext)) return candidate + ext;
    }
    return std::nullopt;
  };
  // A name with a separator or a drive is a path already, so PATH is not searched.
  if (name.find_first_of("\\/:") != std::string_view::npos) return try_dir(std::string(name));
  std::string path = platform::getenv("PATH");
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(';', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    // An empty entry would give \name, a file in the root of the current drive.
    if (dir.empty()) continue;
    if (auto found = try_dir(dir + "\\" + std::string(name))) return found;
  }
  return std::nullopt;
}

Result<PROCESS_INFORMATION> spawn(const ProcessSpec& spec, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  auto program = find_program(spec.program);
  if (!program) return failf("exec: \"{}\": executable file not found in %PATH%", spec.program);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  // A missing handle is replaced by NUL, so the child reads nothing and its output is dropped.
  HANDLE std3[3] = {in ? in : nul.get(), out ? out : nul.get(), err ? err : nul.get()};
  std::vector<HANDLE> inherit;
  for (HANDLE h : std3) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // The handle list may not hold a handle twice, and two streams can share one: the same pipe
    // for out and err gives two entries, not three.
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  // Only the three handles reach the child, whatever other threads have open at the time.
  SIZE_T size = 0;
  // Expected to fail: it only tells the size to allocate.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  if (have_attrs) si.lpAttributeList = attrs;

  std::vector<std::string> args{*program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::wstring cmd = command_line(args);
  std::wstring env = env_block(spec.env);
  std::wstring dir = wide(spec.dir);
  std::wstring app = wide(*program);
  PROCESS_INFORMATION pi{};
  // `app` names the file outright, so it isn't guessed from the command line. `cmd` must be
  // writable, as CreateProcessW may change it.
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           flags | CREATE_UNICODE_ENVIRONMENT | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                           env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Read before the clean-up calls below, which may overwrite it.
  DWORD e = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : std3) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  if (!ok) return fail(path_error("fork/exec", *program, e));
  // The process and thread handles in `pi` are now the caller's to close.
  return pi;
}

}  // namespace corvane::platform::win
