/*
 * Checks a Corvane PC and reports what works, what doesn't and what to do about it. Run reads the
 * settings and opens their secrets first, since those two steps fill the Settings that the other
 * checks share. The engine, broker and head office groups then run on threads of their own while
 * the calling thread looks at the running programs, the queue and the disk. Within a group, a step
 * whose precondition failed is marked Skipped with the reason, so that one fault is not reported
 * many times. Report then gives the results as text, as JSON or sorted by gravity.
 */
#include "agent/pkg/doctor/doctor.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/config/secret.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/engine/supervisor.hpp"
#include "agent/pkg/mqtt/dial.hpp"
#include "agent/pkg/mqtt/probe.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/pipeline/owner.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/platform/protect.hpp"
#include "agent/pkg/spool/spool.hpp"

namespace corvane::doctor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::duration_cast;

namespace {

// Staff link a PC in the window; support may do it at the command line.
constexpr std::string_view kReclaim = "the Corvane window or corvane-agent claim <code>";
// Below this the disk is as good as full: the queue, the engine log and the settings all stop.
constexpr std::uintmax_t kDiskFloor = 200ull << 20;
// A visit on disk when the queue holds none to measure.
constexpr std::uintmax_t kTypicalEntryBytes = 2048;

// These four helpers build every result. Ok and Skipped carry no advice, and Report::Text prints
// an advice line just where there is one.
Check ok(std::string name, std::string found) { return {std::move(name), Verdict::Ok, std::move(found), ""}; }
Check warn(std::string name, std::string found, std::string advice) {
  return {std::move(name), Verdict::Warning, std::move(found), std::move(advice)};
}
Check failed(std::string name, std::string found, std::string advice) {
  return {std::move(name), Verdict::Failed, std::move(found), std::move(advice)};
}
Check skipped(std::string name, std::string why) { return {std::move(name), Verdict::Skipped, std::move(why), ""}; }

// "3 minutes", "2 hours", "5 days": the largest unit that fits, rounded down.
std::string ago(std::chrono::seconds d) {
  // A time in the future, as after a clock was set back, counts as 0 seconds.
  auto s = std::max<int64_t>(d.count(), 0);
  auto plural = [](int64_t n, std::string_view unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); };
  // A unit takes over at two of it, not one: 119 gives "119 seconds" and 120 gives "2 minutes";
  // 7199 gives "119 minutes" and 7200 gives "2 hours".
  if (s < 120) return plural(s, "second");
  if (s < 2 * 3600) return plural(s / 60, "minute");
  if (s < 2 * 86400) return plural(s / 3600, "hour");
  return plural(s / 86400, "day");
}

std::string when(SysTime t) {
  std::string s = format_rfc3339(t);  // 2026-12-16T11:02:03Z
  // Takes the date and the hours and minutes by position, giving "2026-12-16 11:02 UTC" here; a
  // shorter text is passed on whole.
  return s.size() >= 16 ? s.substr(0, 10) + " " + s.substr(11, 5) + " UTC" : s;
}

std::string megabytes(std::uintmax_t bytes) {
  // Units are powers of 1024, rounded down. Gigabytes start at 10, so one byte less than that
  // still reads "10239 MB".
  if (bytes >= (10ull << 30)) return fmt::format("{} GB", bytes >> 30);
  return fmt::format("{} MB", bytes >> 20);
}

// ---- settings -------------------------------------------------------------------------------

struct Settings {
  // Also true when the file is missing, because the defaults are then what the agent would use.
  bool usable = false;  // read and decoded; the other checks may rely on it
  config::Config cfg;   // secrets still sealed
  std::vector<std::string> unopened;  // fields whose sealed value this PC's key can't open
};

// Read without config::Load, which may store a new install identifier: the doctor writes nothing.
Check checkSettings(const Options& o, Settings& s) {
  // Defaults go in before anything can fail, so checkQueue, which doesn't ask for usable settings,
  // has values to work with after an early return.
  s.cfg = config::Defaults();
  s.cfg.path = o.ConfigPath;
  bool missing = false;
  auto text = platform::read_file(o.ConfigPath, &missing);
  // A missing file is a PC not set up yet and only a warning. A file that exists but can't be read
  // or decoded is a failure and leaves usable false, which makes the engine, broker and head
  // office groups skip.
  if (!text && missing) {
    s.usable = true;
    return warn("settings", fmt::format("{} is missing: nothing is set up, the defaults are used", o.ConfigPath),
                fmt::format("Run corvane-setup, then link this PC to its shop with {}.", kReclaim));
  }
  if (!text) {
    return failed("settings", fmt::format("{} can't be read: {}", o.ConfigPath, text.error()),
                  "Run this as the account the Corvane service uses, or run corvane-setup again to repair the folder's rights.");
  }
  // decode returns an error, so a filled value means the settings are damaged.
  if (auto e = config::decode(*text, s.cfg)) {
    return failed("settings", fmt::format("{} is damaged: {}", o.ConfigPath, *e),
                  fmt::format("Run corvane-setup again to repair the settings, then link this PC to its shop again with {}.", kReclaim));
  }
  s.usable = true;
  const config::Config& c = s.cfg;
  if (c.Configured()) {
    std::string shop = c.SiteName.empty() ? c.SiteID : fmt::format("{} ({})", c.SiteName, c.SiteID);
    return ok("settings", fmt::format("claimed: shop {} of {}", shop, c.ClientID));
  }
  if (c.Standalone) return ok("settings", "standalone: recognition runs on this PC and nothing is sent to head office");
  return warn("settings", "not linked to a shop: visits stay on this PC and are not sent to head office",
              fmt::format("Link this PC to its shop with {}, using the installation code from head office.", kReclaim));
}

