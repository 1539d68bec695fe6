#include "agent/cmd/corvane-setup/setup.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/engine/child.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::setup {

namespace fs = std::filesystem;
namespace ce = contract::engine;
using namespace std::chrono_literals;

namespace {

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The state root a running copy works on, when its environment tells: an explicit
// CORVANE_DATA_DIR, or the machine-wide default when it has none.
std::optional<std::string> root_of(int pid) {
  auto dir = platform::process_env(pid, "CORVANE_DATA_DIR");
  if (!dir) return std::nullopt;
  if (dir->empty()) return platform::default_state_root();
  if (!platform::is_absolute(*dir)) return std::nullopt;
  return platform::clean(*dir);
}

// The administrator installs the engine every account of this PC starts, and records it.
bool recordsEngine() { return platform::is_admin() && platform::engine_from_record(); }
// The machine-wide state that the service and every staff member use: through the group on
// Linux; on Windows through the Users group's inherited rights, without which the files an
// administrator's setup wrote would be read-only to the service and the window.
bool sharedInstall() {
#ifdef _WIN32
  return recordsEngine();
#else
  return platform::is_admin() && platform::shared_state();
#endif
}

// The shared state on a machine-wide install: the service and the signed-in staff member
// both use it through one group. A state root moved elsewhere belongs to whoever moved it.
// Run once before the engine first runs (it runs as the service account) and once at the end,
// so what setup wrote in between is handed over too.
Result<platform::Shared> shareState() {
  platform::ShareSpec spec;
  spec.state_root = paths::StateRoot();
  spec.machine_key = platform::machine_key_path();
  if (platform::getenv("CORVANE_MACHINE_KEY").empty()) spec.key_dir = platform::dir_of(spec.machine_key);
  spec.user = platform::getenv("SUDO_USER");
#ifdef _WIN32
  spec.group = "Users";
#endif
  auto r = platform::share_state(spec);
  if (!r) return fail(wrapf(r.error(), "could not share {} with the group {}: {}", spec.state_root, spec.group, r.error()));
  return r;
}

Result<void> shareStateStep(Console& c, const platform::Shared& early) {
  auto r = shareState();
  if (!r) return fail(r.error());
  r->user_added = r->user_added || early.user_added;
  const std::string user = platform::getenv("SUDO_USER");
  std::string detail = "group " + r->group;
  if (early.account_created) detail += fmt::format(", service account {} made", platform::kServiceAccount);
  if (r->user_added) {
    detail += fmt::format(" - {} added; it applies from {}'s next sign-in", user, user);
  } else if (!user.empty() && user != "root") {
    detail += fmt::format(" - {} is a member", user);
  }
  step(c, "Shared with staff", detail);
  return {};
}

}  // namespace

void step(Console& c, std::string_view name, std::string_view detail) {
  c.out << fmt::format("  [ok] {:<24} {}\n", name, detail) << std::flush;
}

void progress(Console& c, std::string_view name, std::string_view detail) {
  c.out << fmt::format("  [..] {:<24} {}\n", name, detail) << std::flush;
}

bool wantsPrompt() {
#ifdef _WIN32
  return platform::stdin_is_terminal();
#else
  // Run as root from a terminal, which stays open when setup ends.
  return false;
#endif
}

void pause(Console& c) {
  if (!c.prompt) return;
  c.out << "  Press Enter to close. " << std::flush;
  std::string line;
  std::getline(c.in, line);
}

