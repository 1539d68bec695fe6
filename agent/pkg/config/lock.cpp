/*
 * Serialises writers of the settings through a separate lock file. Update holds the lock across
 * load, change and save, so the next writer starts from the saved result; a failed load or change
 * returns before the save.
 */
#include "agent/pkg/config/lock.hpp"

namespace corvane::config {

std::string LockPath(const std::string& config_path) { return config_path + ".lock"; }

Result<platform::FileLock> LockSettings(const std::string& config_path, const Context& ctx) {
  auto lock = platform::FileLock::Acquire(ctx.with_timeout(kLockWait), LockPath(config_path));
  if (!lock) return fail(wrapf(lock.error(), "settings are busy: {}", lock.error()));
  return lock;
}

Result<Config> Update(const std::string& path, const std::function<Result<void>(Config&)>& change,
                      const Context& ctx) {
  // Held by a local, so each return below gives the lock up.
  auto lock = LockSettings(path, ctx);
  if (!lock) return fail(lock.error());
  auto [current, err] = LoadLocked(path);
  if (err) return fail(*err);
  if (auto r = change(current); !r) return fail(r.error());
  if (auto r = current.Save(path); !r) return fail(r.error());
  return current;
}

}  // namespace corvane::config
