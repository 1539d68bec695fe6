/*
 * Finds the program's folders on Linux and does path arithmetic on plain text. An empty
 * PROGRAMDATA counts as unset and gives /var/lib. join and dir_of go through clean, which folds
 * "." and ".." without looking at the disk, so its answer can differ from the real one where links
 * are involved; resolve_links asks the system instead.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string program_data_dir() {
  std::string v = getenv("PROGRAMDATA");
  return v.empty() ? std::string("/var/lib") : v;
}

std::string default_state_root() {
  std::string v = getenv("PROGRAMDATA");
  return v.empty() ? std::string("/var/lib/corvane") : join(v, "Corvane");
}

std::optional<std::string> self_path() {
  // /proc/self/exe is the resolved target; keep argv-free so every program agrees.
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminator, so `n` is the only length.
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::string> resolve_links(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed here. Every part of
  // the path must exist.
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::optional<std::string> absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  std::vector<char> buf(PATH_MAX + 1);
  if (getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  return join(buf.data(), path);
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/a/b/../c" gives "/a/c". Leading ".." steps are kept in a relative path, as in "../../x",
      // but dropped at the root: "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, where clean would give ".".
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  return clean(std::string(a) + "/" + std::string(b));
}

std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not "."; clean removes it elsewhere.
  return clean(path.substr(0, slash + 1));
}

std::string base_of(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size test keeps "/" whole.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace corvane::platform