namespace {

// What setup did to the agent's service, for its last words.
struct ServiceRun {
  ServiceState before;
  bool stopped = false;
};

std::string runningMessage(std::string_view name) {
  // Only the window has a tray icon to quit from (and on Windows both are started from it).
  bool tray = name == platform::names::kDesktopProgram;
#ifdef _WIN32
  tray = true;
#endif
  return fmt::format(
      "{} is running. {}, then run setup again.\n\n"
      "Setting up underneath a running copy starts a second engine on the same port and, in a demo,\n"
      "re-claims the shop while the open app still holds the old credentials.",
      name, tray ? "Quit Corvane from the tray icon first" : "Stop it first (Ctrl+C where it runs)");
}

Result<void> setUp(Console& c, ServiceRun& svc);

// The agent's service in setup's words, and how an administrator starts it by hand.
#ifdef _WIN32
constexpr std::string_view kServiceUnit = platform::names::kServiceName;
const std::string kServiceShown = fmt::format("the {} service", kServiceUnit);
const std::string kServiceStart = fmt::format("sc start {}", kServiceUnit);
#else
constexpr std::string_view kServiceUnit = platform::names::kAgentProgram;
const std::string kServiceShown = std::string(kServiceUnit);
const std::string kServiceStart = fmt::format("systemctl start {}", kServiceUnit);
#endif

}  // namespace

Result<void> run(Console& c) {
  ServiceRun svc;
  auto r = setUp(c, svc);
  if (!r && svc.stopped) {
    return fail(wrapf(r.error(),
                      "{}\n\n  The {} service was stopped for setup and stays stopped. Run setup again, or start it "
                      "as it was with: {}",
                      r.error(), kServiceUnit, kServiceStart));
  }
  return r;
}

