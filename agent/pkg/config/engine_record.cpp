/*
 * Stores the engine's command line as JSON and decides which command starts the engine.
 * EngineCommandFor first builds a command from the settings and returns it unless the platform
 * asks for the record. In that case LoadEngineRecord supplies the command, and the record, the
 * program and its folder must each pass the administrator-only check. An error on that path is
 * returned and never falls back to the settings.
 */
#include "agent/pkg/config/engine_record.hpp"

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::config {

namespace {

constexpr size_t kMaxRecord = 64 * 1024;

// Arguments are joined by plain spaces, so this text is for messages and can't be split back into
// arguments.
std::string shown(const EngineCommand& c) {
  std::string out = c.program;
  for (const auto& a : c.args) out += " " + a;
  return out;
}

}  // namespace

Result<void> SaveEngineRecord(const EngineCommand& cmd, const std::string& path) {
  json::Ordered o;
  o["engine_exe"] = cmd.program;
  o["engine_args"] = cmd.args;
  o["engine_dir"] = cmd.dir;
  // The temporary file is written beside the record, so the folder has to exist first.
  if (auto r = platform::make_dirs(platform::dir_of(path), 0700); !r) return r;
  // Readable by every account that starts the engine; written by the administrator alone.
  return platform::write_file_atomic(path, path + ".tmp", json::dump(o, 2), 0644);
}

// Keeps three outcomes apart: an error, an empty optional when the file is missing, and a command.
Result<std::optional<EngineCommand>> LoadEngineRecord(const std::string& path) {
  bool missing = false;
  auto text = platform::read_file(path, &missing);
  if (!text) {
    if (missing) return std::optional<EngineCommand>{};
    return fail(text.error());
  }
  if (text->size() > kMaxRecord) return failf("{} is too large to be an engine record", path);
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return failf("{} is damaged - {} again", path, platform::names::kSetupAsAdmin);
  EngineCommand c;
  // A value of the wrong type, such as a number for engine_exe, throws; the catch turns that into
  // an ordinary error result.
  try {
    json::read(*j, "engine_exe", c.program);
    json::read(*j, "engine_args", c.args);
    json::read(*j, "engine_dir", c.dir);
  } catch (const std::exception&) {
    return failf("{} is damaged - {} again", path, platform::names::kSetupAsAdmin);
  }
  if (!platform::is_absolute(c.program)) return failf("{} names no engine program - {} again", path, platform::names::kSetupAsAdmin);
  return std::optional<EngineCommand>{std::move(c)};
}

Result<EngineCommand> EngineCommandFor(const Config& cfg, const std::string& install_root,
                                       const std::function<void(std::string_view)>& warn) {
  // With the root "/prog", "engine/x" becomes "/prog/engine/x"; an absolute program is taken as it
  // stands.
  EngineCommand mine{.program = platform::is_absolute(cfg.EngineExe) ? cfg.EngineExe : platform::join(install_root, cfg.EngineExe),
                     .args = cfg.EngineArgs.value_or(std::vector<std::string>{}),
                     .dir = cfg.EngineDir.empty() ? install_root : cfg.EngineDir};
  if (!platform::engine_from_record()) return mine;

  const std::string record_path = platform::engine_record_path();
  auto record = LoadEngineRecord(record_path);
  if (!record) return fail(record.error());
  if (!*record) {
    return failf("the engine has not been installed for this PC's accounts ({} is missing) - {}", record_path,
                 platform::names::kSetupAsAdmin);
  }
  EngineCommand& theirs = **record;
  // Filled in before the checks, so the folder checked is the one returned to the caller.
  if (theirs.dir.empty()) theirs.dir = platform::dir_of(theirs.program);
  for (const std::string& p : {record_path, theirs.program, theirs.dir}) {
    if (auto safe = platform::check_admin_only(p); !safe) {
      return fail(wrapf(safe.error(), "the installed engine is not safe to start: {} - {} to reinstall it", safe.error(),
                        platform::names::kSetupAsAdmin));
    }
  }
  // Only the program and arguments are compared; a different working folder alone gives no
  // warning.
  if (warn && (mine.program != theirs.program || mine.args != theirs.args)) {
    warn(fmt::format("agent.json names another engine command ({}); on this PC only the one corvane-setup installed is "
                     "started ({})",
                     quote(shown(mine)), quote(shown(theirs))));
  }
  return theirs;
}

}  // namespace corvane::config
