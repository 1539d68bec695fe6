#pragma once
// Claiming a PC for a shop with an installation code, and storing what head office answers.
//
//   ChooseBase(cloud_base)          CORVANE_CLOUD, else cloud_base, else the built-in base.
//   Claim(ctx, base, code)          POST <base>/api/agent/enrol; the Bootstrap, or an error
//                                   whose text can be shown to shop staff as it is.
//   SaveCA(pem, path)               writes a CA text (0600); "" when the text is blank.
//   StoreClaim(settings, boot, base, config_path, ca_path)
//                                   the one way to keep a successful claim: the settings with
//                                   the claim applied (Apply) are saved and the CA put in
//                                   place together, or neither file changes.
//
// Claim refuses plain http:// except to this PC's own address, so an installation code and
// the broker password it buys never cross a network unencrypted.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::enrol {

using Bootstrap = contract::headoffice::Bootstrap;

inline constexpr std::chrono::seconds kClaimTimeout{30};
inline constexpr size_t kAnswerLimit = 65536;

extern const Error ErrNoServer;    // "no server address configured (set cloud_base or CORVANE_CLOUD)"
extern const Error ErrIncomplete;  // "head office returned an incomplete setup"

// The head-office base a claim goes to: CORVANE_CLOUD when non-empty, else `cloud_base` when
// non-empty, else the built-in one.
[[nodiscard]] std::string ChooseBase(std::string_view cloud_base);

// Exchanges an installation code for the shop's setup, within 30 s on top of `ctx`.
// `client` only matters to callers that must trust other CAs; its own time limit, if any,
// also applies.
[[nodiscard]] Result<Bootstrap> Claim(const Context& ctx, std::string_view base, std::string_view code,
                                      const net::HttpClient& client = net::HttpClient());

// Writes `pem` to `path` (owner-only, replacing the file in one step) and returns `path`;
// writes nothing and returns "" when `pem` is empty or white space.
[[nodiscard]] Result<std::string> SaveCA(std::string_view pem, const std::string& path);

// A copy of `settings` with the claim applied: tenant, shop, broker and agent token from
// `boot`, "cloud_base" = `base` as given, the desktop sign-in cleared, standalone off.
// "broker_ca_file" is left for StoreClaim.
[[nodiscard]] config::Config Apply(const config::Config& settings, const Bootstrap& boot, std::string_view base);

// Keeps a successful claim: Apply, then the CA written under a temporary name, the settings
// saved to `config_path`, and the CA renamed to `ca_path` ("broker_ca_file" = `ca_path`).
// Without a CA in `boot`, "broker_ca_file" is cleared and an old file at `ca_path` removed.
// A CA text holding no PEM certificate is refused before anything is written; when the save
// fails, both files keep their bytes. Returns the settings as saved.
// It holds the settings lock throughout and applies the claim to the file as it is then, so
// fields other programs changed meanwhile stay; `settings` counts only when there is no file
// yet, and a file that fails to load is refused rather than overwritten.
[[nodiscard]] Result<config::Config> StoreClaim(const config::Config& settings, const Bootstrap& boot,
                                                std::string_view base, const std::string& config_path,
                                                const std::string& ca_path);

}  // namespace corvane::enrol
