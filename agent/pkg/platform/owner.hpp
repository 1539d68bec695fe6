#pragma once
// Who may use the machine-wide state: the service and the signed-in staff member share it
// through one group.

#include <string>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// True when this program runs with the system's full rights.
[[nodiscard]] bool is_admin();

struct ShareSpec {
  std::string group = "corvane";
  std::string state_root;
  std::string machine_key;  // created when missing
  std::string key_dir;      // the key's own folder, opened to the group; empty: left alone
  std::string user;         // added to the group; empty or the administrator: nobody
};

struct Shared {
  std::string group;
  bool group_created = false;
  bool user_added = false;  // false also when the user already belonged
};

// Creates the group when missing, hands the state root and everything below it to the group
// (folders keep new files in it; the owner's rights are mirrored to the group, others get
// nothing), makes the machine key readable by the group and adds `user` to it.
[[nodiscard]] Result<Shared> share_state(const ShareSpec& spec);

}  // namespace corvane::platform