namespace {

Result<void> setUp(Console& c, ServiceRun& svc) {
  c.out << "\n  Corvane setup\n  ----------------\n\n";
  const std::string root = paths::StateRoot();
  auto source = engineSource();
  if (!source) return fail(source.error());
  c.out << fmt::format("  engine source   {}\n  install into    {}\n\n", *source, root) << std::flush;
#ifdef _WIN32
  // Other accounts can change the machine-wide state folder, so its engine goes where they can't.
  if (platform::engine_from_record() && !platform::is_admin()) {
    return failf("setting Corvane up for this PC needs an administrator: right-click \"Set up Corvane\" in the Start "
                 "menu and choose \"Run as administrator\" (or start corvane-setup.exe from an administrator's "
                 "command prompt)");
  }
#endif

  if (auto r = paths::EnsureState(); !r) return fail(wrapf(r.error(), "could not create {}: {}", root, r.error()));

  auto bundle = unlockDemo(c, *source);
  if (!bundle) return fail(bundle.error());
  const std::optional<demo::Payload>& demo = *bundle;
  const bool joins = demo && !demo->EnrolCode.empty();
  if (joins) {
    step(c, "Demo", "unlocked - this PC will join a shop at head office");
  } else if (demo) {
    step(c, "Demo cameras", fmt::format("{} unlocked", demo->Cameras.size()));
  }

  // On a service install the service's agent is set up underneath by stopping it for the run.
  // Windows installs the service with every package; a running one is a running copy.
#ifdef _WIN32
  svc.before = agentService();
#else
  if (sharedInstall()) svc.before = agentService();
#endif
  if (svc.before.active) {
    progress(c, "Service", fmt::format("stopping {} for setup; it starts again at the end", kServiceShown));
    if (auto r = stopAgentService(); !r) return r;
    svc.stopped = true;
  }

  if (std::string name = corvaneRunning(); !name.empty()) return fail(Error(runningMessage(name)));

  platform::Shared early;
  if (sharedInstall()) {
    auto r = shareState();
    if (!r) return fail(r.error());
    early = *r;
  }

  auto py = findPython();
  if (!py) return fail(py.error());
  step(c, "Python", fmt::format("{}  ({})", py->label, py->command()));

  const std::string venv = platform::runtime_dir(root);
  if (auto r = makeVenv(c, *py, venv); !r) return r;
#ifdef _WIN32
  // The environment's python.exe starts the interpreter it was made from, which Linux's system
  // packages keep root's but a Windows install may leave in a folder others can change.
  if (recordsEngine()) {
    if (auto r = checkBaseInterpreter(venv); !r) return r;
  }
#endif
  step(c, "Virtual environment", venv);

  auto settings = seedConfig(*source);
  if (!settings) return fail(settings.error());
  step(c, "Settings", *settings);

  const std::string python = venvPython(venv);
  if (auto r = pipInstall(c, python, *source); !r) return r;
  if (recordsEngine()) {
    // Nothing of it may be changed by another account before the engine runs from it.
    if (auto safe = platform::check_admin_only_tree(venv); !safe) {
      return fail(wrapf(safe.error(), "the environment at {} can be changed by other accounts ({}); nothing was run from it",
                        venv, safe.error()));
    }
  }
  step(c, "Engine and dependencies", "installed");

  if (auto r = runEngine(c, python, {std::string(ce::kSetupModelsArg)}); !r) {
    return fail(wrapf(r.error(), "downloading the recognition models: {}", r.error()));
  }
  step(c, "Recognition models", "downloaded");

  auto base = writeConfig(python);
  if (!base) return fail(base.error());
  step(c, "Startup settings", paths::AgentConfig());

  if (joins) {
    auto removed = platform::remove_file_below(root, "data/cameras.json");
    if (removed && *removed) step(c, "Earlier cameras", "removed - head office supplies them now");
  }

  const std::vector<demo::Camera> none;
  if (auto r = smokeTest(python, demo ? demo->Cameras : none, *base); !r) {
    return fail(wrapf(r.error(), "the engine installed but would not start: {}", r.error()));
  }
  step(c, "Engine starts and answers", "verified");
  if (demo && !demo->Cameras.empty()) step(c, "Demo cameras", "added to the engine");

  if (joins) {
    auto shop = claimShop(demo->EnrolCode, demo->CloudBase);
    if (!shop) return fail(wrapf(shop.error(), "could not join the shop at head office: {}", shop.error()));
    step(c, "Head office", "linked to " + *shop);
  } else if (demo) {
    if (auto r = markStandalone(); !r) return r;
    step(c, "Head office", "none - running on this PC only");
  }

  if (sharedInstall()) {
    if (auto r = shareStateStep(c, early); !r) return r;
  }
  if (recordsEngine()) {
    // Last, once everything is in place: the service waits for this record to start.
    const std::string record = platform::engine_record_path();
    auto saved = platform::make_admin_only_dir(platform::dir_of(record));
    if (saved) saved = config::SaveEngineRecord(engineCommand(python), record);
    if (!saved) return fail(wrapf(saved.error(), "could not record the engine's command line: {}", saved.error()));
  }

  [[maybe_unused]] const std::string_view agent = platform::names::kAgentProgram;
  [[maybe_unused]] bool service_runs = false;
  if (svc.before.known && (svc.before.active || svc.before.enabled)) {
    if (auto r = startAgentService(); !r) {
#ifdef _WIN32
      return fail(wrapf(r.error(), "the engine is set up, but {} did not start: {}. See: {}", kServiceShown, r.error(),
                        paths::AgentLog()));
#else
      return fail(wrapf(r.error(), "the engine is set up, but the {} service did not start: {}. See: journalctl -u {}",
                        agent, r.error(), agent));
#endif
    }
    svc.stopped = false;
    service_runs = true;
    step(c, "Service", fmt::format("{} {}", kServiceUnit, svc.before.active ? "started again" : "started"));
  }

#ifdef _WIN32
  if (service_runs) {
    c.out << fmt::format("\n  Done. The {} service runs recognition on this PC now.\n"
                         "  Corvane from the Start menu shows what it does.\n\n",
                         platform::names::kServiceName);
  } else {
    c.out << "\n  Done. Start Corvane from the Start menu or the desktop icon.\n"
             "  It appears in the system tray; right-click there to stop it.\n\n";
  }
#else
  if (service_runs) {
    c.out << fmt::format("\n  Done. The {} service runs now: systemctl status {}\n", agent, agent);
    if (!config::Load(paths::AgentConfig()).config.Configured()) {
      c.out << fmt::format("  Link this PC to a shop with: sudo {} claim <installation code>\n", agent);
    }
    c.out << "\n";
  } else if (svc.before.known) {
    c.out << fmt::format(
        "\n  Done. The {} service is disabled, so it was not started.\n"
        "  Start it, now and with the system, with: sudo systemctl enable --now {}\n\n",
        agent, agent);
  } else {
    c.out << fmt::format("\n  Done. Open Corvane from the applications menu ({}), or run {} in a terminal.\n\n",
                         platform::names::kDesktopProgram, agent);
  }
#endif
  c.out << std::flush;
  return {};
}

}  // namespace

