// Finding a supported Python, the private environment, and installing the engine into it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "agent/cmd/corvane-setup/setup.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Prints just major and minor, such as "3.12", the form parseVer expects. With one bracketed
// argument the print also runs under Python 2, so an old interpreter still reports its version
// instead of failing.
constexpr std::string_view kProbe = "import sys;print('%d.%d'%sys.version_info[:2])";
constexpr std::string_view kMacDownloads = "https://www.python.org/downloads/macos/";
constexpr std::string_view kWindowsDownloads = "https://www.python.org/downloads/windows/";

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The size limit keeps std::stoi in parseVer from throwing: at most eight digits, so 99999999 is
// the largest value and fits an int. Empty text is rejected, so "3." is no version.
bool whole_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) && s.size() < 9;
}

// An absolute path is taken as it stands if it exists and is not a folder; a bare name such as
// "python3" is looked up on the search path. An empty result makes findPython move on to the next
// candidate.
std::optional<std::string> resolve(const std::string& exe) {
  if (exe.empty()) return std::nullopt;
  if (platform::is_absolute(exe)) {
    std::error_code ec;
    if (fs::exists(exe, ec) && !fs::is_directory(exe, ec)) return exe;
    return std::nullopt;
  }
  return platform::look_path(exe);
}

// "-m" puts the working folder first on Python's import path, so Python never runs in
// whatever folder setup was started from: someone else's module there would run as setup.
Result<void> pip(Console& c, const std::string& python, std::vector<std::string> args, std::string_view label,
                 const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), {"-m", "pip"});
  // Going up two levels turns <venv>/bin/python into <venv>, so the interpreter passed in has to
  // be the environment's own.
  const std::string venv = platform::dir_of(platform::dir_of(python));
  return stream(c, {.program = python, .args = std::move(args), .dir = venv,
                    .env = platform::merge_env(platform::environment(), env)},
                label);
}

// Where Debian's python3-pip-whl, python3-setuptools-whl and python3-wheel-whl put their wheels:
// enough to build the engine's environment without the Internet.
constexpr std::string_view kSystemWheels = "/usr/share/python-wheels";
constexpr std::string_view kDefaultIndex = "https://pypi.org/simple/";

// Whether pip's package index answers at all; an offline PC fails fast here instead of
// through pip's retries.
bool indexReachable(const std::string& index) {
  const net::HttpClient http;
  // The status code is not looked at: getting a response back is enough. Size limit 0 and HEAD fit
  // a question that needs no body, and the wait is held to 8 seconds.
  return http.send(Context::background(), {.method = "HEAD", .url = index, .timeout = 8s}, 0).has_value();
}

bool hasSystemWheels() {
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop at once and gives false, the same
  // as a folder with no pip wheel in it.
  for (fs::directory_iterator it(std::string(kSystemWheels), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("pip-")) return true;
  }
  return false;
}

Result<std::string> make_staging() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    fs::path dir = tmp / fmt::format("corvane-src-{:08x}", rd());
    // create_directory gives true only when this call made the folder. If the name is already
    // taken it gives false without an error, and the loop draws another name, up to 100 times; a
    // real error, such as no right to write there, ends the search on the next line.
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) return fail(path_error("mkdir", dir.string(), ec.value()));
  }
  return failf("could not make a staging folder in {}", tmp.string());
}

}  // namespace

std::string Python::command() const {
  std::string out = path;
  for (const auto& a : args) out += " " + a;
  return out;
}

// The order matters, because findPython takes the first supported answer: the launcher where the
// platform has one, then the exact versions from newest to oldest, and last the plain names, which
// may stand for any version.
std::vector<Cand> candidates() {
  std::vector<Cand> out;
  if (!platform::names::kPythonLauncher.empty()) out.push_back({std::string(platform::names::kPythonLauncher), {"-3"}});
  for (int minor = kMaxMinor; minor >= kMinMinor; minor--) out.push_back({fmt::format("python3.{}", minor), {}});
  out.push_back({"python3", {}});
  out.push_back({"python", {}});
  return out;
}

