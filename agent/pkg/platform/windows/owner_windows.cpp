// The state under the program-data folder is shared with every account of the PC through the
// built-in Users group: they may read and change it, and what is created below inherits that.
// The engine the administrator installs lives beside it, in a folder only administrators change.

#include "agent/pkg/platform/windows/win.hpp"

#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {

// Asks about the rights in force now, not the account's group list: under User Account Control, an
// administrator's program that was not elevated gets false.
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

// Reads the folder's access list, merges in one entry for Users and writes it back, so other
// accounts' entries stay. Each step runs only if the one before succeeded, and rc carries the
// first failure past the shared clean-up.
Result<Shared> share_state(const ShareSpec& spec) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users)) {
    return fail(win::call_error("users group", GetLastError()));
  }
  EXPLICIT_ACCESSW ea{};
  // Leaves out WRITE_DAC and WRITE_OWNER, so this entry lets users work with the files but not
  // change who has access.
  ea.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(users);

  std::wstring root = win::wide(spec.state_root);
  // old_acl points into sd and is not freed by itself; new_acl is a separate allocation.
  PACL old_acl = nullptr, new_acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(root.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                                   nullptr, &sd);
  if (rc == ERROR_SUCCESS) rc = SetEntriesInAclW(1, &ea, old_acl, &new_acl);
  if (rc == ERROR_SUCCESS) {
    // Setting the list by name also passes the inheritable entry on to what already exists below
    // the folder.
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
namespace {

// What the administrator runs lives in a folder of its own: the state folder is every account's.
std::string admin_engine_dir() { return join(program_data_dir(), "Corvane-engine"); }

// Holds its own copy of the identifier, so it outlives the system buffer it came from. Empty bytes
// mean the lookup failed. The cast is there because the Windows calls take a non-const pointer.
struct Sid {
  std::vector<BYTE> bytes;
  [[nodiscard]] PSID get() const { return const_cast<BYTE*>(bytes.data()); }
};

Sid well_known(WELL_KNOWN_SID_TYPE type) {
  Sid sid{std::vector<BYTE>(SECURITY_MAX_SID_SIZE)};
  DWORD n = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(type, nullptr, sid.get(), &n)) return {};
  // The call sets n to the length really used, and the spare bytes are cut off.
  sid.bytes.resize(n);
  return sid;
}

Sid copy_of(PSID sid) {
  // The length is read from the identifier itself, so sid must point to a valid one.
  return Sid{std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid))};
}

Sid from_text(const wchar_t* text) {
  PSID p = nullptr;
  if (!ConvertStringSidToSidW(text, &p)) return {};
  Sid sid = copy_of(p);
  LocalFree(p);
  return sid;
}

// The accounts that may own and change what the administrator runs: the Administrators group,
// the system, the installer service, the group's members (where the system makes a file's
// creator its owner, an administrator's files are theirs), and this account when it is an
// administrator itself.
const std::vector<Sid>& admin_sids() {
  // Built once, on first use, and kept for the life of the process: a later change to the group's
  // members is seen only after a restart.
  static const std::vector<Sid> sids = [] {
    std::vector<Sid> v{well_known(WinBuiltinAdministratorsSid), well_known(WinLocalSystemSid),
                       from_text(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464")};
    wchar_t group[256], domain[256];
    DWORD n = 256, d = 256;
    SID_NAME_USE use;
    LOCALGROUP_MEMBERS_INFO_0* members = nullptr;
    DWORD read = 0, total = 0;
    // The group is looked up by its identifier because its name differs between Windows languages,
    // and the member query accepts only a name.
    if (!v[0].bytes.empty() && LookupAccountSidW(nullptr, v[0].get(), group, &n, domain, &d, &use) &&
        NetLocalGroupGetMembers(nullptr, group, 0, reinterpret_cast<BYTE**>(&members), MAX_PREFERRED_LENGTH, &read,
                                &total, nullptr) == NERR_Success) {
      for (DWORD i = 0; i < read; i++) v.push_back(copy_of(members[i].lgrmi0_sid));
    }
    if (members) NetApiBufferFree(members);
    HANDLE token = nullptr;
    if (is_admin() && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      std::vector<BYTE> buf(256);
      DWORD got = 0;
      if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
        // The structure points to an identifier stored inside buf, so it is copied before buf goes
        // away.
        v.push_back(copy_of(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid));
      }
      CloseHandle(token);
    }
    // Failed lookups left empty entries, and EqualSid must not be given one.
    std::erase_if(v, [](const Sid& s) { return s.bytes.empty(); });
    return v;
  }();
  return sids;
}

bool is_admin_sid(PSID sid) {
  for (const Sid& s : admin_sids()) {
    if (EqualSid(sid, s.get())) return true;
  }
  return false;
}

// Gives DOMAIN\name where the account can be resolved, otherwise the identifier as text, such as
// for a deleted account.
std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
    return d > 0 ? win::narrow(std::wstring(domain) + L"\\" + name) : win::narrow(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win::narrow(text);
  LocalFree(text);
  return out;
}

// Rights that change the object itself, and the fewer that matter on a folder above it: adding
// an entry there replaces nothing, renaming or removing one does.
constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                 WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// An entry that only lets users add files to a folder above passes this mask, since that right is
// the FILE_WRITE_DATA bit. The same entry on the checked object itself is refused by kChanges.
constexpr ACCESS_MASK kReplacesBelow = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// One file or folder, itself and not what a link in its place leads to.
Result<void> check_one(const std::wstring& path, ACCESS_MASK forbidden, bool* is_link = nullptr) {
  const std::string shown = win::narrow(path);
  // The owner, the access list and the link attribute are all read through this one handle, so
  // they describe the same object even if the name is reused meanwhile.
  win::Handle h(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(win::path_error("check the rights of", shown, GetLastError()));
  if (is_link) {
    BY_HANDLE_FILE_INFORMATION info{};
    *is_link = GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win::path_error("check the rights of", shown, rc));
  // Frees the descriptor on each return below. owner and dacl point into it, so it has to live
  // until the loop is done.
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } free_sd{sd};
  // The owner matters even under a strict list, because Windows lets an object's owner rewrite its
  // access list.
  if (owner == nullptr || !is_admin_sid(owner)) {
    return failf("{} belongs to {}, not to the administrators", shown, owner ? account_name(owner) : "nobody");
  }
  // A missing list grants everyone full access. An empty one grants nobody anything and passes the
  // loop below.
  if (dacl == nullptr) return failf("{} can be changed by every account of this PC", shown);
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only for what is created below it.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // Only granting entries count. Denials are not subtracted, so a right that is granted to an
    // account and also denied to it is still refused here, which errs on the strict side.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    // The callback type starts with the same fields, so this cast fits both. Its condition is not
    // evaluated: a conditional grant counts as a grant.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID who = &allowed->SidStart;
    if ((allowed->Mask & forbidden) != 0 && !is_admin_sid(who)) {
      return failf("{} can be changed by {}", shown, account_name(who));
    }
  }
  return {};
}

