// The demo bundle's part of setup: the unlock, the shop claim, the cameras.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agent/cmd/corvane-setup/setup.hpp"
#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/enrol/enrol.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries out the steps of setup that a demo bundle calls for: opening it with an unlock code,
// linking the PC to a shop and posting its cameras to the engine. The order is left to the caller.
// A bundle that is absent or unreadable gives an empty optional and no error, while one that is
// too big, does not parse or stays locked after three tries is an error. The claim and the
// standalone flag both go into the agent's settings file; the cameras need a running engine.
Result<std::optional<demo::Payload>> unlockDemo(Console& c, const std::string& source) {
  const std::string path = platform::join(source, kBundleName);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::optional<demo::Payload>();
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > demo::kMaxBundle) {
    return failf("the demo bundle {} is {} bytes, far more than a demo bundle holds. Unpack the release again", path,
                 size);
  }
  auto bundle = platform::read_file(path);
  if (!bundle) return std::optional<demo::Payload>();

  c.out << "\n  This is a demo release with the cameras already set up.\n"
           "  It needs the unlock code you were given.\n\n";
  for (int attempt = 0; attempt < 3; attempt++) {
    c.out << "  Unlock code: " << std::flush;
    std::string line;
    // At the end of input an empty code is tried, so scripted input that runs out still ends after
    // three attempts.
    if (!std::getline(c.in, line)) line.clear();
    auto content = demo::Open(line, *bundle);
    if (!content) {
      c.out << "  " << content.error().text() << "\n";
      continue;
    }
    auto decoded = demo::Decode(*content);
    // Not worth another try: the code was right, and opening the bundle again would give the same
    // content.
    if (decoded.err) return fail(wrapf(*decoded.err, "the bundle unlocked but did not parse: {}", *decoded.err));
    c.out << "\n" << std::flush;
    return std::optional<demo::Payload>(std::move(decoded.payload));
  }
  return failf(
      "no valid unlock code after three tries. Check it with whoever gave you this release and run setup again");
}

// An empty base means the default head office. The settings are loaded after head office has
// agreed, so a refused code leaves them untouched.
Result<std::string> claimShop(const std::string& code, const std::string& base) {
  const std::string used = base.empty() ? std::string(contract::headoffice::DefaultBase()) : base;
  Context ctx = Context::background().with_timeout(30s);
  auto boot = enrol::Claim(ctx, used, code);
  if (!boot) return fail(boot.error());
  const std::string path = paths::AgentConfig();
  auto loaded = config::Load(path);
  if (loaded.err) return fail(*loaded.err);
  auto saved = enrol::StoreClaim(loaded.config, *boot, used, path, paths::BrokerCA());
  if (!saved) return fail(saved.error());
  return boot->SiteName;
}

// Stops at the first failure and leaves the cameras added so far in place. Status 409 is passed
// over, so one such answer does not keep the others from being added.
Result<void> addCameras(const std::vector<demo::Camera>& cameras, const std::string& base) {
  auto who = engineCredential();
  if (!who) return fail(who.error());
  const net::HttpClient http;
  for (demo::Camera cam : cameras) {
    // cam is a copy, so the caller's list keeps its 0. A camera with port 8554 is sent as it is.
    if (cam.Port == 0) cam.Port = 554;
    net::Request req{.method = "POST",
                     .url = base + std::string(contract::engine::kCameras),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = json::dump(json::Ordered(cam)),
                     .timeout = 30s};
    if (!who->user.empty()) req.basic = net::BasicAuth{who->user, who->password};
    auto resp = http.send(Context::background(), req, 4096);
    if (!resp) return fail(wrapf(resp.error(), "adding camera {}: {}", cam.ID, resp.error()));
    if (resp->status >= 300 && resp->status != 409) {
      return failf("adding camera {}: {}: {}", cam.ID, resp->status_line, trim_space(resp->body));
    }
  }
  return {};
}

// A missing file gives an empty user, for which addCameras sends no credentials; other read errors
// are passed on.
Result<EngineUser> engineCredential() {
  bool missing = false;
  auto text = platform::read_file(paths::APICredentials(), &missing);
  if (!text) {
    if (missing) return EngineUser{};
    return fail(text.error());
  }
  EngineUser out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a further newline nl is npos and substr takes the rest, so a last line that is not
    // terminated still counts. Both prefixes are nine characters long.
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("username=")) out.user = trim_space(line.substr(9));
    if (line.starts_with("password=")) out.password = trim_space(line.substr(9));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<void> markStandalone() {
  // Re-read under the settings lock: only the flag changes.
  auto saved = config::Update(paths::AgentConfig(), [](config::Config& cfg) -> Result<void> {
    cfg.Standalone = true;
    return {};
  });
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace corvane::setup