std::optional<std::pair<int, int>> parseVer(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view major = text.substr(0, dot);
  std::string_view rest = text.substr(dot + 1);
  // Without a second dot, find gives npos and substr keeps the whole rest. So "3.12" and "3.12.4"
  // both give {3, 12}, while "3.13rc1" fails the digit check and gives nothing.
  std::string_view minor = rest.substr(0, rest.find('.'));
  if (!whole_number(major) || !whole_number(minor)) return std::nullopt;
  return std::pair{std::stoi(std::string(major)), std::stoi(std::string(minor))};
}

VerClass classify(std::string_view version) {
  auto v = parseVer(version);
  if (!v) return VerClass::unparseable;
  if (v->first != 3) return VerClass::too_new;
  if (v->second < kMinMinor) return VerClass::too_old;
  // The upper bound itself is supported, as is kMinMinor, which passes the check above.
  if (v->second <= kMaxMinor) return VerClass::supported;
  return VerClass::too_new;
}

Result<std::string> probeVersion(const std::string& path, const std::vector<std::string>& args) {
  platform::ProcessSpec spec{.program = path, .args = args, .env = platform::environment()};
  // The candidate's own arguments stay in front, since the launcher must read its "-3" before
  // anything meant for Python: the call becomes -3 -c <probe>.
  spec.args.push_back("-c");
  spec.args.push_back(std::string(kProbe));
  auto r = platform::run_captured(spec, 60s);
  if (!r) return fail(r.error());
  // An interpreter that starts but exits with an error counts as a failure just like one that will
  // not start, so whatever it printed is never read as a version.
  if (!r->status.success()) return fail(Error(r->status.text()));
  return std::string(trim_space(r->out));
}

// Candidates that are not found, do not run or print something unreadable are passed over in
// silence. Those outside the range are remembered by name and version, only to explain the failure
// if no candidate fits.
Result<Python> findPython(const std::vector<Cand>& cands) {
  std::vector<std::string> too_old, too_new;
  for (const auto& cand : cands) {
    auto path = resolve(cand.exe);
    if (!path) continue;
    auto version = probeVersion(*path, cand.args);
    if (!version) continue;
    switch (classify(*version)) {
      case VerClass::supported:
        return Python{*path, cand.args, "Python " + *version};
      case VerClass::too_old:
        too_old.push_back(cand.exe + " " + *version);
        break;
      case VerClass::too_new:
        too_new.push_back(cand.exe + " " + *version);
        break;
      case VerClass::unparseable:
        break;
    }
  }
  // This message is for a computer where only newer versions turned up. If an older one was found
  // as well, the general message below lists both kinds.
  if (!too_new.empty() && too_old.empty()) {
    return failf(
        "this computer has {0}, which is newer than Corvane supports.\n"
        "\n"
        "    Some of the libraries the engine needs have no build for it\n"
        "    yet, so installing would fail part-way through.\n"
        "\n"
        "    Install Python 3.{1} and run this again:\n"
        "      macOS:   brew install python@3.{1}\n"
        "               or {2}\n"
        "      Windows: {3}\n"
        "\n"
        "    Both versions can sit on the machine together; this picks\n"
        "    the one it can use.",
        joined(too_new, ", "), kMaxMinor, kMacDownloads, kWindowsDownloads);
  }
  std::string msg = fmt::format(
      "no Python between 3.{} and 3.{} was found on this computer.\n\n"
      "    Install it from {}\n"
      "    and tick \"Add python.exe to PATH\" on the first screen,\n"
      "    then run this again.",
      kMinMinor, kMaxMinor, kWindowsDownloads);
  if (!too_old.empty()) msg += "\n\n    Found, but too old: " + joined(too_old, ", ");
  if (!too_new.empty()) msg += "\n\n    Found, but too new: " + joined(too_new, ", ");
  return fail(Error(msg));
}

std::string venvPython(const std::string& venv) { return platform::join(venv, platform::names::kVenvPython); }

// The description is filled in on both paths, because makeVenv puts it into its message about why
// the environment is rebuilt.
VenvState venvUsable(const std::string& venv) {
  auto version = probeVersion(venvPython(venv), {});
  if (!version) return {false, "an interpreter that will not run"};
  return {classify(*version) == VerClass::supported, "Python " + *version};
}

