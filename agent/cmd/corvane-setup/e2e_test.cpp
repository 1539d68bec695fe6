// The whole corvane-setup program, run from a release folder against real Python and pip
// (offline, from Debian's wheels), the engine simulator as the engine source, and the
// head-office simulator. Standard input is scripted.

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/demo/demo.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

// A release folder, a state root and the environment a shop PC would give setup.
struct Shop {
  // The paths below are derived from this folder, so it has to be declared first.
  TempDir dir;
  std::string release = dir.file("release");
  // Setup looks for the engine in a folder of this name beside its own program.
  std::string source = release + "/engine-src";
  std::string state = dir.file("state");
  std::string python_dir = dir.file("Program Files/Python");  // a path with a blank
  int port = testutil::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A port that was free when asked for, with no server put behind it, so connections to this
  // package index fail.
  std::string index = "http://127.0.0.1:" + std::to_string(testutil::free_port()) + "/simple/";

  // Lays out the release as it would be unpacked and saves settings before setup has run, so that
  // the engine it starts is looked for on the test's port and not on the default one.
  Shop() {
    fs::create_directories(release);
    fs::copy_file(CORVANE_SETUP_BIN, release + "/corvane-setup");
    fs::permissions(release + "/corvane-setup", fs::perms(0755));
    const fs::path sim = testutil::source_dir() + "/tools/engine-sim";
    // The simulator is copied, not linked, because tests add a wheel or a demo bundle to this
    // folder.
    fs::create_directories(source);
    for (const char* part : {"pyproject.toml", "config", "corvane"}) {
      fs::copy(sim / part, fs::path(source) / part, fs::copy_options::recursive);
    }
    fs::remove_all(fs::path(source) / "corvane/__pycache__");
    fs::create_directories(python_dir);
    // The link keeps the real interpreter's file name, so a test can work out the path that setup
    // has to print.
    fs::create_symlink(fs::canonical("/usr/bin/python3"), python_dir + "/" + fs::canonical("/usr/bin/python3").filename().string());
    // The engine answers where the start settings say, on a port of the test's own.
    fs::create_directories(state);
    config::Config seed = config::Defaults();
    seed.APIBase = base;
    // Needed while this process saves the settings; the setup program gets the same key file
    // through its own environment.
    testutil::ScopedEnv key("CORVANE_MACHINE_KEY", dir.file("machine.key"));
    EXPECT_TRUE(seed.Save(state + "/agent.json"));
  }

