/*
 * Turns Windows paths into one written form, splits and joins them, and asks the system for the
 * few it alone knows. The system calls take wide text, so input goes through win::wide and answers
 * come back through win::narrow. The purely textual functions touch no disk, and join, dir_of and
 * absolute finish in clean, so they share its rules for separators, "." and "..". Failed lookups
 * give nullopt, except in getenv, where failure looks like an empty value.
 */
#include <vector>

#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// "C:" of "C:\x", or empty text.
std::string_view drive_of(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return p.substr(0, 2);
  }
  return {};
}

// Drops the "\\?\" the system puts before long final paths.
std::string plain_path(std::wstring p) {
  // The UNC form is tested first because the shorter prefix matches it too: "\\?\UNC\host\share"
  // must become "\\host\share", not "UNC\host\share".
  if (p.starts_with(L"\\\\?\\UNC\\")) p = L"\\\\" + p.substr(8);
  else if (p.starts_with(L"\\\\?\\")) p = p.substr(4);
  return win::narrow(p);
}

}  // namespace

std::string getenv(const char* name) {
  std::wstring w = win::wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  // The sizing call counts the closing null and the filling call does not, so this cuts it off.
  v.resize(n);
  return win::narrow(v);
}

std::string program_data_dir() {
  std::string v = getenv("PROGRAMDATA");
  return v.empty() ? std::string("C:\\ProgramData") : v;
}

std::string default_state_root() { return join(program_data_dir(), "Corvane"); }

std::optional<std::string> self_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A buffer too small gets a cut-off path and a count equal to its size, so only a smaller
    // count is a whole path; otherwise the loop doubles the buffer.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> resolve_links(const std::string& path) {
  // No access rights are asked for, as only the name is wanted. FILE_FLAG_BACKUP_SEMANTICS lets
  // folders be opened too, and links are followed.
  win::Handle h(CreateFileW(win::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  n = GetFinalPathNameByHandleW(h.get(), out.data(), n, FILE_NAME_NORMALIZED);
  // Success counts exclude the null and stay below the buffer size; a larger count means the path
  // grew between the calls.
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  return plain_path(out);
}

// "C:x" is not absolute, since it hangs on the current folder of that drive; "\x" counts although
// it names no drive.
bool is_absolute(std::string_view path) {
  std::string_view drive = drive_of(path);
  path.remove_prefix(drive.size());
  return !path.empty() && is_sep(path.front());
}

std::optional<std::string> absolute(const std::string& path) {
  std::wstring w = win::wide(path.empty() ? std::string(".") : path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  return clean(win::narrow(out));
}

// Either separator is accepted; "\" is written. A drive ("C:") and a leading separator make
// the root, which ".." never climbs above.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view drive = drive_of(path);
  path.remove_prefix(drive.size());
  bool unc = drive.empty() && path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]);
  bool rooted = !path.empty() && is_sep(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_sep(path[j])) j++;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "C:\a\..\..\b" the first ".." removes "a" and the second is dropped at the root, giving
      // "C:\b". Without a root, a leading ".." is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out(drive);
  if (unc) out += '\\';
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  // An absolute second part does not replace the first: "C:\a" and "\b" give "C:\a\b".
  return clean(std::string(a) + "\\" + std::string(b));
}

std::string dir_of(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  std::string_view drive = drive_of(path);
  if (sep == std::string_view::npos) return drive.empty() ? "." : std::string(drive) + ".";
  // The separator stays in, so the folder of "C:\x" is "C:\" and not the drive-relative "C:".
  return clean(path.substr(0, sep + 1));
}

std::string base_of(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && is_sep(path.back())) path.remove_suffix(1);
  size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos && path.size() > 1) path.remove_prefix(sep + 1);
  return std::string(path);
}

}  // namespace corvane::platform