// Opens the sealed values in place, so the later checks can use s.cfg as if it had been stored in
// the clear. It changes s and therefore has to finish before Run starts its threads.
Check checkSecrets(Settings& s) {
  if (!s.usable) return skipped("secrets", "the settings could not be read");
  int sealed = 0;
  std::vector<std::string> plain;
  for (const auto& f : config::kSecretFields) {
    // A reference through a pointer to member: what is assigned to value lands in s.cfg.
    std::string& value = s.cfg.*(f.field);
    if (value.empty()) continue;
    // A value without the prefix was stored unsealed. It is usable as it is and is only noted for
    // the warning.
    if (!value.starts_with(config::kProtectedPrefix)) {
      plain.emplace_back(f.key);
      continue;
    }
    sealed++;
    if (auto open = config::reveal(value)) {
      value = std::move(*open);
    } else {
      // The value is cleared so that no check sends sealed text as a password. The key kept in
      // unopened lets checkBroker and checkHeadOffice tell a secret that won't open from one that
      // was never set.
      s.unopened.emplace_back(f.key);
      value.clear();
    }
  }
  // The gravest finding decides the result: an unopened secret hides the warning about plain ones.
  if (!s.unopened.empty()) {
    return failed("secrets",
                  fmt::format("{} can't be opened with this PC's key ({})", fmt::join(s.unopened, ", "), platform::machine_key_path()),
                  fmt::format("The settings come from another PC, or this PC's key was replaced. Link this PC to its shop again with {}.", kReclaim));
  }
  if (!plain.empty()) {
    return warn("secrets", fmt::format("{} stored in the clear", fmt::join(plain, ", ")),
                fmt::format("Link this PC to its shop again with {}: that stores them sealed.", kReclaim));
  }
  // No secret failed to open if control gets here, so sealed is also the number that opened.
  if (sealed == 0) return ok("secrets", "no secrets stored");
  return ok("secrets", fmt::format("{} sealed secret{} open with this PC's key", sealed, sealed == 1 ? "" : "s"));
}

// ---- the agent ------------------------------------------------------------------------------

// The command word of an agent's arguments; "run" when there is none.
std::string commandOf(const std::vector<std::string>& args) {
  // Starts at 1 because the first argument is the program itself. Words that begin with "-" are
  // passed over, and after "--" the next word is taken whatever it looks like. So "corvane-agent
  // --x claim" gives "claim" and a bare "corvane-agent" gives "run".
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--") return i + 1 < args.size() ? args[i + 1] : "run";
    if (!args[i].starts_with("-")) return args[i];
  }
  return "run";
}

// Lists the agents and windows that work on this state root and counts those that run recognition.
// More than one is a failure, none at all is a failure too, and wrong accounts or open folders are
// warnings. The owner record and the process list complement each other, as either may show a
// process that the other doesn't.
Check checkAgent(const Options& o, const Settings& s) {
  const std::array<std::string_view, 2> names{platform::names::kAgentProgram, platform::names::kDesktopProgram};
  // Brought to the same form as the roots of other processes below, since they are compared as
  // text.
  const std::string root = platform::clean(o.StateRoot);
  const pipeline::Owner owner = pipeline::LookAtOwner(o.StateRoot);
  // 0 stands for no known owner, when nobody holds the state root or the holder left no record.
  const int owner_pid = owner.Held && owner.Record ? owner.Record->Pid : 0;
  // An engine's program name, to tell an engine among a process's children from the window's
  // own helpers.
  std::string engine_name;
  // Without usable settings or an engine command the name stays empty, and runs_engine then
  // answers false for every process.
  if (s.usable) {
    if (auto command = config::EngineCommandFor(s.cfg, o.InstallRoot)) engine_name = platform::base_of(command->program);
  }
  // Looks for a child whose program has the configured engine's base name. Children that can't be
  // examined are passed over.
  auto runs_engine = [&](int pid) {
    if (engine_name.empty()) return false;
    for (int child : platform::child_processes(pid)) {
      auto info = platform::process_info(child);
      if (info && !info->args.empty() && platform::base_of(info->args.front()) == engine_name) return true;
    }
    return false;
  };
  std::vector<std::string> found;
  std::vector<std::string> warnings;
  std::vector<std::string> runners;  // processes that run recognition: one at most
  auto running = platform::running_programs(names);
  // When the window itself calls the doctor, its process is put in by hand and comes first in the
  // text. The list must hold a process once: a second entry with the same pid would count as a
  // second runner and fail the check.
  if (o.HostsPipeline) running.insert(running.begin(), {platform::current_pid(), std::string(platform::names::kDesktopProgram)});
  for (const auto& p : running) {
    auto info = platform::process_info(p.pid);
    // The process ended since it was listed or may not be examined. If it is the recorded owner,
    // the fallback after the loop still names it.
    if (!info) continue;
    const bool agent = p.name == platform::names::kAgentProgram;
    const bool self = p.pid == platform::current_pid();
    // An agent started for another command, such as "corvane-agent claim <code>", is a short job
    // and not the service. One whose arguments are empty is kept.
    if (agent && !info->args.empty() && commandOf(info->args) != "run") continue;
    // Leaves out programs that work on another state root. An empty variable means the default
    // root. If the environment can't be read, the process is kept, and so is the calling process.
    if (auto env = platform::process_env(p.pid, contract::engine::kEnvDataDir); env && !self) {
      std::string theirs = env->empty() ? platform::default_state_root() : platform::clean(*env);
      if (theirs != root) continue;
    }
    std::string what = fmt::format("{} (process {})", agent ? "corvane-agent run" : self ? "this Corvane window" : "the Corvane window", p.pid);
    if (info->started) {
      auto since = duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *info->started);
      what += fmt::format(" since {} ({} ago)", when(*info->started), ago(since));
    }
    if (!info->account.empty()) what += ", as " + info->account;
    // On a PC with shared state the agent belongs under the service account; windows run as
    // whoever is signed in and are not tested.
    if (agent && platform::shared_state() && !info->account.empty() && info->account != platform::kServiceAccount) {
      warnings.push_back(fmt::format("it runs as {}, not as the service account {}", info->account, platform::kServiceAccount));
    }
    // Three signs of running recognition: this window hosts the pipeline, the process is the
    // recorded owner, or it has an engine as a child. The last one finds an engine started without
    // the record naming that process.
    const bool runs = (self && o.HostsPipeline) || p.pid == owner_pid || runs_engine(p.pid);
    if (runs) {
      runners.push_back(what);
      // The wording keeps the cases apart: the recorded owner or hosting window "runs
      // recognition", while a process known just by its engine child "runs an engine of its own".
      what += p.pid == owner_pid || (self && o.HostsPipeline) ? " runs recognition" : " runs an engine of its own";
    } else {
      what += agent ? " waits to take over" : " shows it";
    }
    found.push_back(std::move(what));
  }
  // Tested ahead of the warnings because two runners are the graver fault. The text lists every
  // program found, idle ones included, but only runners count.
  if (runners.size() > 1) {
    return failed("agent", fmt::format("two programs run recognition for {}: {}", o.StateRoot, fmt::join(found, "; ")),
                  "Quit the Corvane window and stop corvane-agent, then start just one of them. While both run, "
                  "visits may reach head office twice and the engine keeps restarting.");
  }
  if (found.empty() && owner.Held && owner.Record) {
    // A process this account may not look at, such as the service.
    found.push_back(fmt::format("{} (process {}) runs recognition, as {}",
                                owner.Record->Service ? "the Corvane service" : owner.Record->Program, owner.Record->Pid,
                                owner.Record->Account));
  }
  // Nothing was listed and no owner record could stand in for it.
  if (found.empty()) {
    return failed("agent", fmt::format("neither corvane-agent run nor the Corvane window runs for {}", o.StateRoot),
                  "Start the Corvane service, or open Corvane on this PC. Visits wait on this PC until it runs.");
  }
  if (platform::shared_state()) {
    // Shared through the group only: what the service reads must be closed to other accounts.
    for (const std::string& path : {o.StateRoot, o.ConfigPath, o.SpoolDir}) {
      std::error_code ec;
      auto perms = fs::symlink_status(path, ec).permissions();
      // Any bit for other accounts is enough: mode 0750 passes, 0755 adds a warning. A path whose
      // status can't be read, such as a spool folder not made yet, adds none.
      if (!ec && (perms & fs::perms::others_all) != fs::perms::none) {
        warnings.push_back(fmt::format("{} is open to every account of this PC", path));
      }
    }
  }
  std::string text = fmt::format("{}", fmt::join(found, "; "));
  if (!warnings.empty()) {
    return warn("agent", fmt::format("{}; {}", text, fmt::join(warnings, "; ")),
                "Run corvane-setup again as the administrator: it sets up the service account and the folder's rights.");
  }
  return ok("agent", text);
}

