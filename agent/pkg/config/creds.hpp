#pragma once
// The engine API's user name and password, read from the file the engine writes.

#include <mutex>
#include <string>
#include <utility>

namespace corvane::config {

struct UserPass {
  std::string user;
  std::string password;
  bool operator==(const UserPass&) const = default;
};

// Reads the engine credentials file; a missing or unreadable file gives two empty texts.
UserPass EngineCredentials(const std::string& path);

// Shared by every engine client. Credentials known at start are fixed; otherwise the file
// is followed until it yields a user name.
class Creds {
 public:
  Creds(std::string path, std::string user, std::string pass);

  // The user name and password to use now.
  UserPass Get();
  // True when it has just taken new, usable credentials from the file.
  bool Refresh();

 private:
  const std::string path_;
  std::mutex mu_;  // held while the file is read, so a user and password always belong together
  std::string user_;
  std::string pass_;
  const bool fixed_;
};

}  // namespace corvane::config