int Main(Console& c) {
  auto r = run(c);
  if (!r) {
    c.out << std::flush;
    c.err << "\n  Setup did not finish: " << r.error().text() << "\n\n" << std::flush;
    pause(c);
    return 1;
  }
  pause(c);
  return 0;
}

Result<std::string> engineSource() {
  // Only from where the program itself lies: whatever folder setup happens to be started in may
  // hold a project of someone else's, which pip would build and install with setup's rights.
  const std::string here = paths::InstallRoot();
  const std::string tries[] = {platform::join(here, "engine-src"), platform::join(platform::dir_of(here), "engine-src")};
  for (const auto& dir : tries) {
    if (is_file(platform::join(dir, "pyproject.toml"))) return platform::absolute(dir).value_or(dir);
  }
  return failf(
      "could not find the engine source (expected an engine-src folder with pyproject.toml beside this program). "
      "Unzip the whole release together rather than moving this file out of it");
}

std::string corvaneRunning() {
  const std::string root = platform::clean(paths::StateRoot());
  for (std::string_view name : {platform::names::kDesktopProgram, platform::names::kAgentProgram}) {
    const std::string_view one[] = {name};
    for (const auto& p : platform::running_programs(one)) {
      // A copy that plainly works on another state root is no copy of this installation.
      auto theirs = root_of(p.pid);
      if (theirs && *theirs != root) continue;
      return std::string(name);
    }
  }
  return {};
}

Result<std::string> seedConfig(const std::string& source) {
  const std::string root = paths::StateRoot();
  const std::string target = platform::join(root, "config/default.yaml");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return target;
  auto text = platform::read_file(platform::join(source, "config/default.yaml"));
  if (!text) return fail(wrapf(text.error(), "the release is missing config/default.yaml: {}", text.error()));
  // Through the folder as it is, never a link in its place: other accounts may write the state.
  if (auto r = platform::make_dirs(root); !r) return fail(r.error());
  if (auto r = platform::write_file_below(root, "config/default.yaml", *text, 0644, 0755); !r) return fail(r.error());
  return target;
}

Result<void> stream(Console& c, const platform::ProcessSpec& spec, std::string_view label) {
  c.out << std::flush;
  c.err << std::flush;
  auto r = platform::run_attached(spec);
  if (!r) return fail(wrapf(r.error(), "{} failed: {}", label, r.error()));
  if (!r->success()) return failf("{} failed: {}", label, r->text());
  return {};
}

namespace {

// The engine as setup runs it: from inside its environment (so no folder of someone else's
// comes first on its import path) and, on a shared install, as the service account.
platform::ProcessSpec engineSpec(const std::string& python, std::vector<std::string> args) {
  const std::string venv = platform::dir_of(platform::dir_of(python));
  platform::ProcessSpec spec{.program = python, .args = {"-m", std::string(ce::kPythonModule)}, .dir = venv,
                             .env = engine::ChildEnv("")};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  if (sharedInstall()) {
    if (auto acct = platform::service_account()) {
      spec.run_as = platform::ProcessSpec::Account{.uid = acct->uid, .gid = acct->gid};
      spec.env = platform::merge_env(spec.env, {"HOME=" + paths::StateRoot(), "USER=" + acct->name, "LOGNAME=" + acct->name});
    }
  }
  return spec;
}

}  // namespace

config::EngineCommand engineCommand(const std::string& python) {
  return config::EngineCommand{.program = python,
                               .args = {"-m", std::string(ce::kPythonModule), std::string(ce::kRunArg)},
                               .dir = platform::dir_of(platform::dir_of(python))};
}

Result<void> runEngine(Console& c, const std::string& python, const std::vector<std::string>& args) {
  return stream(c, engineSpec(python, args), "running the engine");
}