// ---- the engine -----------------------------------------------------------------------------

// The engine log's last lines that tell of an error, oldest first.
std::vector<std::string> errorLines(const std::string& path, size_t keep) {
  std::vector<std::string> out;
  auto text = platform::read_file(path);
  // No log or no access gives an empty list, which logTail turns into an empty text.
  if (!text) return out;
  std::string_view all(*text);
  // Looks at the last 256 KiB at most, which keeps the work bounded on a large log. The first line
  // may then be cut at its start.
  if (all.size() > (256u << 10)) all.remove_prefix(all.size() - (256u << 10));
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = trim_space(all.substr(0, end));
    std::string lower = to_lower(line);
    for (std::string_view mark : {"error", "traceback", "exception", "failed", "exited", "fatal"}) {
      // The marks are looked for in a lower-case copy, while the stored line keeps its own case,
      // cut to 200 bytes. The break keeps a line with several marks from being added twice.
      if (lower.find(mark) != std::string::npos) {
        out.emplace_back(line.substr(0, 200));
        break;
      }
    }
    // The last line has no line break. This must be tested before the step forward, because npos +
    // 1 wraps to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  // Drops the oldest: of 10 matches with keep at 3, the first 7 go.
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

// Starts with its own separator so it can be appended to a sentence as it is. It is empty when the
// log shows no errors, and checkEngine also uses that as a sign.
std::string logTail(const Options& o) {
  auto lines = errorLines(o.EngineLog, 3);
  if (lines.empty()) return "";
  return fmt::format("; the engine log's last errors: {}", fmt::join(lines, " | "));
}

// Fills three results. The program on disk is judged by itself, and a missing one doesn't stop the
// questions to the engine's address. An early return after that must set both eng and cams, or
// they would be left blank in the report.
void checkEngine(const Context& ctx, const Options& o, const Settings& s, Check& program, Check& eng, Check& cams) {
  if (!s.usable) {
    program = skipped("engine program", "the settings could not be read");
    eng = skipped("engine", "the settings could not be read");
    cams = skipped("cameras", "the settings could not be read");
    return;
  }
  auto command = config::EngineCommandFor(s.cfg, o.InstallRoot);
  if (!command) {
    program = failed("engine program", command.error().text(), "Run corvane-setup again to install the recognition software.");
  } else if (!platform::file_stamp(command->program).exists) {
    program = failed("engine program", fmt::format("{} is missing", command->program),
                     "Run corvane-setup again to install the recognition software.");
  } else {
    program = ok("engine program", command->program);
  }

  // A copy with the engine's credentials put in, because s is shared with the other threads and
  // must stay unchanged.
  const config::Config cfg = s.cfg.WithEngineCredentials(o.EngineCredentials);
  // Trailing slashes are dropped as routes are appended to this text.
  const std::string base = trim_right(cfg.APIBase, '/');
  net::HttpClient http(net::ClientOptions{.timeout = o.StepLimit, .connect_timeout = o.StepLimit});
  auto get = [&](std::string_view route) {
    net::Request req{.url = base + std::string(route)};
    // Either half is enough to send credentials, so a user without a password is still tried.
    if (!cfg.APIUser.empty() || !cfg.APIPassword.empty()) req.basic = net::BasicAuth{cfg.APIUser, cfg.APIPassword};
    return http.send(ctx, req, 1 << 20);
  };
  // The engine's credentials go to a loopback port only when its listener is one we trust.
  if (auto port = net::loopback_port(base); port && (!cfg.APIUser.empty() || !cfg.APIPassword.empty())) {
    // Has to come before the first get(), which already sends the credentials. An address that
    // isn't loopback, or an engine without credentials, passes by this test.
    if (auto owner = platform::check_local_listener(*port); !owner) {
      eng = failed("engine", fmt::format("another program holds the engine's port {}: {}", *port, owner.error()),
                   "Restart the PC so the recognition software gets its port back; if this stays, send this report to support.");
      cams = skipped("cameras", "the engine's port is held by another program");
      return;
    }
  }
  auto health = get(contract::engine::kHealth);
  // An error here means no HTTP answer at all; answers with a bad status are sorted out below.
  if (!health) {
    eng = failed("engine", fmt::format("nothing answers at {}: {}{}", base, health.error(), logTail(o)),
                 "The recognition software on this PC is not running. Start Corvane (or the Corvane service) and wait "
                 "a minute; if it stays down, send this report to support.");
    cams = skipped("cameras", "the engine does not answer");
    return;
  }
  // Separate from the general case below because the remedy differs: the engine is up, but the
  // credentials don't match.
  if (health->status == 401 || health->status == 403) {
    eng = failed("engine", fmt::format("the engine at {} refused this PC's credentials ({})", base, health->status_line),
                 "Restart the Corvane service so it reads the engine's credentials again; if that doesn't help, run corvane-setup again.");
    cams = skipped("cameras", "the engine refused the credentials");
    return;
  }
  engine::Health h;
  auto parsed = json::parse(health->body);
  if (health->status != 200 || !parsed || !parsed->is_object()) {
    eng = failed("engine", fmt::format("the engine at {} answered {}{}", base, health->status_line, logTail(o)),
                 "Restart the Corvane service; if it keeps happening, send this report to support.");
    cams = skipped("cameras", "the engine did not answer properly");
    return;
  }
  try {
    // If the fields have the wrong shape, get throws before the assignment and h stays as it was
    // constructed.
    h = parsed->get<engine::Health>();
  } catch (const std::exception&) {
  }
  json::Json stats;
  // The statistics are an extra. When they can't be had, stats stays null and the start time and
  // frame rates are left out without changing the verdict.
  if (auto st = get(contract::engine::kStats); st && st->status == 200) {
    if (auto j = json::parse(st->body); j && j->is_object()) stats = std::move(*j);
  }
  std::string found = fmt::format("answers at {}, recognition model {}", base,
                                  h.RecognitionModel.empty() ? "not named" : quote(h.RecognitionModel));
  // -1 stands for unknown and keeps the test for a recent start from matching.
  double uptime = -1;
  if (auto u = stats.find("uptime_s"); u != stats.end() && u->is_number()) uptime = u->get<double>();
  std::string tail;
  // Old log errors say little about an engine that has run for ten minutes or more, so the log is
  // read just for younger ones. At 90 seconds the text gets ", started 90 seconds ago" and the
  // log's last errors.
  if (uptime >= 0 && uptime < 600) {
    found += fmt::format(", started {} ago", ago(std::chrono::seconds(static_cast<int64_t>(uptime))));
    tail = logTail(o);
  }
  // A missing model outranks a recent restart. A young engine whose log shows no errors has an
  // empty tail and counts as ok.
  if (h.RecognitionModel.empty()) {
    eng = warn("engine", found + tail, "The recognition model is not loaded yet. Wait for its download to finish; if it doesn't, run corvane-setup again.");
  } else if (!tail.empty()) {
    eng = warn("engine", found + tail, "The engine restarted recently. If it keeps restarting, send this report to support.");
  } else {
    eng = ok("engine", found);
  }

  // Frames per second by camera, where the engine's statistics say.
  std::map<std::string, double> fps;
  // Entries without a text camera_id or a numeric fps are passed over, so those cameras appear
  // without a rate.
  if (auto list = stats.find("cameras"); list != stats.end() && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      auto id = c.find("camera_id");
      auto f = c.find("fps");
      if (id != c.end() && id->is_string() && f != c.end() && f->is_number()) fps[id->get<std::string>()] = f->get<double>();
    }
  }
  // An empty list is a warning and not ok, because there is nothing to recognise plates or visits
  // from until a camera is added.
  if (h.Cameras.empty()) {
    cams = warn("cameras", "no cameras are set up on this PC", "Add the shop's cameras in Corvane, or ask head office to add them.");
    return;
  }
  std::vector<std::string> parts, down;
  for (const auto& [id, connected] : h.Cameras) {
    std::string part = quote(id) + (connected ? " connected" : " not connected");
    // The rate is shown for connected cameras only; a figure for a camera that is down would
    // mislead.
    if (auto f = fps.find(id); connected && f != fps.end()) part += fmt::format(", {:.1f} fps", f->second);
    if (!connected) down.push_back(id);
    parts.push_back(std::move(part));
  }
  std::string all = fmt::format("{}", fmt::join(parts, "; "));
  // One camera that is down fails the whole check, and the text still lists them all so the reader
  // sees which ones work.
  if (!down.empty()) {
    cams = failed("cameras", all,
                  "Check the camera is powered on and plugged into the same network as the PC, then run a connection "
                  "check on it in Corvane.");
  } else {
    cams = ok("cameras", all);
  }
}