  // offline: no index chosen and the default one unreachable, as on a PC without the Internet.
  testutil::ProgramResult setup(const std::string& input, bool offline = false) {
    // Input is fed from a file through the shell. The paths travel as $0 and $1, so they need no
    // escaping inside the command, and exec puts setup in the shell's place, so the exit status is
    // setup's own.
    std::string in = dir.file("input.txt");
    testutil::write_text(in, input);
    testutil::ProgramOptions opts;
    opts.cwd = dir.path();
    opts.timeout = 300s;
    // PATH holds just the linked interpreter's folder, so a Python elsewhere on the machine is not
    // found by name. The pip settings keep the machine's own configuration and the network out of
    // the result.
    opts.env = {{"PATH", python_dir},
                {"CORVANE_DATA_DIR", state},
                {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
                {"CORVANE_SIM_PORT", std::to_string(port)},
                {"PIP_NO_INDEX", "1"},
                {"PIP_FIND_LINKS", "/usr/share/python-wheels"},
                {"PIP_CONFIG_FILE", "/dev/null"},
                {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                {"PYTHONPATH", std::nullopt},
                {"SUDO_USER", std::nullopt}};
    // Removes the choices that would spare setup the decision: it has to find out that the index
    // can't be reached and turn to the local wheels by itself.
    if (offline) {
      opts.env["PIP_NO_INDEX"] = std::nullopt;
      opts.env["PIP_FIND_LINKS"] = std::nullopt;
      opts.env["PIP_INDEX_URL"] = index;
    }
    return testutil::run_program("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", release + "/corvane-setup", in}, opts);
  }

  // Reads the file under the same machine key that setup used, so sealed fields come back in
  // clear.
  config::Config settings() {
    testutil::ScopedEnv key("CORVANE_MACHINE_KEY", dir.file("machine.key"));
    auto l = config::Load(state + "/agent.json");
    EXPECT_FALSE(l.err);
    return l.config;
  }
};

// Processes whose command line names `text` (the engine runs from the state root's folder).
std::vector<std::string> running_with(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // In /proc the folders named entirely in digits are the processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testutil::read_text(e.path().string() + "/cmdline");
    // The kernel separates arguments with zero bytes; blanks make the line readable in a failure
    // message and let a search span two arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) out.push_back(name + ": " + cmd);
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SetupProgram, InstallsTheEngineAndASecondRunReusesEverything) {
  Shop shop;
  auto t0 = std::chrono::steady_clock::now();
  auto first = shop.setup("\n", true);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The interpreter path as setup should find it, blank included, since "Program Files" is part of
  // it.
  const std::string py = shop.python_dir + "/" + fs::canonical("/usr/bin/python3").filename().string();
  // Each line is looked for by itself, so a failure names the one that is missing; their order is
  // not checked.
  for (const std::string& line : std::vector<std::string>{
           "  engine source   " + shop.source + "\n",
           "  install into    " + shop.state + "\n",
           "  [ok] Python                   Python 3.11  (" + py + ")\n",
           "  [ok] Virtual environment      " + shop.state + "/runtime\n",
           "  [ok] Settings                 " + shop.state + "/config/default.yaml\n",
           "  [ok] Engine and dependencies  installed\n",
           "  [ok] Recognition models       downloaded\n",
           "  [ok] Startup settings         " + shop.state + "/agent.json\n",
           "  [ok] Engine starts and answers verified\n",
           "  [..] Package index            " + shop.index +
               " not reachable - installing offline from /usr/share/python-wheels\n",
       }) {
    EXPECT_TRUE(has(first.out, line)) << line << "\n---\n" << first.out;
  }
  EXPECT_FALSE(has(first.out, "This downloads")) << "offline, pip is not updated";
  EXPECT_TRUE(has(first.out, "download: recognition model 100%")) << "the models step's own output is shown";
  // An administrator's terminal stays open: nothing to press, and no Start menu or tray.
  EXPECT_TRUE(first.out.ends_with(
      "  Done. Open Corvane from the applications menu (corvane-desktop), or run corvane-agent in a terminal.\n\n"))
      << first.out;
  // This release has no demo bundle, so there is no shop to join.
  EXPECT_FALSE(has(first.out, "Head office"));
  EXPECT_TRUE(testutil::exists(shop.state + "/models/models.txt"));
  EXPECT_EQ(shop.settings().EngineExe, shop.state + "/runtime/bin/python");
  // Setup starts the engine to check that it answers, and has to stop it again before it ends.
  EXPECT_EQ(running_with(shop.state), std::vector<std::string>{});

  // The PC is claimed and signed in between the runs; the release now carries a built wheel.
  config::Config claimed = shop.settings();
  claimed.ClientID = "acme";
  claimed.SiteID = "shop1";
  claimed.BrokerURL = "tls://broker.example:8883";
  claimed.BrokerPassword = "broker-secret";
  claimed.SessionToken = "session";
  claimed.AgentToken = "agent-token";
  {
    // Saving seals the secrets, so the key has to be in place; it is taken away again at the end
    // of the block.
    testutil::ScopedEnv key("CORVANE_MACHINE_KEY", shop.dir.file("machine.key"));
    ASSERT_TRUE(claimed.Save());
  }
  // The wheel is built from a copy, so that folders left by the build do not end up in the
  // release. Just the finished wheel goes there.
  TempDir wheel_src;
  fs::copy(shop.source, wheel_src.path(), fs::copy_options::recursive);
  testutil::ProgramOptions pip;
  pip.env = {{"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", "/usr/share/python-wheels"}, {"PIP_CONFIG_FILE", "/dev/null"}};
  pip.timeout = 180s;
  // Uses the environment that the first run installed, which also shows that its pip works.
  auto built = testutil::run_program(shop.state + "/runtime/bin/python",
                                     {"-m", "pip", "wheel", "--no-deps", "-w", shop.source, wheel_src.path()}, pip);
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  auto t2 = std::chrono::steady_clock::now();
  // Without the offline flag this time, so pip is told from the start to use the local wheels.
  auto second = shop.setup("\n");
  auto t3 = std::chrono::steady_clock::now();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The environment from the first run has to be reused, while the engine is now installed from
  // the wheel named in the next check.
  EXPECT_FALSE(has(second.out, "Rebuilding environment"));
  EXPECT_TRUE(has(second.out, "corvane-0.1.0-py3-none-any.whl")) << second.out;
  EXPECT_TRUE(has(second.out, "  [ok] Engine starts and answers verified\n"));
  // Setup writes its startup settings on each run, so this checks that it changes its own fields
  // and leaves the claim, the session and the install id alone.
  config::Config kept = shop.settings();
  EXPECT_EQ(kept.ClientID, "acme");
  EXPECT_EQ(kept.BrokerPassword, "broker-secret");
  EXPECT_EQ(kept.SessionToken, "session");
  EXPECT_EQ(kept.AgentToken, "agent-token");
  EXPECT_EQ(kept.InstallID, claimed.InstallID);
  EXPECT_EQ(kept.APIBase, shop.base);
  EXPECT_EQ(running_with(shop.state), std::vector<std::string>{});

  using ms = std::chrono::milliseconds;
  // Printed for information; no limit is set on either time.
  std::cout << "first run " << std::chrono::duration_cast<ms>(t1 - t0).count() << " ms, second run "
            << std::chrono::duration_cast<ms>(t3 - t2).count() << " ms\n";
}

TEST(SetupProgram, ADemoJoinsTheShopWithItsCameras) {
  Shop shop;
  testutil::sims::HeadOffice ho;
  // "door" has no port, so setup fills in its default, while "till" keeps 8554. The enrolment code
  // is what makes setup join a shop.
  demo::Payload p{.Cameras = {{.ID = "door", .Label = "Front door", .Host = "10.0.0.5"},
                              {.ID = "till", .Host = "10.0.0.6", .Port = 8554}},
                  .EnrolCode = "DEMO-SHOP-1",
                  .CloudBase = ho.url()};
  // Sealed with capitals and dashes but typed below as "abcd efgh ijkl", so this also covers a
  // code written in another case and with blanks.
  auto bundle = demo::Seal("ABCD-EFGH-IJKL", json::dump(json::Ordered(p)));
  ASSERT_TRUE(bundle);
  testutil::write_text(shop.source + "/demo-cameras.enc", *bundle);
  fs::create_directories(shop.state + "/data");
  // A camera from an earlier installation, which has to be gone at the end because head office now
  // supplies the list.
  testutil::write_text(shop.state + "/data/cameras.json", R"([{"id":"old","host":"192.168.1.64"}])");

  // The first line is a wrong code, the second the right one, and the last an empty answer.
  auto r = shop.setup("not the code\nabcd efgh ijkl\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Scripted input is not echoed, so the error text and the line break after the right code
  // directly follow their prompts.
  for (const std::string& line : std::vector<std::string>{
           std::string("  Unlock code:   that unlock code does not open this bundle\n  Unlock code: \n"),
           std::string("  [ok] Demo                     unlocked - this PC will join a shop at head office\n"),
           std::string("  [ok] Earlier cameras          removed - head office supplies them now\n"),
           std::string("  [ok] Demo cameras             added to the engine\n"),
           std::string("  [ok] Head office              linked to Demo Shop\n"),
       }) {
    EXPECT_TRUE(has(r.out, line)) << line << "\n---\n" << r.out;
  }
  config::Config s = shop.settings();
  EXPECT_TRUE(s.Configured());
  EXPECT_EQ(s.SiteID, "demo-shop");
  EXPECT_EQ(s.CloudBase, ho.url());
  // A PC linked to a shop must not be marked as running on its own.
  EXPECT_FALSE(s.Standalone);
  // Read from the engine's own data, which shows that the cameras arrived there and were not just
  // reported as added.
  std::string cams = testutil::read_text(shop.state + "/data/cameras.json");
  EXPECT_TRUE(has(cams, "\"door\"") && has(cams, "\"till\"")) << cams;
  EXPECT_FALSE(has(cams, "\"old\"")) << cams;
  EXPECT_EQ(running_with(shop.state), std::vector<std::string>{});
}

TEST(SetupProgram, StopsWithoutAnEngineSourceOrBesideARunningCopy) {
  TempDir lone;
  // The program is copied alone, without the engine-src folder that belongs beside it.
  fs::copy_file(CORVANE_SETUP_BIN, lone.file("corvane-setup"));
  fs::permissions(lone.file("corvane-setup"), fs::perms(0755));
  testutil::ProgramOptions opts;
  opts.cwd = lone.path();
  opts.env = {{"CORVANE_DATA_DIR", lone.file("state")}};
  // Standard input is empty, so a prompt here would get no answer; the check on "Press Enter"
  // below shows that none is printed.
  auto none = testutil::run_program("/bin/sh", {"-c", "exec \"$0\" < /dev/null", lone.file("corvane-setup")}, opts);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "\n  Setup did not finish: could not find the engine source (expected an engine-src folder with "
            "pyproject.toml beside this program). Unzip the whole release together rather than moving this file out "
            "of it\n\n");
  EXPECT_FALSE(has(none.out, "Press Enter")) << none.out;

  Shop shop;
  // A bare list of cameras without an enrolment code. It has to open as well, and is reported as a
  // number of cameras and not as a shop to join.
  auto bundle = demo::Seal("CODE", R"([{"id":"door","host":"10.0.0.5"}])");
  testutil::write_text(shop.source + "/demo-cameras.enc", *bundle);
  std::string desktop = shop.dir.file("corvane-desktop");
  // A copy of sleep under the desktop's name stands for the running program, so the test needs no
  // real window. The data folder given to it is the one setup works on.
  fs::copy_file("/bin/sleep", desktop);
  testutil::Child running({desktop, "120"}, {{"CORVANE_DATA_DIR", shop.state}});
  auto r = shop.setup("code\n");
  EXPECT_EQ(r.status, 1);
  // The bundle is unlocked before the search for running copies, so this line appears although
  // setup then stops.
  EXPECT_TRUE(has(r.out, "  [ok] Demo cameras             1 unlocked\n")) << r.out;
  EXPECT_TRUE(has(r.err,
                  "Setup did not finish: corvane-desktop is running. Quit Corvane from the tray icon first, then run "
                  "setup again.\n\nSetting up underneath a running copy starts a second engine on the same port and, "
                  "in a demo,\nre-claims the shop while the open app still holds the old credentials.\n\n"))
      << r.err;
  // Setup has to stop before it starts on Python, while the running copy may still be using the
  // installation.
  EXPECT_FALSE(has(r.out, "[ok] Python"));

  // An agent in a terminal has no tray icon to quit from.
  running.stop();
  std::string agent = shop.dir.file("corvane-agent");
  fs::copy_file("/bin/sleep", agent);
  testutil::Child console_agent({agent, "120"}, {{"CORVANE_DATA_DIR", shop.state}});
  // Each run starts from the beginning, so the unlock code has to be given again.
  r = shop.setup("code\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Setup did not finish: corvane-agent is running. Stop it first (Ctrl+C where it runs), then "
                         "run setup again.\n"))
      << r.err;
}

}  // namespace
}  // namespace corvane::setup