// `path` and every folder above it, up to the drive's root.
Result<void> check_chain(const std::filesystem::path& path) {
  if (auto r = check_one(path.native(), kChanges); !r) return r;
  for (auto p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (auto r = check_one(p.native(), kReplacesBelow); !r) return r;
    // The parent of a root is the root itself, so without this the loop would not end.
    if (p == p.root_path()) break;
  }
  return {};
}

// Opens without FILE_FLAG_OPEN_REPARSE_POINT, so unlike check_one it follows links and gives the
// place they lead to.
std::optional<std::filesystem::path> final_path(const std::wstring& path) {
  win::Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    // On success n excludes the terminator, otherwise it is the size needed with it. A path of 300
    // characters first returns 301, then 300 in the enlarged buffer, which is cut to fit.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // The share form is tested first, as it also begins with the shorter prefix.
  // \\?\UNC\server\share becomes \\server\share, and \\?\C:\x becomes C:\x.
  if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
  return std::filesystem::path(buf);
}

}  // namespace

// Windows shares the state through the folder's inherited rights (share_state above), and the
// engine runs under the account of whoever starts the program.
bool shared_state() { return false; }
// Setting CORVANE_DATA_DIR switches the recorded engine off, and runtime_dir then answers with a
// folder under the state root instead of the administrators' one.
bool engine_from_record() { return getenv("CORVANE_DATA_DIR").empty(); }
void share_new_files() {}
std::optional<Account> service_account() { return std::nullopt; }
Result<void> drop_to_service_account() { return {}; }
std::string runtime_dir(const std::string& state_root) {
  return engine_from_record() ? join(admin_engine_dir(), "runtime") : join(state_root, "runtime");
}
std::string engine_record_path() { return join(admin_engine_dir(), "engine.json"); }

// Creates the folder, replaces its owner and access list, then has check_admin_only confirm the
// result. That check covers the folders above too, so the call can fail although this folder's own
// rights were set.
Result<void> make_admin_only_dir(const std::string& dir) {
  if (auto r = make_dirs(dir); !r) return r;
  // Administrators and the system change it; every account reads and runs it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The P cuts off entries inherited from the parent, and OICI hands these three on to files and
  // folders created inside.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &sd, nullptr)) {
    return fail(win::call_error("security descriptor", GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // dacl and owner point into sd, so it is freed only after they have been applied.
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring w = win::wide(dir);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return fail(win::path_error("close to other accounts", dir, rc));
  return check_admin_only(dir);
}

Result<void> check_admin_only(const std::string& path) {
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(win::wide(path))).lexically_normal();
  if (auto r = check_chain(full); !r) return r;
  auto real = final_path(full.native());
  if (!real) return fail(win::path_error("resolve", win::narrow(full.native()), GetLastError()));
  // Letter case is ignored, so a path that differs only in case is not walked twice.
  if (_wcsicmp(real->c_str(), full.c_str()) != 0) return check_chain(*real);
  return {};
}

// Stops at the first entry others could change. The top folder and those above it go through
// check_admin_only; everything below needs only check_one, as its parents have been checked by
// then.
Result<void> check_admin_only_tree(const std::string& dir) {
  if (auto r = check_admin_only(dir); !r) return r;
  // A list of folders still to visit takes the place of recursion, so depth costs no stack.
  std::vector<std::wstring> folders{win::wide(dir)};
  while (!folders.empty()) {
    std::wstring folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return fail(win::path_error("list", win::narrow(folder), GetLastError()));
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = folder + L"\\" + name;
      if (auto r = check_one(child, kChanges); !r) {
        // The search handle has no owning wrapper, so it is closed by hand before this early
        // return.
        FindClose(find);
        return r;
      }
      // A link is checked, not followed.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        folders.push_back(std::move(child));
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  return {};
}

Result<void> check_local_listener(int) { return {}; }
Result<void> check_connection_owner(std::string_view, int, std::string_view, int) { return {}; }

}  // namespace corvane::platform
