// The state under the program-data folder is shared with every account of the PC through the
// built-in Users group: they may read and change it, and what is created below inherits that.

#include "agent/pkg/platform/windows/win.hpp"

#include <aclapi.h>

#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {

bool is_admin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

Result<Shared> share_state(const ShareSpec& spec) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users)) {
    return fail(win::call_error("users group", GetLastError()));
  }
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(users);

  std::wstring root = win::wide(spec.state_root);
  PACL old_acl = nullptr, new_acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(root.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                                   nullptr, &sd);
  if (rc == ERROR_SUCCESS) rc = SetEntriesInAclW(1, &ea, old_acl, &new_acl);
  if (rc == ERROR_SUCCESS) {
    rc = SetNamedSecurityInfoW(root.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl, nullptr);
  }
  if (new_acl) LocalFree(new_acl);
  if (sd) LocalFree(sd);
  FreeSid(users);
  if (rc != ERROR_SUCCESS) return fail(win::path_error("share", spec.state_root, rc));
  return Shared{.group = "Users"};
}

}  // namespace corvane::platform

namespace corvane::platform {

// Windows shares the state through the folder's inherited rights (share_state above), and the
// engine runs under the account of whoever starts the program.
bool shared_state() { return false; }
void share_new_files() {}
std::optional<Account> service_account() { return std::nullopt; }
Result<void> drop_to_service_account() { return {}; }
std::string runtime_dir(const std::string& state_root) { return join(state_root, "runtime"); }
std::string engine_record_path() { return join(dir_of(machine_key_path()), "engine.json"); }
Result<void> check_admin_only(const std::string&) { return {}; }
Result<void> check_admin_only_tree(const std::string&) { return {}; }
Result<void> check_local_listener(int) { return {}; }
Result<void> check_connection_owner(std::string_view, int, std::string_view, int) { return {}; }

}  // namespace corvane::platform