// ---- the queue and the disk -----------------------------------------------------------------

struct QueueFacts {
  size_t entries = 0;
  uintmax_t bytes = 0;
  // Times from the entries with the lowest and highest sequence numbers; empty when the file's
  // time can't be read.
  std::optional<SysTime> oldest, newest;
  size_t set_aside = 0;
};

// Gives nothing on any trouble: an unreadable or oversized file, broken JSON, or a missing or
// malformed "created". The queue is then reported without an age.
std::optional<SysTime> createdOf(const fs::path& file) {
  auto text = platform::read_file(file.string());
  if (!text || text->size() > spool::kMaxEntryBytes) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto c = j->find("created");
  if (c == j->end() || !c->is_string()) return std::nullopt;
  auto t = parse_rfc3339(c->get<std::string>());
  return t ? std::optional<SysTime>(*t) : std::nullopt;
}

// Read straight from the folder: opening the spool would make the folder and set damaged files aside.
QueueFacts readQueue(const std::string& dir) {
  QueueFacts q;
  std::error_code ec;
  std::optional<std::pair<uint64_t, fs::path>> first, last;
  // The error_code forms don't throw. A folder that doesn't exist ends the loop at once and counts
  // as an empty queue, and an error half way keeps what was counted so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == spool::kCorruptDir) {
      std::error_code e2;
      for (fs::directory_iterator c(it->path(), e2), cend; !e2 && c != cend; c.increment(e2)) q.set_aside++;
      continue;
    }
    auto seq = spool::seqOf(name);
    // Both the number and the ending must fit, so other files in the folder are not counted.
    if (!seq || !name.ends_with(".evt")) continue;
    q.entries++;
    std::error_code e3;
    auto size = it->file_size(e3);
    // The agent may deliver and remove an entry during the scan. It then still counts as an entry
    // but adds no bytes.
    if (!e3) q.bytes += size;
    // A directory is listed in no particular order, so the lowest and highest numbers are tracked
    // along the way. Just those two files are opened afterwards, however long the queue is.
    if (!first || *seq < first->first) first = {*seq, it->path()};
    if (!last || *seq > last->first) last = {*seq, it->path()};
  }
  if (first) q.oldest = createdOf(first->second);
  if (last) q.newest = createdOf(last->second);
  return q;
}