// A usable environment is kept as it is, so running setup again is cheap; one that is unsupported,
// broken or open to other accounts is deleted and built anew.
Result<void> makeVenv(Console& c, const Python& py, const std::string& venv) {
  std::error_code ec;
  // A link whose Python has gone is still an environment, just a broken one.
  if (fs::exists(fs::symlink_status(venvPython(venv), ec))) {
    // On a shared install nothing of it may be another account's to change: setup runs it.
    auto safe = platform::engine_from_record() && platform::is_admin() ? platform::check_admin_only_tree(venv) : Result<void>{};
    // The environment's Python is started only after the ownership check passed, since probing it
    // would already run it with setup's rights. The empty description is never shown: the message
    // below then gives the check's error instead.
    auto state = safe ? venvUsable(venv) : VenvState{false, ""};
    if (state.usable) return {};
    progress(c, "Rebuilding environment",
             safe ? "the existing one uses " + state.description + ", which is not supported"
                  : "the existing one can be changed by other accounts (" + safe.error().text() + ")");
    fs::remove_all(venv, ec);
    if (ec) return fail(path_error("removing the old environment at", venv, ec.value()));
  }
  // The parent has to exist before the command runs, because it is also the working folder: the
  // environment itself is not there yet.
  const std::string parent = platform::dir_of(venv);
  auto made = platform::engine_from_record() && platform::is_admin() ? platform::make_admin_only_dir(parent)
                                                                      : platform::make_dirs(parent);
  if (!made) return fail(made.error());
  platform::ProcessSpec spec{.program = py.path, .args = py.args, .dir = parent, .env = platform::environment()};
  // Appended after the candidate's arguments, so the launcher gets -3 -m venv <venv> and builds
  // with the same Python that was probed.
  spec.args.insert(spec.args.end(), {"-m", "venv", venv});
  return stream(c, spec, "creating the virtual environment");
}

// The environment's interpreter depends on the Python it was made from, so checking the
// environment's own folder is not enough. pyvenv.cfg, written when the environment is made, names
// that Python's folder under "home".
Result<void> checkBaseInterpreter(const std::string& venv) {
  const std::string cfg = platform::join(venv, "pyvenv.cfg");
  auto file = platform::read_regular_file(cfg, 64 * 1024);
  if (!file) return fail(file.error());
  if (file->status != platform::RegularFile::Status::ok) return failf("{} is missing or not a plain file", cfg);
  std::string home;
  std::istringstream lines(file->data);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Only the text before the first "=" is compared, and both sides are trimmed: "home =
    // C:\Python312" gives C:\Python312. If the key is repeated, the last line wins.
    if (eq != std::string::npos && trim_space(std::string_view(line).substr(0, eq)) == "home") {
      home = std::string(trim_space(std::string_view(line).substr(eq + 1)));
    }
  }
  // Without an absolute folder there is nothing to check, so this is an error and not a pass.
  if (home.empty() || !platform::is_absolute(home)) return failf("{} names no interpreter folder (home)", cfg);
  if (auto safe = platform::check_admin_only_tree(home); !safe) {
    return fail(wrapf(safe.error(),
                      "the Python at {} can be changed by other accounts ({}), and recognition for every account of "
                      "this PC would run it. Install Python for all users (in its installer: \"Customize "
                      "installation\", then \"Install Python for all users\") and run setup again",
                      home, safe.error()));
  }
  return {};
}

