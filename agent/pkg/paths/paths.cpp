/*
 * Derives the agent's paths from two starting points: the state root, for data, and the folder of
 * the running program. The file getters join a fixed name to StateRoot(), so a changed
 * CORVANE_DATA_DIR moves them on the next call.
 */
#include "agent/pkg/paths/paths.hpp"

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::paths {

std::string StateRoot() {
  std::string dir = platform::getenv("CORVANE_DATA_DIR");
  // A path that can't be made absolute is used as given.
  if (!dir.empty()) return platform::absolute(dir).value_or(dir);
  return platform::default_state_root();
}

std::string InstallRoot() {
  auto self = platform::self_path();
  if (!self) return ".";
  // Links are resolved before the folder is cut off, so a program started through a symlink yields
  // the folder of the real file.
  return platform::dir_of(platform::resolve_links(*self).value_or(*self));
}

std::string AgentConfig() { return platform::join(StateRoot(), "agent.json"); }
std::string BrokerCA() { return platform::join(StateRoot(), "broker-ca.crt"); }
std::string SpoolDir() { return platform::join(StateRoot(), "spool"); }
std::string EngineLog() { return platform::join(StateRoot(), "engine.log"); }
std::string AgentLog() { return platform::join(StateRoot(), "logs/agent.log"); }
std::string EngineData() { return platform::join(StateRoot(), "data"); }
std::string APICredentials() { return platform::join(StateRoot(), "data/api_credentials.txt"); }
std::string CamerasFile() { return platform::join(StateRoot(), "data/cameras.json"); }

Result<void> EnsureState() {
  if (auto r = platform::make_dirs(StateRoot()); !r) return r;
  return platform::make_dirs(SpoolDir());
}

}  // namespace corvane::paths