// Judges the queue first and then the disk, because the disk estimate uses the queue's average
// entry size. It runs even when the settings are unusable.
void checkQueue(const Options& o, const Settings& s, Check& queue, Check& disk) {
  // A limit that is unset or not positive falls back to the spool's default.
  const int64_t limit = s.cfg.SpoolMax > 0 ? s.cfg.SpoolMax : spool::kDefaultLimit;
  QueueFacts q = readQueue(o.SpoolDir);
  const auto now = std::chrono::system_clock::now();
  std::string aside = q.set_aside > 0 ? fmt::format("; {} damaged entr{} set aside", q.set_aside, q.set_aside == 1 ? "y" : "ies") : "";
  if (q.entries == 0) {
    queue = ok("queue", "nothing waiting" + aside);
  } else {
    std::string found = fmt::format("{} waiting of at most {}", q.entries, limit);
    // Stays 0 when the oldest entry's time is unknown, so the warning about old visits can't come
    // from a guess.
    std::chrono::seconds age{0};
    if (q.oldest) {
      age = duration_cast<std::chrono::seconds>(now - *q.oldest);
      found += fmt::format(", the oldest from {} ({} ago)", when(*q.oldest), ago(age));
    }
    found += aside;
    const bool delivering = s.cfg.Configured() && !s.cfg.Standalone;
    // A full queue goes first because visits are being lost, whether or not this PC is linked.
    // After that, waiting for over an hour matters just where delivery is expected; exactly one
    // hour is still ok.
    if (static_cast<int64_t>(q.entries) >= limit) {
      queue = failed("queue", found + "; the queue is full, so the oldest visits are being dropped",
                     "This PC can't deliver to head office: see the broker and head office checks. Send this report to support.");
    } else if (delivering && age > 1h) {
      queue = warn("queue", found, "Visits are not reaching head office: see the broker and head office checks.");
    } else if (!delivering) {
      queue = warn("queue", found, fmt::format("They are sent once this PC is linked to its shop with {}.", kReclaim));
    } else {
      queue = ok("queue", found);
    }
  }

  // The nearest folder that exists: the queue's, else the state root's, else one above it.
  std::error_code ec;
  // The walk upwards ends at the root, whose parent is itself; without that comparison the loop
  // would not end there.
  fs::path where = o.SpoolDir;
  while (!fs::exists(where, ec) && where.has_parent_path() && where.parent_path() != where) where = where.parent_path();
  // Sets or clears ec itself, so what the walk left in it doesn't matter.
  auto space = fs::space(where, ec);
  if (ec) {
    disk = skipped("disk", fmt::format("the free space under {} can't be read: {}", o.StateRoot, ec.message()));
    return;
  }
  // The average size of a waiting entry, at least 1 because it is a divisor below. Three entries
  // of 6000 bytes in all give 2000.
  const uintmax_t per_entry = q.entries > 0 ? std::max<uintmax_t>(q.bytes / q.entries, 1) : kTypicalEntryBytes;
  // With a limit of 10000 and the typical 2048 bytes this is 20480000 bytes, shown as 19 MB.
  const uintmax_t full_queue = static_cast<uintmax_t>(limit) * per_entry;
  std::string found = fmt::format("{} free under {}; a full queue takes about {}", megabytes(space.available), o.StateRoot,
                                  megabytes(full_queue));
  // A rate needs two entries with readable times in rising order; otherwise the forecast is left
  // out.
  if (q.entries >= 2 && q.oldest && q.newest && *q.newest > *q.oldest) {
    double hours = std::chrono::duration<double, std::ratio<3600>>(*q.newest - *q.oldest).count();
    // The span counts as one minute at least, so a burst doesn't give a wild rate: 30 visits
    // within 10 seconds give 1800 an hour, not 10800.
    double rate = static_cast<double>(q.entries) / std::max(hours, 1.0 / 60);
    // The smaller of what the disk holds and what the queue still admits. With a limit of 1000,
    // 400 waiting and disk space for 5000, the room is 600, or 10 hours at 60 an hour. The inner
    // min keeps the unsigned subtraction from wrapping when more entries wait than the limit
    // allows.
    double room = static_cast<double>(std::min<uintmax_t>(space.available / per_entry, static_cast<uintmax_t>(limit) - std::min<uintmax_t>(q.entries, limit)));
    found += fmt::format("; at the recent {:.0f} visits an hour, {:.0f} more hours fit", rate, room / rate);
  }
  // The fixed floor comes before the comparison with a full queue, so a small queue limit can't
  // make a nearly full disk look fine.
  if (space.available < kDiskFloor) {
    disk = failed("disk", found, "The disk is nearly full. Free some space on it (empty the recycle bin, remove old files).");
  } else if (space.available < full_queue) {
    disk = warn("disk", found, "A full queue would not fit on the disk. Free some space on it.");
  } else {
    disk = ok("disk", found);
  }
}