Result<void> pipInstall(Console& c, const std::string& python, const std::string& source) {
  // Where the user chose the packages' source (PIP_NO_INDEX) setup follows it; otherwise it
  // looks whether the index answers before pip spends minutes retrying it.
  std::vector<std::string> env;
  // Set only when setup itself falls back to the system's wheels. With the user's own PIP_NO_INDEX
  // it stays false, and pip finds that setting in the environment it inherits.
  bool offline = false;
  if (platform::getenv("PIP_NO_INDEX").empty()) {
    std::string index = platform::getenv("PIP_INDEX_URL");
    if (index.empty()) index = std::string(kDefaultIndex);
    if (!indexReachable(index)) {
      if (hasSystemWheels()) {
        offline = true;
        env = {"PIP_NO_INDEX=1", "PIP_FIND_LINKS=" + std::string(kSystemWheels)};
        progress(c, "Package index", fmt::format("{} not reachable - installing offline from {}", index, kSystemWheels));
      } else {
        // Only a notice: the run goes on, and if pip cannot get its packages either, its failure
        // ends setup.
        c.out << fmt::format(
            "  The package index {} is not reachable: setup needs it, or run it offline with PIP_NO_INDEX=1 "
            "PIP_FIND_LINKS=<a folder with the engine's wheels>.\n",
            index);
      }
    }
  }
  if (!offline) {
    c.out << "  Installing the engine and its libraries. This downloads a few\n"
             "  hundred megabytes and takes a while on a slow connection.\n\n";
    if (auto r = pip(c, python, {"install", "--upgrade", "pip", "setuptools", "wheel"}, "updating pip"); !r) return r;
  }

  std::vector<std::string> wheels;
  std::error_code ec;
  // A ready-made engine wheel in the source folder is preferred; only without one is the engine
  // built from source further down.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("corvane-") && name.ends_with(".whl") && it->is_regular_file(ec)) wheels.push_back(it->path().string());
  }
  if (!wheels.empty()) {
    // The order in which a folder is listed is not specified, so sorting makes the choice the same
    // on each run when several wheels are present.
    std::sort(wheels.begin(), wheels.end());
    const std::string& wheel = wheels.front();
    if (auto r = pip(c, python, {"install", "--upgrade", wheel}, "installing the engine", env); !r) return r;
    // The first install brings in the libraries but may leave an engine of the same version
    // untouched. This second one replaces the engine itself in any case, and --no-deps keeps it
    // from reinstalling the libraries too.
    return pip(c, python, {"install", "--force-reinstall", "--no-deps", wheel}, "installing the engine", env);
  }

  auto staging = make_staging();
  if (!staging) return fail(wrapf(staging.error(), "staging the engine source: {}", staging.error()));
  // Deletes the staging folder on each way out from here, also when the copy or pip fails. The
  // error code is taken and dropped because a destructor must not throw.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{*staging};
  // pip builds from a copy, so what the build writes beside the sources lands in the staging
  // folder and not in the release.
  if (auto r = copyTree(source, *staging); !r) return fail(wrapf(r.error(), "staging the engine source: {}", r.error()));
  return pip(c, python, {"install", "--upgrade", *staging}, "installing the engine", env);
}

Result<void> copyTree(const std::string& source, const std::string& staging) {
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) return fail(path_error("open", source, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error(ec.message()));
    const fs::path& from = it->path();
    // Keeps the layout: <source>/a/b.py becomes <staging>/a/b.py.
    fs::path to = fs::path(staging) / fs::relative(from, source, ec);
    if (ec) return fail(path_error("relative", from.string(), ec.value()));
    if (it->is_directory(ec)) {
      std::string name = from.filename().string();
      if (name == "__pycache__" || name.ends_with(".egg-info")) {
        // Has to be called before the loop's increment, which would otherwise step into the
        // skipped folder and copy its files.
        it.disable_recursion_pending();
        continue;
      }
      // The walk reaches a folder before its contents, so the parent is there by the time a file
      // in it is written.
      fs::create_directories(to, ec);
      if (ec) return fail(path_error("mkdir", to.string(), ec.value()));
      // Modes are set to fixed values, whatever the source had. A failure here does not stop the
      // copy, as the next increment overwrites ec.
      fs::permissions(to, fs::perms(0755), ec);
      continue;
    }
    std::ifstream in(from, std::ios::binary);
    if (!in) return failf("open {}: could not read the file", from.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failf("read {}: could not read the file", from.string());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The flush brings out errors that buffering would hide until the destructor, such as a full
    // disk. A failed open or write above also leaves the stream in a failed state and is caught
    // here.
    if (!out.flush()) return failf("write {}: could not write the file", to.string());
    fs::permissions(to, fs::perms(0644), ec);
  }
  // A failed increment turns the iterator into the end one, so the loop simply stops; this check
  // tells a walk that broke off from one that finished.
  if (ec) return fail(Error(ec.message()));
  return {};
}

}  // namespace corvane::setup
