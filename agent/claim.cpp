// corvane-agent claim: links this PC to a shop with an installation code.

#include <cstdio>

#include "agent/commands.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/enrol/enrol.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/pipeline/owner.hpp"

namespace corvane::agent {

Result<void> cmdClaim(const Args& args) {
  if (args.empty()) {
    return failf(
        "usage: corvane-agent claim <installation code>\n"
        "Ask whoever manages your shops for one - they can create it from\n"
        "the Corvane platform, under the shop.");
  }
  // A code typed with a blank in it is sent as one word.
  std::string code;
  for (const auto& w : args) code += w;

  if (auto r = paths::EnsureState(); !r) return r;
  const std::string cfg_path = paths::AgentConfig();
  auto [cfg, load_err] = config::Load(cfg_path);
  if (load_err) return fail(*load_err);

  const std::string base = enrol::ChooseBase(cfg.CloudBase);
  auto boot = enrol::Claim(Context::background(), base, code);
  if (!boot) return fail(boot.error());
  auto stored = enrol::StoreClaim(cfg, *boot, base, cfg_path, paths::BrokerCA());
  if (!stored) return fail(stored.error());

  std::string out = fmt::format("linked to {} ({}.{})\nsettings written to {}\nrestart the agent for it to take effect.\n",
                                boot->SiteName, boot->ClientSlug, boot->SiteSlug, cfg_path);
  // The process running recognition looks at the settings every ten seconds and rebuilds.
  if (auto owner = pipeline::LookAtOwner(paths::StateRoot()); owner.Held) {
    const bool window = owner.Record && owner.Record->Program == pipeline::kProgramWindow;
    out += fmt::format("{} takes the new settings by itself within ten seconds.\n",
                       window ? "the running Corvane window" : "the running agent");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace corvane::agent
