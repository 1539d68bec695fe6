#pragma once
// agent.json: the settings every program of the system shares.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"

namespace corvane::config {

struct Config {
  std::string ClientID;
  std::string SiteID;
  std::string SiteName;
  std::string BrokerURL;
  std::string BrokerUsername;
  std::string BrokerPassword;  // protected at rest
  std::string BrokerCAFile;
  std::string EngineExe;
  std::string EngineDir;
  // Nothing (written as null) when the list was emptied by a null in the file.
  std::optional<std::vector<std::string>> EngineArgs;
  std::string APIBase;
  std::string APIUser;
  std::string APIPassword;     // protected at rest
  std::string SessionToken;    // protected at rest
  std::string SessionRefresh;  // protected at rest
  std::string SessionEmail;
  std::string CloudBase;
  std::string AgentToken;  // protected at rest
  bool Standalone = false;
  int64_t SpoolMax = 0;
  std::string InstallID;
  // The file the record was loaded from; not written.
  std::string path;

  // Writes the record to `target` (empty: the remembered path) with its secrets protected.
  [[nodiscard]] Result<void> Save(std::string_view target = {}) const;
  // Claimed and has a broker.
  [[nodiscard]] bool Configured() const;
  [[nodiscard]] std::string MQTTClientID() const;
  // A copy that takes the engine's credentials file when neither engine API setting is set.
  [[nodiscard]] Config WithEngineCredentials(const std::string& credentials_path) const;

  bool operator==(const Config&) const = default;
};

[[nodiscard]] Config Defaults();

// The five fields kept protected at rest, with their keys in the file, in the order they are
// processed.
struct SecretField {
  std::string_view key;
  std::string Config::*field;
};
inline constexpr std::array<SecretField, 5> kSecretFields{{
    {"broker_password", &Config::BrokerPassword},
    {"api_password", &Config::APIPassword},
    {"session_token", &Config::SessionToken},
    {"session_refresh", &Config::SessionRefresh},
    {"agent_token", &Config::AgentToken},
}};

struct Loaded {
  Config config;
  std::optional<Error> err;
};

// Reads agent.json. A missing file gives the defaults and no error; a malformed one gives
// the defaults overlaid with what decoded cleanly and "config <path>: <reason>".
[[nodiscard]] Loaded Load(const std::string& path);

// Decodes settings text over `into`, as Load does: keys without regard to case, the last of
// a repeated key wins, null keeps the default, unknown keys are ignored, and a value of the
// wrong type is reported while the other fields still decode.
[[nodiscard]] std::optional<Error> decode(std::string_view text, Config& into);
// The file form: two-space indentation, no trailing line feed, HTML characters escaped.
[[nodiscard]] std::string encode(const Config& c);

// Eight lower-case hexadecimal characters from the system's random source; "x" if it fails.
[[nodiscard]] std::string newInstallID();

}  // namespace corvane::config
