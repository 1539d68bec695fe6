#pragma once
// One advisory lock for every writer of agent.json (the agent's claim, setup, the desktop),
// and the read-modify-write that keeps one writer from undoing another's change.

#include <chrono>
#include <functional>
#include <string>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/platform/filelock.hpp"

namespace corvane::config {

// How long a writer waits for another to finish.
inline constexpr std::chrono::seconds kLockWait{10};

// The lock file beside the settings file: `config_path` + ".lock".
[[nodiscard]] std::string LockPath(const std::string& config_path);

// Takes the settings lock, waiting at most kLockWait (and no longer than `ctx` allows).
[[nodiscard]] Result<platform::FileLock> LockSettings(const std::string& config_path,
                                                      const Context& ctx = Context::background());

// Loads the file while the caller holds the lock (Load itself would take it for its rewrite).
[[nodiscard]] Loaded LoadLocked(const std::string& path);

// Under the lock: loads the file as it is now, lets `change` alter that copy and saves it, so
// whatever another program changed meanwhile stays. A file that fails to load is not written:
// the load error is returned. Returns the settings as saved.
[[nodiscard]] Result<Config> Update(const std::string& path, const std::function<Result<void>(Config&)>& change,
                                    const Context& ctx = Context::background());

}  // namespace corvane::config