// ---- the broker -----------------------------------------------------------------------------

void checkBroker(const Options& o, const Settings& s, std::array<Check*, 4> out) {
  // The four results are stages that build on each other: name, connection, certificate, sign-in.
  // The order of out must match kNames in skipFrom, which fills the rest once a stage fails.
  Check& name = *out[0];
  Check& conn = *out[1];
  Check& cert = *out[2];
  Check& signin = *out[3];
  // The checks from `first` on can't run, for `why`.
  auto skipFrom = [&](size_t first, const std::string& why) {
    constexpr std::array<std::string_view, 4> kNames{"broker name", "broker connection", "broker certificate", "broker sign-in"};
    for (size_t i = first; i < out.size(); i++) *out[i] = skipped(std::string(kNames[i]), why);
  };
  if (!s.usable) return skipFrom(0, "the settings could not be read");
  if (s.cfg.Standalone) return skipFrom(0, "standalone: nothing is sent to head office");
  if (!s.cfg.Configured()) return skipFrom(0, "this PC is not linked to a shop");

  const std::string& url = s.cfg.BrokerURL;
  auto u = mqtt::parseBrokerURL(url);
  if (!u || u->host.empty()) {
    name = failed("broker name", fmt::format("the broker address {} is not a valid address", quote(url)),
                  fmt::format("Link this PC to its shop again with {}.", kReclaim));
    return skipFrom(1, "the broker address is not valid");
  }
  const std::string hostport = mqtt::brokerHostPort(url);
  // One dial serves two stages, as it looks up the name and then connects.
  auto dialed = mqtt::dialTCP(hostport, o.StepLimit);
  // A failed lookup is known by ": lookup " in the error's text. If dialTCP worded it differently,
  // the fault would be reported as a connection that nothing answers.
  if (!dialed && dialed.error().text().find(": lookup ") != std::string::npos) {
    name = failed("broker name", fmt::format("{} can't be found: {}", u->host, dialed.error()),
                  "Check the PC's internet connection. If websites open, the PC's name server can't find the broker: "
                  "send this report to support.");
    return skipFrom(1, "the broker's name can't be found");
  }
  // The name was found even if the dial failed later, so this comes before the test of the
  // connection.
  name = ok("broker name", fmt::format("{} found", u->host));
  if (!dialed) {
    conn = failed("broker connection", fmt::format("nothing answers at {}: {}", hostport, dialed.error()),
                  fmt::format("Check the PC's internet connection. A firewall may block port {}: ask whoever runs "
                              "the shop's network to allow it.",
                              hostport.substr(hostport.rfind(':') + 1)));
    return skipFrom(2, "the broker does not answer");
  }
  // Checks the address itself: where the connection would go out unencrypted, the stages that
  // follow are not tried.
  if (auto plain = mqtt::checkTransport(url); !plain) {
    conn = failed("broker connection", plain.error().text(), fmt::format("Link this PC to its shop again with {}.", kReclaim));
    return skipFrom(2, "the connection would not be encrypted");
  }
  conn = ok("broker connection", fmt::format("{} accepts connections", hostport));

  // The suffix gives the probe a client identifier of its own. An MQTT broker drops an existing
  // session when a second client signs in under the same identifier, so without it the check would
  // cut off the running agent.
  mqtt::ClientOptions opts{.BrokerURL = url,
                           .ClientID = s.cfg.MQTTClientID() + "-doctor",
                           .Username = s.cfg.BrokerUsername,
                           .Password = s.cfg.BrokerPassword,
                           .CAFile = s.cfg.BrokerCAFile};
  const bool tls = u->tls();
  const std::string roots = opts.CAFile.empty() ? "the system's trusted authorities" : opts.CAFile;
  bool trusted = false;
  // Read here just to give an unreadable authority file its own message; the content isn't used.
  // Without a file the result is an empty text, which counts as good.
  auto ca = opts.CAFile.empty() ? Result<std::string>(std::string()) : platform::read_file(opts.CAFile);
  if (!tls) {
    cert = skipped("broker certificate", "the broker on this PC is reached without TLS");
    // Set in two places, here and for a certificate that passed every test. The password goes out
    // on no other path.
    trusted = true;
  } else if (!ca) {
    cert = failed("broker certificate", fmt::format("the broker's certificate authority can't be read: {}", ca.error()),
                  fmt::format("Link this PC to its shop again with {}: that stores head office's certificate again.", kReclaim));
  } else if (auto facts = mqtt::inspectTLS(opts, o.StepLimit); !facts) {
    // Told by the end of the error's text, and used to choose the advice: a slow broker calls for
    // patience, a wrong answer for linking again.
    const bool slow = facts.error().text().ends_with("timed out");
    cert = failed("broker certificate", fmt::format("no secure connection with {}: {}", hostport, facts.error()),
                  slow ? "The broker took the connection but did not answer in time. Try again in a few minutes; if it "
                         "lasts, send this report to support."
                       : "Something answers at that address but not as the broker does. Link this PC to its shop again "
                         "with " + std::string(kReclaim) + "; if that doesn't help, send this report to support.");
  } else if (facts->expired) {
    // An expired certificate is looked at first because a wrong clock on this PC can cause it,
    // which linking again would not cure.
    cert = failed("broker certificate",
                  fmt::format("the broker's certificate is out of date{}", facts->not_after ? " (valid until " + when(*facts->not_after) + ")" : ""),
                  "Check this PC's date and time first (see the clock check). If they are right, head office must "
                  "renew the broker's certificate: send this report to support.");
  } else if (facts->wrong_host) {
    cert = failed("broker certificate", fmt::format("the broker's certificate is not made out to {}", u->host),
                  fmt::format("The broker address in the settings doesn't match the broker. Link this PC to its shop "
                              "again with {} to get the current address.", kReclaim));
  } else if (facts->unknown_ca || !facts->trusted) {
    // Also catches whatever else left the certificate untrusted; the problem's own text is then
    // added.
    cert = failed("broker certificate",
                  fmt::format("the broker's certificate is not signed by an authority this PC trusts ({}){}", roots,
                              facts->unknown_ca ? "" : ": " + facts->problem),
                  fmt::format("Link this PC to its shop again with {}: that stores head office's current certificate.", kReclaim));
  } else {
    trusted = true;
    std::string until;
    int64_t days = 0;
    if (facts->not_after) {
      // Whole days, rounded down: 13 days and 23 hours are 335 hours and give 13, which is under
      // 14 and warns.
      days = duration_cast<std::chrono::hours>(*facts->not_after - std::chrono::system_clock::now()).count() / 24;
      until = fmt::format(", valid until {} ({} days)", when(*facts->not_after), days);
    }
    std::string found = fmt::format("trusted ({}), made out to {}{}", roots, u->host, until);
    if (facts->not_after && days < 14) {
      cert = warn("broker certificate", found,
                  "The broker's certificate runs out soon: send this report to support so head office renews it in time.");
    } else {
      cert = ok("broker certificate", found);
    }
  }

  if (!trusted) {
    signin = skipped("broker sign-in", "the broker's certificate could not be confirmed, so the password was not sent");
    return;
  }
  // checkSecrets cleared this password, so a try would be refused and blamed on the password head
  // office gave out.
  if (std::find(s.unopened.begin(), s.unopened.end(), "broker_password") != s.unopened.end()) {
    signin = skipped("broker sign-in", "the broker password can't be opened on this PC");
    return;
  }
  if (auto in = mqtt::probeSession(opts, o.StepLimit); !in) {
    signin = failed("broker sign-in", fmt::format("the broker did not let this PC in: {}", in.error()),
                    fmt::format("The broker no longer accepts this PC's password. Link this PC to its shop again "
                                "with {} (ask head office for a new code).", kReclaim));
  } else {
    signin = ok("broker sign-in", fmt::format("the broker accepts {} as {}", s.cfg.BrokerUsername.empty() ? "this PC" : quote(s.cfg.BrokerUsername), opts.ClientID));
  }
}

