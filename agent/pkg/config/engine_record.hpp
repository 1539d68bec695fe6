#pragma once
// How the engine is started. On a shared install the command line comes from a record only the
// administrator can write, never from the group-writable settings, so no member of the group
// can make the service or another member run a program of their choosing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/core/error.hpp"

namespace corvane::config {

struct EngineCommand {
  std::string program;  // absolute
  std::vector<std::string> args;
  std::string dir;  // working folder

  bool operator==(const EngineCommand&) const = default;
};

// Writes the record at `path` (setup, as the administrator).
[[nodiscard]] Result<void> SaveEngineRecord(const EngineCommand& cmd, const std::string& path);
// Reads the record at `path`; nothing when there is none.
[[nodiscard]] Result<std::optional<EngineCommand>> LoadEngineRecord(const std::string& path);

// The command line that starts the engine. From the settings (a relative program is taken
// against `install_root`, an empty folder means `install_root`); on a shared install only from
// the administrator's record, whose program and folder nobody else may change. When the
// settings name another command there, `warn` hears of it once per call.
[[nodiscard]] Result<EngineCommand> EngineCommandFor(const Config& cfg, const std::string& install_root,
                                                     const std::function<void(std::string_view)>& warn = {});

}  // namespace corvane::config
