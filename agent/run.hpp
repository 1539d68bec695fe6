#pragma once
// Pieces of the run command that are worth testing on their own.

#include <string>

#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::agent {

inline constexpr const char* kAgentVersion = CORVANE_VERSION;

// The agent's heartbeat body: compact JSON, keys sorted. With no supervisor the engine keys
// are left out; probe failures only leave their keys out.
std::string heartbeat(spool::Spool& spool, const engine::Supervisor* supervisor);


}  // namespace corvane::agent