// ---- head office ----------------------------------------------------------------------------

void checkHeadOffice(const Context& ctx, const Options& o, const Settings& s, Check& reach, Check& token, Check& clock) {
  // One request feeds all three results, so what rules it out rules them all out.
  auto skipAll = [&](const std::string& why) {
    reach = skipped("head office", why);
    token = skipped("agent token", why);
    clock = skipped("clock", why);
  };
  if (!s.usable) return skipAll("the settings could not be read");
  const std::string base = trim_right(s.cfg.CloudBase, '/');
  if (base.empty()) return skipAll("no head office is set: this PC is not linked to a shop");
  // For the report's texts; the request itself uses base.
  const std::string shown = redact_url(base);
  const bool https = to_lower(base.substr(0, 8)) == "https://";
  net::HttpClient http(net::ClientOptions{.timeout = o.StepLimit, .connect_timeout = o.StepLimit});
  net::Request req{.url = base + std::string(contract::headoffice::kAgentCameras)};
  const bool have_token = !s.cfg.AgentToken.empty();
  // Without a token the request still goes out, because reachability and the clock can be judged
  // from a refusal too.
  if (have_token) req.bearer = s.cfg.AgentToken;
  // Taken right before and after the exchange, as the clock check below uses its middle.
  const auto sent = std::chrono::system_clock::now();
  auto answer = http.send(ctx, req, 64 << 10);
  const auto got = std::chrono::system_clock::now();
  if (!answer) {
    reach = failed("head office", fmt::format("{} does not answer: {}", shown, answer.error()),
                   "Check the PC's internet connection. If websites open, a firewall or proxy may block head office: "
                   "ask whoever runs the shop's network.");
    token = skipped("agent token", "head office does not answer");
    clock = skipped("clock", "head office does not answer");
    return;
  }
  // Any HTTP answer counts as reached, even a refusal or a server error; the status is judged
  // under the agent token. Plain HTTP is accepted for this PC itself.
  if (https || net::loopback_port(base)) {
    reach = ok("head office", fmt::format("{} answers{}", shown, https ? " over HTTPS" : " on this PC"));
  } else {
    reach = warn("head office", fmt::format("{} answers, but without HTTPS", shown),
                 fmt::format("Link this PC to its shop again with {}, using head office's https:// address.", kReclaim));
  }

  // Must come before the test of have_token: a token that can't be opened was cleared and would
  // otherwise be reported as a PC that isn't linked.
  if (std::find(s.unopened.begin(), s.unopened.end(), "agent_token") != s.unopened.end()) {
    token = skipped("agent token", "the agent token can't be opened on this PC");
  } else if (!have_token) {
    token = skipped("agent token", "this PC has no agent token: it is not linked to a shop");
  } else if (answer->status == 401 || answer->status == 403) {
    token = failed("agent token", fmt::format("head office refused this PC's agent token ({})", answer->status_line),
                   fmt::format("This PC was unlinked at head office. Link it again with {}.", kReclaim));
  } else if (answer->status >= 200 && answer->status <= 299) {
    token = ok("agent token", "head office accepts this PC's agent token");
  } else {
    // Other statuses, such as 500, say nothing about the token, so this is a warning.
    token = warn("agent token", fmt::format("head office answered {}", answer->status_line),
                 "Head office has a problem of its own. Try again later; if it lasts, send this report to support.");
  }

  auto date = parseHTTPDate(answer->header("Date"));
  if (!date) {
    clock = skipped("clock", "head office's answer has no date");
    return;
  }
  // The server's second was somewhere within the exchange: compare with its middle.
  // The header drops the server's fraction of a second: half a second is the best guess of it.
  const SysTime ours = sent + (got - sent) / 2 - 500ms;
  // Positive when this PC is ahead. Sent at 10:00:00.0 and answered at 10:00:00.4 with a Date of
  // 10:00:00, ours is 09:59:59.7; the 0.3 seconds are cut to 0 and the clocks agree.
  const auto off = duration_cast<std::chrono::seconds>(ours - *date);
  const auto size = std::chrono::abs(off);
  // Under 2 seconds is within what the header's whole seconds and the network can explain. A
  // difference of 190 seconds reads "3 minutes ahead of" or "behind".
  std::string found = size < 2s ? "this PC's clock agrees with head office's"
                                : fmt::format("this PC's clock is {} {} head office's", ago(size), off.count() > 0 ? "ahead of" : "behind");
  const std::string advice =
      "Set this PC's date and time to be set automatically (in Windows: Settings, Time & language, Set time "
      "automatically). A wrong clock makes head office refuse this PC's sign-in and certificates.";
  // Both limits are exclusive: 300 seconds still warns and 60 seconds is still ok.
  if (size > 5min) {
    clock = failed("clock", found, advice);
  } else if (size > 1min) {
    clock = warn("clock", found, advice);
  } else {
    clock = ok("clock", found);
  }
}

}  // namespace