Result<std::string> writeConfig(const std::string& python) {
  const std::string path = paths::AgentConfig();
  // Under the settings lock, so a desktop or agent writing the file meanwhile is not undone.
  auto lock = config::LockSettings(path);
  if (!lock) return fail(lock.error());
  auto loaded = config::LoadLocked(path);
  if (loaded.err) return fail(wrapf(*loaded.err, "reading {}: {}", path, *loaded.err));
  config::Config cfg = loaded.config;
  cfg.EngineExe = python;
  cfg.EngineArgs = std::vector<std::string>{"-m", std::string(ce::kPythonModule), std::string(ce::kRunArg)};
  if (cfg.APIBase.empty()) cfg.APIBase = std::string(ce::kDefaultBase);
  if (auto r = cfg.Save(path); !r) return fail(r.error());
  return trim_right(cfg.APIBase, '/');
}

std::string tail(std::string_view text, size_t count) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += '\n';
    out += "    ";
    out += lines[i];
  }
  return out;
}

namespace {

// The engine of one smoke test, run on a thread of its own that starts it, collects its
// output, waits for it and ends whatever it started.
class EngineRun {
 public:
  EngineRun(platform::ProcessSpec spec, Context stop) : stop_(std::move(stop)) {
    thread_ = std::jthread([this, spec = std::move(spec)] { body(spec); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~EngineRun() {
    stop_.cancel();
    thread_.join();
  }

  std::optional<Error> start_error() {
    std::lock_guard lock(mu_);
    return start_err_;
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  // Waits up to `d` or until the engine ends.
  void wait_exit(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return exited_; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  static constexpr size_t kKeep = 1 << 20;

  void body(const platform::ProcessSpec& spec) {
    auto proc = platform::start_confined(spec);
    if (!proc) {
      std::lock_guard lock(mu_);
      start_err_ = proc.error();
      started_ = exited_ = true;
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
      cv_.notify_all();
    }
    platform::ConfinedProcess& p = **proc;
    std::jthread reader([&] {
      char buf[4096];
      for (;;) {
        auto n = p.read_output(buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu_);
        output_.append(buf, *n);
        if (output_.size() > 2 * kKeep) output_.erase(0, output_.size() - kKeep);
      }
    });
    (void)p.wait(stop_, 5s);
    p.release();
    p.close_output();
    reader.join();
    // Only now: the engine's last words, often the reason it ended, are in the output.
    std::lock_guard lock(mu_);
    exited_ = true;
    cv_.notify_all();
  }

  Context stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool exited_ = false;
  std::optional<Error> start_err_;
  std::string output_;
  std::jthread thread_;
};

}  // namespace

Result<void> smokeTest(const std::string& python, const std::vector<demo::Camera>& cameras, const std::string& base,
                       std::chrono::seconds answer_limit) {
  const net::HttpClient http;
  const std::string health = base + std::string(ce::kHealth);
  auto probe = [&] {
    return http.send(Context::background(), {.method = "GET", .url = health, .timeout = 3s}, 4096);
  };
  // An answer from a program that was there before the engine proves nothing about the engine.
  if (auto other = probe()) {
    return failf(
        "another program already answers at {} ({}), so this engine could not be tried. Stop it (an engine "
        "left running, or Corvane itself) and run setup again",
        base, other->status_line);
  }

  EngineRun engine(engineSpec(python, {std::string(ce::kRunArg)}), Context::background().with_timeout(120s));
  if (auto err = engine.start_error()) return fail(*err);

  const auto until = std::chrono::steady_clock::now() + answer_limit;
  while (std::chrono::steady_clock::now() < until) {
    if (probe()) {
      // Only an engine still running can have given that answer.
      if (engine.exited()) {
        return failf("it ended, and another program now answers at {}. Stop that program and run setup again.\n\n{}",
                     base, tail(engine.output(), 15));
      }
      return cameras.empty() ? Result<void>{} : addCameras(cameras, base);
    }
    if (engine.exited()) break;
    engine.wait_exit(2s);
  }
  return failf("it did not answer within {} seconds.\n\n{}", answer_limit.count(), tail(engine.output(), 15));
}

}  // namespace corvane::setup
