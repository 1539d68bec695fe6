// The state shared through one group: root owns it, the group may read and write it, new
// files keep the group (setgid folders), and others get nothing.

#include "agent/pkg/platform/owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {

namespace {

std::optional<gid_t> group_id(const std::string& group) {
  struct group* g = ::getgrnam(group.c_str());
  if (g == nullptr) return std::nullopt;
  return g->gr_gid;
}

bool member(const std::string& group, const std::string& user) {
  struct group* g = ::getgrnam(group.c_str());
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (user == *m) return true;
  }
  struct passwd* pw = ::getpwnam(user.c_str());
  return pw != nullptr && pw->pw_gid == g->gr_gid;
}

// Runs one of the system's account tools; its own complaint becomes the error.
Result<void> account_tool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessSpec spec{.program = tool, .args = args, .env = environment()};
  if (!look_path(tool)) {
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      if (auto p = look_path(dir + tool)) {
        spec.program = *p;
        break;
      }
    }
  }
  auto r = run_captured(spec, std::chrono::seconds(60));
  if (!r) return fail(wrap(r.error(), tool));
  if (!r->status.success()) {
    std::string why(trim_space(r->err));
    return failf("{}: {}{}", tool, r->status.text(), why.empty() ? "" : ": " + why);
  }
  return {};
}

// The group gets what the owner has; others nothing; folders keep new files in the group.
Result<void> share_one(const std::string& path, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(path_error("stat", path, errno));
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return fail(path_error("chown", path, errno));
  if (S_ISLNK(st.st_mode)) return {};
  mode_t owner = st.st_mode & S_IRWXU;
  mode_t mode = owner | (owner >> 3);
  if (S_ISDIR(st.st_mode)) mode |= S_ISGID;
  if (::chmod(path.c_str(), mode) != 0) return fail(path_error("chmod", path, errno));
  return {};
}

}  // namespace

bool is_admin() { return ::geteuid() == 0; }

Result<Shared> share_state(const ShareSpec& spec) {
  Shared out{.group = spec.group};
  auto gid = group_id(spec.group);
  if (!gid) {
    if (auto r = account_tool("groupadd", {"--system", spec.group}); !r) return fail(r.error());
    gid = group_id(spec.group);
    if (!gid) return failf("group {} was not created", spec.group);
    out.group_created = true;
  }

  if (::chown(spec.state_root.c_str(), 0, *gid) != 0) return fail(path_error("chown", spec.state_root, errno));
  if (::chmod(spec.state_root.c_str(), 02770) != 0) return fail(path_error("chmod", spec.state_root, errno));
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(spec.state_root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (auto r = share_one(it->path().string(), *gid); !r) return fail(r.error());
  }
  if (ec) return fail(wrap(Error(ec.message()), spec.state_root));

  if (!spec.machine_key.empty()) {
    if (::access(spec.machine_key.c_str(), F_OK) != 0) {
      // The key is made on first use; make it now so its rights can be set.
      if (auto r = protect("x"); !r) return fail(r.error());
    }
    if (::chown(spec.machine_key.c_str(), 0, *gid) != 0) return fail(path_error("chown", spec.machine_key, errno));
    if (::chmod(spec.machine_key.c_str(), 0640) != 0) return fail(path_error("chmod", spec.machine_key, errno));
  }
  if (!spec.key_dir.empty()) {
    if (::chown(spec.key_dir.c_str(), 0, *gid) != 0) return fail(path_error("chown", spec.key_dir, errno));
    if (::chmod(spec.key_dir.c_str(), 0750) != 0) return fail(path_error("chmod", spec.key_dir, errno));
  }

  if (!spec.user.empty() && spec.user != "root") {
    if (::getpwnam(spec.user.c_str()) == nullptr) return failf("there is no user {} to add to group {}", spec.user, spec.group);
    if (!member(spec.group, spec.user)) {
      if (auto r = account_tool("usermod", {"-a", "-G", spec.group, spec.user}); !r) return fail(r.error());
      out.user_added = true;
    }
  }
  return out;
}

}  // namespace corvane::platform
