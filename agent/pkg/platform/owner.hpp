#pragma once
// Who may use the machine-wide state: the service and the signed-in staff member share it
// through one group, and nothing the administrator or the service runs may be changed by
// another account.

#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform {

// The service account the agent runs under on a shared install, and the group staff join.
inline constexpr std::string_view kServiceAccount = "corvane";

// True when this program runs with the system's full rights.
[[nodiscard]] bool is_admin();

// True when the state is the machine-wide one that the service and staff share through the
// group (no CORVANE_DATA_DIR on a system where file modes do the sharing). Windows shares
// through the folder's inherited rights instead and answers false.
[[nodiscard]] bool shared_state();

// True when the engine started is only the one setup recorded as the administrator
// (engine_record_path), whatever the settings say: for the machine-wide state, which other
// accounts can change (no CORVANE_DATA_DIR).
[[nodiscard]] bool engine_from_record();

struct Account {
  unsigned uid = 0;
  unsigned gid = 0;
  std::string name;
};

// On a shared install, files this program (or a program it starts) creates without naming a
// mode are open to the group and closed to others; elsewhere nothing changes.
void share_new_files();

// The service account, when the system has it.
[[nodiscard]] std::optional<Account> service_account();

// On a shared install, a program started by the administrator becomes the service account
// for good (its groups, group and user, checked to be irreversible) before it touches the
// state. Elsewhere, and for any other account, nothing changes.
[[nodiscard]] Result<void> drop_to_service_account();

// Where the private Python environment lives. On a shared install that is a folder beside the
// state that only the administrator may change, since the group may rename anything in the
// state root; elsewhere "runtime" below the state root.
[[nodiscard]] std::string runtime_dir(const std::string& state_root);

// The administrator's record of the engine command line setup installed (beside the
// machine key).
[[nodiscard]] std::string engine_record_path();

// Makes `dir` (and what it lacks above it) a folder only the administrator may change, whatever
// it inherits; what is later created below it inherits the same.
[[nodiscard]] Result<void> make_admin_only_dir(const std::string& dir);

// Fails unless `path`, every folder above it and whatever its links lead to belong to the
// administrator and no other account can change them.
[[nodiscard]] Result<void> check_admin_only(const std::string& path);

// Fails unless every file and folder below `dir` (links not followed) belongs to the
// administrator and no other account can change it; the error names the first that doesn't.
[[nodiscard]] Result<void> check_admin_only_tree(const std::string& dir);

// Before a secret goes to 127.0.0.1:`port`: fails when a program of an account other than this
// one, the service account or the administrator listens there. The error says what is known of
// the listener. Nobody listening is no failure: nothing can be sent then.
[[nodiscard]] Result<void> check_local_listener(int port);

// Before a secret goes over an open connection from `local_ip`:`local_port` to
// `peer_ip`:`peer_port` (addresses as text): when the peer is this PC's loopback, fails unless
// the socket that accepted this very connection belongs to this account, the service account
// or the administrator, or when that socket can't be found. The error says what is known of
// the listener. A peer elsewhere is no concern of this check.
[[nodiscard]] Result<void> check_connection_owner(std::string_view local_ip, int local_port, std::string_view peer_ip,
                                                  int peer_port);

struct ShareSpec {
  std::string group = std::string(kServiceAccount);
  std::string state_root;
  std::string machine_key;  // created when missing
  std::string key_dir;      // the key's own folder, opened to the group; empty: left alone
  std::string user;         // added to the group; empty or the administrator: nobody
  // The account that owns the state's contents, made (in `group`) when missing; empty: the
  // administrator keeps them.
  std::string account = std::string(kServiceAccount);
};

struct Shared {
  std::string group;
  bool group_created = false;
  bool account_created = false;
  bool user_added = false;  // false also when the user already belonged
};

// Creates the group and the service account when missing, hands the state root's contents to
// the service account and the group (folders keep new files in the group; the owner's rights
// are mirrored to the group, others get nothing; links are never followed), makes the machine
// key readable by the group and adds `user` to it.
[[nodiscard]] Result<Shared> share_state(const ShareSpec& spec);

}  // namespace corvane::platform