std::string_view to_string(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warning:
      return "warning";
    case Verdict::Failed:
      return "failed";
    case Verdict::Skipped:
      return "skipped";
  }
  // Reached just by a value outside the enumerators; a new verdict needs its own case above.
  return "skipped";
}

bool Report::Failed() const {
  // Warnings and skipped checks don't count, so a report full of them has not failed.
  return std::any_of(Checks.begin(), Checks.end(), [](const Check& c) { return c.Verdict == Verdict::Failed; });
}

std::vector<Check> Report::Worst() const {
  // Ok and Skipped share a rank, and the stable sort leaves equal ranks in report order. The sort
  // works on a copy, so Checks keeps its order.
  auto rank = [](Verdict v) { return v == Verdict::Failed ? 0 : v == Verdict::Warning ? 1 : 2; };
  std::vector<Check> out = Checks;
  std::stable_sort(out.begin(), out.end(), [&](const Check& a, const Check& b) { return rank(a.Verdict) < rank(b.Verdict); });
  return out;
}

std::string Report::Text() const {
  size_t width = 0;
  // The longest name sets the column's width, so a first pass is needed before anything is
  // written.
  for (const auto& c : Checks) width = std::max(width, c.Name.size());
  std::string out = fmt::format("Corvane check of this PC, {}\n", when(At));
  for (const auto& c : Checks) {
    out += fmt::format("{:<8} {:<{}}  {}\n", to_string(c.Verdict), c.Name, width, c.Found);
    // The two empty columns put the advice under the finding it belongs to.
    if (!c.Advice.empty()) out += fmt::format("{:<8} {:<{}}  -> {}\n", "", "", width, c.Advice);
  }
  return out;
}

json::Ordered Report::JSON() const {
  json::Ordered checks = json::Ordered::array();
  for (const auto& c : Checks) {
    // The four keys are written for every check, an empty advice too, so a reader of the JSON
    // needn't test for missing ones.
    json::Ordered one;
    one["name"] = c.Name;
    one["verdict"] = std::string(to_string(c.Verdict));
    one["found"] = c.Found;
    one["advice"] = c.Advice;
    checks.push_back(std::move(one));
  }
  json::Ordered out;
  out["at"] = format_rfc3339(At);
  out["failed"] = Failed();
  out["checks"] = std::move(checks);
  return out;
}

Options DefaultOptions() {
  // Options not named here keep the defaults of their own declaration.
  return Options{.ConfigPath = paths::AgentConfig(),
                 .StateRoot = paths::StateRoot(),
                 .InstallRoot = paths::InstallRoot(),
                 .SpoolDir = paths::SpoolDir(),
                 .EngineLog = paths::EngineLog(),
                 .EngineCredentials = paths::APICredentials()};
}

Report Run(const Context& ctx, const Options& o) {
  Report r;
  r.At = std::chrono::system_clock::now();
  // Sized before anything refers to an element: the threads hold references into the vector, and
  // growing it would leave them dangling. The slots are 0 settings, 1 secrets, 2 agent, 3-5
  // engine, 6-7 queue and disk, 8-11 broker, 12-14 head office. They also fix the report's order,
  // whichever group finishes first.
  r.Checks.resize(15);
  auto& c = r.Checks;
  Settings s;
  c[0] = checkSettings(o, s);
  // After the settings, whose values it opens, and before the threads, which read s without a
  // lock. From here on nothing may change s.
  c[1] = checkSecrets(s);
  {
    // Side by side: each group waits on a different peer.
    std::jthread engine([&] { checkEngine(ctx, o, s, c[3], c[4], c[5]); });
    // The groups write to separate slots and need no lock. Each jthread joins when the block ends,
    // so r is complete before it is returned.
    std::jthread broker([&] { checkBroker(o, s, {&c[8], &c[9], &c[10], &c[11]}); });
    std::jthread office([&] { checkHeadOffice(ctx, o, s, c[12], c[13], c[14]); });
    // The local checks use the calling thread while the others wait on the network.
    c[2] = checkAgent(o, s);
    checkQueue(o, s, c[6], c[7]);
  }
  return r;
}

// Takes the one fixed layout and gives nothing for any other. In the example below, the day is at
// 5, the month at 8, the year at 12 and the time at 17. The weekday's name is not compared with
// the date.
std::optional<SysTime> parseHTTPDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  text = trim_space(text);
  // The exact length keeps all the fixed positions below inside the text.
  if (text.size() != 29 || text[3] != ',' || !text.ends_with(" GMT")) return std::nullopt;
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      // -1 can't come from digits, and the range tests below reject it.
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  auto m = std::find(months.begin(), months.end(), text.substr(8, 3));
  // Second 60 is let through for a leap second, and the sum below carries it into the next minute.
  // A day that is too high is left to ymd.ok(), which knows the month's length and refuses 31 Feb.
  if (day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
      m == months.end() || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  using namespace std::chrono;
  // months counts from 0 and chrono from 1, so Nov at index 10 becomes month 11.
  year_month_day ymd{std::chrono::year{year}, month{static_cast<unsigned>(m - months.begin() + 1)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace corvane::doctor
