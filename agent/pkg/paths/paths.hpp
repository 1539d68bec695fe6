#pragma once
// Where every file lives. Nothing is cached: each call reads the environment afresh.

#include <string>

#include "agent/pkg/core/error.hpp"

namespace corvane::paths {

std::string StateRoot();
std::string InstallRoot();
std::string AgentConfig();
std::string BrokerCA();
std::string SpoolDir();
std::string EngineLog();
// The agent's own log where it runs as a service without a console.
std::string AgentLog();
std::string APICredentials();
// The engine's own data folder (credentials, cameras, saved face images).
std::string EngineData();
std::string CamerasFile();

// Creates the state root, then the spool folder, owner-only; existing folders are fine.
[[nodiscard]] Result<void> EnsureState();

}  // namespace corvane::paths
