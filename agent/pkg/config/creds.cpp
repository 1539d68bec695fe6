/*
 * Parses separator-split lines into a user name and password and keeps the pair behind a mutex.
 * Get reads the file only while no user name is held; Refresh rereads it on request and compares.
 * Both leave the file alone when either value was given at construction.
 */
#include "agent/pkg/config/creds.hpp"

#include <fstream>

#include "agent/pkg/core/text.hpp"

namespace corvane::config {

namespace {
// Longer lines end the reading, as a line scanner with a 64 KiB buffer would.
constexpr size_t kMaxLine = 64 * 1024;
}

UserPass EngineCredentials(const std::string& path) {
  UserPass out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= kMaxLine) break;
    std::string_view l = trim_space(line);
    // '=' is looked for first, so "password:a=b" gives the key "password:a", which matches neither
    // name.
    size_t sep = l.find('=');
    if (sep == std::string_view::npos) sep = l.find(':');
    if (sep == std::string_view::npos) continue;
    std::string_view key = trim_space(l.substr(0, sep));
    std::string_view value = trim_space(l.substr(sep + 1));
    if (key == "username") {
      out.user = value;
    } else if (key == "password") {
      out.password = value;
    }
  }
  return out;
}

// fixed_ tests the members, not the moved-from arguments; this relies on user_ and pass_ being
// declared before it.
Creds::Creds(std::string path, std::string user, std::string pass)
    : path_(std::move(path)), user_(std::move(user)), pass_(std::move(pass)), fixed_(!user_.empty() || !pass_.empty()) {}

UserPass Creds::Get() {
  std::lock_guard lock(mu_);
  if (user_.empty() && !fixed_) {
    UserPass read = EngineCredentials(path_);
    user_ = read.user;
    pass_ = read.password;
  }
  return {user_, pass_};
}

bool Creds::Refresh() {
  std::lock_guard lock(mu_);
  if (fixed_) return false;
  UserPass read = EngineCredentials(path_);
  if (read.user == user_ && read.password == pass_) return false;
  user_ = read.user;
  pass_ = read.password;
  return !user_.empty();
}

}  // namespace corvane::config
