// Setup's Windows side: the interpreters it looks for, the environment's interpreter and the
// running-copy check, with small stand-in programs.

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/cmd/corvane-setup/setup.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// A stand-in program named `name` in `dir` that behaves as `says` tells it.
std::string fake(const std::string& dir, const std::string& name, const std::string& says) {
  fs::create_directories(dir);
  std::string exe = platform::join(dir, name + ".exe");
  fs::copy_file(CORVANE_FAKE_PYTHON, exe, fs::copy_options::overwrite_existing);
  testutil::write_text(platform::join(dir, name + ".says"), says);
  return exe;
}

TEST(WindowsPython, TheLauncherComesFirstAndEveryCandidateResolvesOnThePath) {
  auto cands = candidates();
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands.front().exe, "py");
  EXPECT_EQ(cands.front().args, std::vector<std::string>{"-3"});

  const std::string general =
      "no Python between 3.10 and 3.14 was found on this computer.\n"
      "\n"
      "    Install it from https://www.python.org/downloads/windows/\n"
      "    and tick \"Add python.exe to PATH\" on the first screen,\n"
      "    then run this again.";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> programs;  // name without .exe, what it says
    std::string want_exe;                                       // found, or empty
    std::vector<std::string> want_args;
    std::string want_label, want_err;
  } cases[] = {
      {"the launcher answers for -3", {{"py", "-3 3.12.1"}, {"python", "3.11"}}, "py", {"-3"}, "Python 3.12.1", ""},
      {"a launcher with only an old Python", {{"py", "-3 3.9"}, {"python", "3.11"}}, "python", {}, "Python 3.11", ""},
      {"python3.13.exe before python.exe", {{"python3.13", "3.13"}, {"python", "3.10"}}, "python3.13", {}, "Python 3.13", ""},
      {"a python.exe that won't run", {{"python", ""}}, "", {}, "", general},
      {"nothing", {}, "", {}, "", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bin = dir.file("Program Files\\Python");  // a blank in the name, as Windows installs have
    fs::create_directories(bin);
    for (const auto& [name, says] : c.programs) fake(bin, name, says);
    ScopedEnv path("PATH", bin);
    auto got = findPython();
    if (c.want_exe.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_err);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(platform::base_of(got->path), c.want_exe + ".exe");
      EXPECT_EQ(got->args, c.want_args);
      EXPECT_EQ(got->label, c.want_label);
    }
  }
}

TEST(WindowsPython, TheEnvironmentsInterpreterIsScriptsPythonExe) {
  TempDir dir;
  std::string venv = platform::join(dir.path(), "runtime");
  EXPECT_EQ(venvPython(venv), venv + "\\Scripts\\python.exe");
  EXPECT_EQ(venvUsable(venv).description, "an interpreter that will not run");
  fake(venv + "\\Scripts", "python", "3.9");
  EXPECT_FALSE(venvUsable(venv).usable);
  EXPECT_EQ(venvUsable(venv).description, "Python 3.9");
  fake(venv + "\\Scripts", "python", "3.12");
  EXPECT_TRUE(venvUsable(venv).usable);
}

TEST(WindowsSetup, ARunningAgentIsFoundByItsProgramName) {
  TempDir dir;
  ScopedEnv root("CORVANE_DATA_DIR", dir.file("state"));
  EXPECT_EQ(corvaneRunning(), "");
  std::string other = fake(dir.file("other"), "corvane-agentx", "sleep");
  {
    testutil::Child lookalike({other});
    EXPECT_FALSE(testutil::eventually([&] { return !corvaneRunning().empty(); }, std::chrono::seconds(2)));
  }
  // Windows does not show another process's environment, so any running agent counts.
  std::string agent = fake(dir.file("bin"), "corvane-agent", "sleep");
  testutil::Child running({agent});
  EXPECT_TRUE(testutil::eventually([&] { return corvaneRunning() == "corvane-agent.exe"; }));
}

// An engine for the whole PC runs the interpreter its environment was made from: one in a folder
// other accounts may change is refused with the way out, one only administrators change passes.
TEST(WindowsSetup, TheEnvironmentsBaseInterpreterMustBeTheAdministrators) {
  TempDir dir;
  const std::string venv = dir.file("runtime"), base = dir.file("Python312");
  fs::create_directories(venv);
  fs::create_directories(base);
  testutil::write_text(platform::join(base, "python.exe"), "an interpreter");
  // Everyone may rename and remove in /tmp, which Wine shows as the rights of Z:\tmp.
  const std::string open_base = "Z:\\tmp\\corvane-python-" + platform::random_hex(6).value();
  fs::create_directories(open_base);
  struct Case {
    std::string name, cfg, want;  // want: empty when it passes, else part of the error
  } cases[] = {
      {"an administrators' folder", "home = " + base + "\nversion = 3.12.1\n", ""},
      {"spaces around the value", "version = 3.12.1\nhome   =   " + base + "  \n", ""},
      {"a folder others can change", "home = " + open_base + "\n", "Install Python for all users"},
      {"no home", "version = 3.12.1\n", "names no interpreter folder"},
      {"a relative home", "home = Python312\n", "names no interpreter folder"},
  };
  EXPECT_FALSE(checkBaseInterpreter(venv)) << "without pyvenv.cfg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::write_text(platform::join(venv, "pyvenv.cfg"), c.cfg);
    auto r = checkBaseInterpreter(venv);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
  }
  fs::remove_all(open_base);
}

}  // namespace
}  // namespace corvane::setup
