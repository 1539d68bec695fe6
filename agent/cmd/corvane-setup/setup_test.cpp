// Setup's steps one by one, with real programs: small fake interpreters, Debian's Python, the
// engine and head-office simulators.

#include "agent/cmd/corvane-setup/setup.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

// The console holds references to the three streams beside it, so they are declared first and a
// Captured has to stay where it was built. Its prompt flag keeps the default false, so no step
// under test waits for a closing Enter.
struct Captured {
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  // Without an argument the input is empty, and the first read meets the end of the input at once
  // instead of blocking the test.
  explicit Captured(std::string input = "") : in(std::move(input)) {}
};

// The mode is set after the text is written, because the kernel starts a script only when its
// execute bit is set. chmod follows links, so a path that is a link would change the file it
// points to.
void write_exec(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::write_text(path, text);
  ::chmod(path.c_str(), 0755);
}

// A fake interpreter that answers the version probe with `version`.
void fake_python(const std::string& path, const std::string& version) {
  // The script ignores its arguments, so it answers whatever command line the probe builds. The
  // version goes between single quotes and must not contain one itself.
  write_exec(path, "#!/bin/sh\necho '" + version + "'\n");
}

// Blank lines at the end are dropped before the lines are counted: "a\nb\nc\n\n" with a count of 2
// gives b and c, not c and an empty line. A count above the number of lines gives them all, the
// result has no closing line break, and empty text still yields one indented, empty line.
TEST(Setup, TailIndentsTheLastLines) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n\n", 2, "    b\n    c"},
      {"a\nb", 15, "    a\n    b"},
      {"only", 1, "    only"},
      {"", 3, "    "},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.text, c.n), c.want) << c.text;
}

// The name is padded to 24 columns and followed by one more blank. "Rebuilding environment" has 22
// characters, so three blanks stand before its detail.
TEST(Setup, StepLinesPadTheName) {
  Captured c;
  step(c.console, "Python", "Python 3.11  (/usr/bin/python3)");
  progress(c.console, "Rebuilding environment", "x");
  EXPECT_EQ(c.out.str(),
            "  [ok] Python                   Python 3.11  (/usr/bin/python3)\n"
            "  [..] Rebuilding environment   x\n");
}

// Minors 10 to 14 of Python 3 are accepted with both ends included, and a third number such as the
// 4 in "3.12.4" plays no part. Text must begin with the number itself: "Python 3.12" is
// unparseable, as is a major without a minor.
TEST(Python, VersionsAreClassified) {
  struct Case {
    std::string text;
    VerClass want;
  } cases[] = {
      {"3.12", VerClass::supported},  {"3.12.4", VerClass::supported}, {"3.10", VerClass::supported},
      {"3.14", VerClass::supported},  {"3.9", VerClass::too_old},      {"2.7", VerClass::too_new},
      {"3.15", VerClass::too_new},    {"4.0", VerClass::too_new},      {"x.12", VerClass::unparseable},
      {"3", VerClass::unparseable},   {"3.x", VerClass::unparseable},  {"", VerClass::unparseable},
      {"Python 3.12", VerClass::unparseable},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.want) << c.text;
}

// The two failure texts differ in when they apply. The "newer" text is for a computer where the
// versions found are all too new; with nothing found, or an old one among them, the general text
// is used and the rejects are listed below it, old ones before new ones.
TEST(Python, FinderPicksTheFirstSupportedAndExplainsFailures) {
  const std::string newer =
      "this computer has python3 3.15, python 3.15, which is newer than Corvane supports.\n"
      "\n"
      "    Some of the libraries the engine needs have no build for it\n"
      "    yet, so installing would fail part-way through.\n"
      "\n"
      "    Install Python 3.14 and run this again:\n"
      "      macOS:   brew install python@3.14\n"
      "               or https://www.python.org/downloads/macos/\n"
      "      Windows: https://www.python.org/downloads/windows/\n"
      "\n"
      "    Both versions can sit on the machine together; this picks\n"
      "    the one it can use.";
  const std::string general =
      "no Python between 3.10 and 3.14 was found on this computer.\n"
      "\n"
      "    Install it from https://www.python.org/downloads/windows/\n"
      "    and tick \"Add python.exe to PATH\" on the first screen,\n"
      "    then run this again.";
  // A want_exe that is empty marks a case that must fail, and only then is want_err compared. A
  // version that starts with "!" is not printed by the fake but run as its script, so "!exit 1"
  // makes an interpreter that fails.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pythons;  // name, what it prints
    std::string want_exe;                                      // found, or empty
    std::string want_label;
    std::string want_err;
  } cases[] = {
      {"only 3.9", {{"python", "3.9"}}, "", "", general + "\n\n    Found, but too old: python 3.9"},
      {"only 3.15", {{"python3", "3.15"}, {"python", "3.15"}}, "", "", newer},
      {"mixed", {{"python3", "3.9"}, {"python", "3.15"}}, "", "",
       general + "\n\n    Found, but too old: python3 3.9\n\n    Found, but too new: python 3.15"},
      {"nothing", {}, "", "", general},
      {"old python3, newer python3.12", {{"python3", "3.9"}, {"python3.12", "3.12.4"}}, "python3.12", "Python 3.12.4", ""},
      {"unparseable skipped", {{"python3", "x.12"}, {"python", "3.11"}}, "python", "Python 3.11", ""},
      {"broken skipped", {{"python3.13", "!exit 1"}, {"python3", "3.10"}}, "python3", "Python 3.10", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The blank checks that the path reaches the new process as one argument and is not split on
    // the way.
    std::string bin = dir.file("my bin");  // a folder with a blank in its name
    fs::create_directories(bin);
    for (const auto& [name, says] : c.pythons) {
      if (says.starts_with('!')) {
        write_exec(bin + "/" + name, "#!/bin/sh\n" + says.substr(1) + "\n");
      } else {
        fake_python(bin + "/" + name, says);
      }
    }
    // The search path holds nothing but this folder, so Pythons on the computer's own path cannot
    // decide a case. The fakes still work because they name /bin/sh in full and use only what the
    // shell has built in. It has to be set before findPython, whose default argument builds the
    // candidates at the call.
    ScopedEnv path("PATH", bin);
    auto got = findPython();
    if (c.want_exe.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want_err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // The whole path is compared, which shows that a rejected or broken candidate was passed
      // over: with python3 at 3.9 and python3.12 at 3.12.4, the second must come back.
      EXPECT_EQ(got->path, bin + "/" + c.want_exe) << c.name;
      EXPECT_EQ(got->label, c.want_label) << c.name;
    }
  }

  // An absolute candidate must exist and be a file; its arguments come before the probe's.
  TempDir dir;
  std::string launcher = dir.file("launcher");
  // The script prints a version only when its first argument is -3; otherwise it prints nothing
  // and ends with a failure. So the probe succeeds only if the candidate's own arguments are
  // passed, and passed first.
  write_exec(launcher, "#!/bin/sh\n[ \"$1\" = -3 ] && echo 3.13\n");
  // The first candidate exists but is a folder, so it must be skipped without ending the search.
  auto found = findPython({{dir.path(), {}}, {launcher, {"-3"}}});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->command(), launcher + " -3");
}

// makeVenv is taken through its two outcomes with one folder: an environment with an unsupported
// interpreter is replaced, then the result is left alone by a second call. The file "marker" tells
// them apart, since it disappears with a replaced folder and survives in a kept one.
TEST(Python, UnsupportedEnvironmentIsRebuiltAndAGoodOneKept) {
  TempDir dir;
  std::string venv = dir.file("state dir/runtime");
  fake_python(venvPython(venv), "3.9");
  testutil::write_text(venv + "/marker", "old");
  // With the null device as its settings file pip reads no settings of the computer or the user,
  // so those cannot change what the real environment build does.
  ScopedEnv no_pip_config("PIP_CONFIG_FILE", "/dev/null");
  ScopedEnv own_state("CORVANE_DATA_DIR", dir.file("state dir"));
  Python py{"/usr/bin/python3", {}, "Python 3"};
  Captured c;
  auto r = makeVenv(c.console, py, venv);
  ASSERT_TRUE(r) << r.error().text();
  // One progress line announces the rebuild and gives the reason; the comparison is exact, so any
  // other line on the console fails the test.
  EXPECT_EQ(c.out.str(),
            "  [..] Rebuilding environment   the existing one uses Python 3.9, which is not supported\n");
  EXPECT_FALSE(testutil::exists(venv + "/marker"));
  auto state = venvUsable(venv);
  EXPECT_TRUE(state.usable) << state.description;

  testutil::write_text(venv + "/marker", "kept");
  // A fresh console is used so that the empty output belongs to this call alone.
  Captured again;
  ASSERT_TRUE(makeVenv(again.console, py, venv));
  EXPECT_EQ(again.out.str(), "");
  EXPECT_TRUE(testutil::exists(venv + "/marker"));

  // An environment whose interpreter won't run at all. (The interpreter is a link into the
  // system's Python: replace the link, never write through it.)
  fs::remove(venvPython(venv));
  // Exit status 3 without any output stands for an interpreter that starts and fails. The
  // description then speaks of the interpreter, not of a version, because none was learnt.
  write_exec(venvPython(venv), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(venvUsable(venv).description, "an interpreter that will not run");
}

TEST(Python, CopyTreeLeavesBuildLitterOut) {
  TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("stage");
  // The comma expression creates the folder first and then yields the file's path, so the folder
  // is there when the file is written.
  testutil::write_text((fs::create_directories(src + "/pkg/__pycache__"), src + "/pkg/__pycache__/x.pyc"), "c");
  testutil::write_text((fs::create_directories(src + "/corvane.egg-info"), src + "/corvane.egg-info/PKG-INFO"), "i");
  testutil::write_text((fs::create_directories(src + "/build/lib"), src + "/build/lib/m.py"), "b");
  testutil::write_text(src + "/pyproject.toml", "[project]\n");
  write_exec(src + "/pkg/run.sh", "#!/bin/sh\n");
  fs::create_directories(dst);
  ASSERT_TRUE(copyTree(src, dst));
  // Python's caches and the egg-info folder are left out, but "build" is copied with its content,
  // since a source folder may carry that name too.
  EXPECT_EQ(testutil::list_dir(dst), (std::vector<std::string>{"build", "pkg", "pyproject.toml"}));
  EXPECT_EQ(testutil::list_dir(dst + "/pkg"), (std::vector<std::string>{"run.sh"}));
  EXPECT_EQ(testutil::read_text(dst + "/build/lib/m.py"), "b");
  // Modes are not carried over: run.sh was 0755 in the source and arrives as 0644, while folders
  // get 0755 so that they can be entered.
  EXPECT_EQ(fs::status(dst + "/pkg/run.sh").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dst + "/build").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(copyTree(dir.file("missing"), dst));
}

// Only beside the program: a working folder may hold a project of someone else's, which pip
// would build and install with setup's rights. (Beside the program is the release folder of the
// whole-program tests.)
TEST(Setup, EngineSourceIsNeverTakenFromTheWorkingFolder) {
  TempDir dir;
  auto old = fs::current_path();
  // The destructor restores the working folder even when an ASSERT leaves the test early. It is
  // declared after the TempDir and so runs before it, which means the process no longer stands in
  // the folder when that is removed.
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{old};

  fs::create_directories(dir.file("release/engine-src"));
  testutil::write_text(dir.file("release/engine-src/pyproject.toml"), "");
  // The two working folders cover both ways a search could go wrong: in "release" the engine-src
  // folder is a child of the working folder, in "release/engine-src" the working folder itself
  // holds the pyproject.toml.
  for (const char* cwd : {"release", "release/engine-src"}) {
    fs::current_path(dir.file(cwd));
    auto none = engineSource();
    ASSERT_FALSE(none) << cwd;
    EXPECT_EQ(none.error().text(),
              "could not find the engine source (expected an engine-src folder with pyproject.toml beside this program). "
              "Unzip the whole release together rather than moving this file out of it");
  }
}

TEST(Setup, SettingsAreSeededOnceAndStartSettingsKeepTheRest) {
  TempDir dir;
  ScopedEnv root("CORVANE_DATA_DIR", dir.file("state"));
  ScopedEnv key("CORVANE_MACHINE_KEY", dir.file("machine.key"));
  std::string src = dir.file("src");
  // Nothing exists below the source yet. The message must name the missing file and then give the
  // cause, whose wording is left open.
  auto missing = seedConfig(src);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("the release is missing config/default.yaml: ")) << missing.error().text();

  testutil::write_text((fs::create_directories(src + "/config"), src + "/config/default.yaml"), "port: 8010\n");
  auto seeded = seedConfig(src);
  ASSERT_TRUE(seeded) << seeded.error().text();
  EXPECT_EQ(*seeded, dir.file("state/config/default.yaml"));
  EXPECT_EQ(testutil::read_text(*seeded), "port: 8010\n");
  // Both sides change before the second call: the shop edits its copy and the release moves to
  // port 9000. The edit has to win, or every later setup run would undo the shop's settings.
  testutil::write_text(*seeded, "edited by the shop\n");
  testutil::write_text(src + "/config/default.yaml", "port: 9000\n");
  ASSERT_TRUE(seedConfig(src));
  EXPECT_EQ(testutil::read_text(*seeded), "edited by the shop\n");

  // This record stands for a PC that is already linked and signed in. APIBase is emptied on
  // purpose so that writeConfig has to supply it, while the other values must come through
  // unchanged.
  config::Config claimed = config::Defaults();
  claimed.ClientID = "acme";
  claimed.SiteID = "shop1";
  claimed.BrokerURL = "tls://broker:8883";
  claimed.BrokerPassword = "secret";
  claimed.SessionToken = "signed-in";
  claimed.APIBase = "";
  claimed.EngineDir = "/opt/engine";
  ASSERT_TRUE(claimed.Save(paths::AgentConfig()));
  auto base = writeConfig("/state/runtime/bin/python");
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, "http://127.0.0.1:8010");
  auto after = config::Load(paths::AgentConfig());
  ASSERT_FALSE(after.err);
  // The expected record starts as a copy of the saved one and differs only in what writeConfig may
  // set, so a lost or altered field of any other kind fails the single comparison. InstallID and
  // path are taken from the loaded record and are therefore not tested here.
  config::Config want = claimed;
  want.EngineExe = "/state/runtime/bin/python";
  want.EngineArgs = std::vector<std::string>{"-m", "corvane", "run"};
  want.APIBase = "http://127.0.0.1:8010";
  want.InstallID = after.config.InstallID;
  want.path = after.config.path;
  EXPECT_EQ(after.config, want);

  // A damaged record must end the step with the file's path in the message, and must not be taken
  // for a record that does not exist yet.
  testutil::write_text(paths::AgentConfig(), "{not json");
  auto bad = writeConfig("/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("reading " + paths::AgentConfig() + ": config ")) << bad.error().text();
}

// Each call replaces the bundle in the folder, so one test can go through several contents. The
// code given here is the one the bundle is sealed with; tests may type it differently.
std::string bundle_file(const std::string& dir, std::string_view code, std::string_view content) {
  auto b = demo::Seal(code, content);
  EXPECT_TRUE(b);
  testutil::write_text(dir + "/" + std::string(kBundleName), *b);
  return dir;
}

// Each wrong code uses up one of three tries and its message follows the prompt on the same line.
// The typed "abcd-efgh ijkl" opens a bundle sealed with "ABCDEFGHIJKL", so case, dashes and blanks
// make no difference. An ended input counts as a wrong code, which makes the loop finish instead
// of asking for ever.
TEST(Demo, UnlockTakesThreeTries) {
  const std::string content = R"({"cameras":[{"id":"door","host":"h"}],"enrol_code":"DEMO-SHOP-1"})";
  const std::string intro =
      "\n  This is a demo release with the cameras already set up.\n  It needs the unlock code you were given.\n\n";
  const std::string three = "no valid unlock code after three tries. Check it with whoever gave you this release and run setup again";
  struct Case {
    std::string name;
    std::string bundle;  // "" : a sealed bundle of `content`
    std::string input;
    std::string want_out;
    std::string want_err;  // empty: unlocked
  } cases[] = {
      {"third try", "", "wrong\nalso wrong\nabcd-efgh ijkl\n",
       intro +
           "  Unlock code:   that unlock code does not open this bundle\n"
           "  Unlock code:   that unlock code does not open this bundle\n"
           "  Unlock code: \n",
       ""},
      {"end of input", "", "", intro + std::string(3 * 0, ' ') +
                                   "  Unlock code:   that unlock code does not open this bundle\n"
                                   "  Unlock code:   that unlock code does not open this bundle\n"
                                   "  Unlock code:   that unlock code does not open this bundle\n",
       three},
      {"truncated", std::string(demo::kSignature) + std::string(11, 'x'), "a\nb\nc\n",
       intro + "  Unlock code:   bundle is truncated\n  Unlock code:   bundle is truncated\n  Unlock code:   bundle is truncated\n",
       three},
      {"not a bundle", "PK\x03\x04zipzipzipzipzipzip", "ABCDEFGHIJKL\nABCDEFGHIJKL\nABCDEFGHIJKL\n",
       intro + "  Unlock code:   not a Corvane demo bundle\n  Unlock code:   not a Corvane demo bundle\n"
               "  Unlock code:   not a Corvane demo bundle\n",
       three},
  };
  // A damaged bundle goes through the same three prompts as a wrong code, and only the line after
  // each prompt tells which it was; the final error is the same text in all failing cases.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.bundle.empty()) {
      bundle_file(dir.path(), "ABCDEFGHIJKL", content);
    } else {
      testutil::write_text(dir.file(std::string(kBundleName)), c.bundle);
    }
    Captured io(c.input);
    auto r = unlockDemo(io.console, dir.path());
    // The output is compared before the result, so a case that stops at an ASSERT below still
    // reports what the user saw.
    EXPECT_EQ(io.out.str(), c.want_out) << c.name;
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->EnrolCode, "DEMO-SHOP-1");
      ASSERT_EQ((*r)->Cameras.size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want_err) << c.name;
    }
  }
}

TEST(Demo, NoBundleIsANormalReleaseAndBadBundlesEndSetup) {
  TempDir dir;
  Captured none;
  // A missing bundle is a success that holds nothing, and the console stays silent. Callers
  // therefore have to check both the Result and the optional inside it.
  auto r = unlockDemo(none.console, dir.path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(none.out.str(), "");

  // The code is right, so the failure comes from the content: "cameras" is a number where a list
  // is needed. Asking again would not help, so setup ends here with its own message.
  bundle_file(dir.path(), "CODE", "{\"cameras\": 5}");
  Captured bad("code\n");
  auto unparsed = unlockDemo(bad.console, dir.path());
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().text().starts_with("the bundle unlocked but did not parse: ")) << unparsed.error().text();

  // The brackets are balanced and nest 201 levels deep, so the text is complete JSON and is still
  // refused.
  bundle_file(dir.path(), "CODE", "[" + std::string(200, '[') + std::string(200, ']') + "]");
  Captured deep("code\n");
  EXPECT_FALSE(unlockDemo(deep.console, dir.path()));

  // A bare list of cameras is accepted as well as the object form. It has no place for an
  // enrolment code, which then stays empty.
  bundle_file(dir.path(), "CODE", "[{\"id\":\"a\",\"host\":\"h\"}]");
  Captured bare("code\n");
  auto list = unlockDemo(bare.console, dir.path());
  ASSERT_TRUE(list && list->has_value());
  EXPECT_TRUE((*list)->EnrolCode.empty());

  // One byte above the limit is enough. The size is judged before the user is asked for a code,
  // which the empty output below proves.
  testutil::write_text(dir.file(std::string(kBundleName)), std::string(demo::kMaxBundle + 1, 'x'));
  Captured big("code\n");
  auto oversize = unlockDemo(big.console, dir.path());
  ASSERT_FALSE(oversize);
  EXPECT_NE(oversize.error().text().find("far more than a demo bundle holds"), std::string::npos);
  EXPECT_EQ(big.out.str(), "");
}

TEST(Demo, CamerasAreAddedWithDefaultsAnd409GoesOn) {
  TempDir dir;
  ScopedEnv root("CORVANE_DATA_DIR", dir.path());
  // The simulator works in the same folder as the state root, so the user and password from
  // engineCredential are the ones it accepts.
  testutil::sims::Engine engine({.data_dir = dir.path()});
  auto creds = engineCredential();
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->user, "corvane");
  ASSERT_FALSE(creds->password.empty());

  net::HttpClient http;
  // This posts to the engine without going through addCameras. Its status also serves as a probe
  // further down: 201 means the id was new, 409 that the camera was already there.
  auto add = [&](const std::string& body) {
    return http.send(Context::background(), {.method = "POST", .url = engine.url() + "/api/cameras",
                                              .headers = {{"Content-Type", "application/json"}},
                                              .basic = net::BasicAuth{creds->user, creds->password}, .body = body});
  };
  // "till" is added beforehand so that addCameras meets a 409 in the middle of its list and has to
  // carry on to "aisle".
  ASSERT_EQ(add(R"({"id":"till","host":"10.0.0.2","port":554})")->status, 201);

  std::vector<demo::Camera> cams = {{.ID = "door", .Host = "10.0.0.1"},
                                    {.ID = "till", .Host = "10.0.0.2", .Port = 554},
                                    {.ID = "aisle", .Host = "10.0.0.3", .Port = 8554, .MaxWidth = 640}};
  auto r = addCameras(cams, engine.url());
  ASSERT_TRUE(r) << r.error().text();
  auto list = http.send(Context::background(), {.url = engine.url() + "/api/cameras",
                                                .basic = net::BasicAuth{creds->user, creds->password}});
  ASSERT_TRUE(list);
  auto j = json::Json::parse(list->body);
  // The engine's list may be a plain array or an object with a "cameras" member, and the test
  // reads both.
  const json::Json& arr = j.is_array() ? j : j.at("cameras");
  std::map<std::string, int64_t> ports;
  for (const auto& c : arr) ports[c.at("id").get<std::string>()] = c.at("port").get<int64_t>();
  // "door" was given no port and ends up with 554, the others keep theirs. A map is compared so
  // that the order of the engine's list does not matter.
  EXPECT_EQ(ports, (std::map<std::string, int64_t>{{"aisle", 8554}, {"door", 554}, {"till", 554}}));

  // A refused camera ends the addition with the engine's own words; those before it stay.
  auto refused = addCameras({{.ID = "porch", .Host = "h"}, {.Host = "no id"}, {.ID = "never", .Host = "h"}}, engine.url());
  ASSERT_FALSE(refused);
  // The blank before the colon is where the id would be: the second camera has none, which is why
  // it is refused.
  EXPECT_TRUE(refused.error().text().starts_with("adding camera : 400 Bad Request: ")) << refused.error().text();
  // The 409 shows that "porch" was added before the refusal and not taken back; the 201 for
  // "never" shows that the list was not followed past it.
  EXPECT_EQ(add(R"({"id":"porch","host":"h"})")->status, 409);
  EXPECT_EQ(add(R"({"id":"never","host":"h"})")->status, 201);

  // Nothing is expected to listen on a free port, so the first camera already fails, and its id is
  // in the message.
  auto unreachable = addCameras(cams, "http://127.0.0.1:" + std::to_string(testutil::free_port()));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("adding camera door: ")) << unreachable.error().text();
}

TEST(Demo, ClaimingSignsTheDesktopOutAndStandaloneIsKept) {
  TempDir dir;
  ScopedEnv root("CORVANE_DATA_DIR", dir.path());
  ScopedEnv key("CORVANE_MACHINE_KEY", dir.file("machine.key"));
  testutil::sims::HeadOffice ho;
  // The record starts as a standalone PC with someone signed in. Claiming must clear those fields
  // and fill in the shop, but keep EngineExe, which an earlier step of setup has written.
  config::Config before = config::Defaults();
  before.SessionToken = "token";
  before.SessionEmail = "manager@example.com";
  before.Standalone = true;
  before.EngineExe = "/runtime/bin/python";
  ASSERT_TRUE(before.Save(paths::AgentConfig()));

  auto shop = claimShop("DEMO-SHOP-1", ho.url());
  ASSERT_TRUE(shop) << shop.error().text();
  EXPECT_EQ(*shop, "Demo Shop");
  auto after = config::Load(paths::AgentConfig());
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.config.ClientID, "demo");
  EXPECT_EQ(after.config.SiteID, "demo-shop");
  EXPECT_EQ(after.config.CloudBase, ho.url());
  EXPECT_FALSE(after.config.AgentToken.empty());
  EXPECT_TRUE(after.config.SessionToken.empty());
  EXPECT_TRUE(after.config.SessionEmail.empty());
  EXPECT_FALSE(after.config.Standalone);
  EXPECT_EQ(after.config.EngineExe, "/runtime/bin/python");
  EXPECT_TRUE(after.config.Configured());

  auto refused = claimShop("NO-SUCH-CODE", ho.url());
  ASSERT_FALSE(refused);
  // The whole record is compared, so a refused code may not leave a half-changed link or sign the
  // PC out.
  EXPECT_EQ(config::Load(paths::AgentConfig()).config, after.config);

  ASSERT_TRUE(markStandalone());
  EXPECT_TRUE(config::Load(paths::AgentConfig()).config.Standalone);
}

// Members are initialised in the order they are declared: the folder before the variable that
// names it, and the port before the address and FAKE_PORT, which are built from it. Moving one up
// would use a value that is not set yet.
class SmokeTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv root{"CORVANE_DATA_DIR", dir.path()};
  int port = testutil::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnv fake_port{"FAKE_PORT", std::to_string(port)};

  // A program that runs in place of the environment's interpreter.
  std::string engine(const std::string& script) {
    std::string path = dir.file("fake-python");
    write_exec(path, script);
    return path;
  }
};

TEST_F(SmokeTest, AnyAnswerCountsEvenAnError) {
  std::string py = engine(
      "#!/usr/bin/python3\n"
      "import http.server, os\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(500); self.end_headers()\n"
      "    def log_message(self, *a): pass\n"
      "http.server.HTTPServer(('127.0.0.1', int(os.environ['FAKE_PORT'])), H).serve_forever()\n");
  // The fake answers each GET with status 500. That is accepted because the step asks only whether
  // the engine starts and answers, and with an empty camera list nothing is posted to it.
  auto r = smokeTest(py, {}, base);
  ASSERT_TRUE(r) << r.error().text();
  // Stopped before the step ended.
  net::HttpClient http;
  // The script serves for ever, so a refused connection here means that smokeTest itself ended it.
  EXPECT_FALSE(http.send(Context::background(), {.url = base + "/api/health", .timeout = 1s}));
}

TEST_F(SmokeTest, SilentEngineFailsWithItsLastLinesAndLeavesNothingRunning) {
  std::string pidfile = dir.file("child.pid");
  // The shell starts a child in the background, notes its process id, prints 20 lines and then
  // turns into a sleep that never answers. Stopping only the process that was started would leave
  // the background child alive.
  std::string py = engine("#!/bin/sh\nsleep 600 &\necho $! > '" + pidfile +
                          "'\nfor i in $(seq 1 20); do echo \"line $i\"; done\nexec sleep 600\n");
  auto r = smokeTest(py, {}, base, 3s);
  ASSERT_FALSE(r);
  std::string want = "it did not answer within 3 seconds.\n\n";
  // The message keeps the last 15 lines of output, so of 20 lines it starts at 20 - 15 + 1 = 6.
  for (int i = 6; i <= 20; i++) want += (i > 6 ? "\n    line " : "    line ") + std::to_string(i);
  EXPECT_EQ(r.error().text(), want);
  int child = std::stoi(testutil::read_text(pidfile));
  // Signal 0 sends nothing and only asks whether the process exists. The check is repeated because
  // a killed process keeps its id until its parent has collected it, which may take a moment.
  EXPECT_TRUE(testutil::eventually([&] { return ::kill(child, 0) != 0; }, 5s)) << "the engine's own child survived";
}

TEST_F(SmokeTest, AnEngineThatEndsStopsTheWait) {
  std::string py = engine("#!/bin/sh\necho 'Traceback (most recent call last):'\necho 'ModuleNotFoundError: numpy'\nexit 1\n");
  auto started = std::chrono::steady_clock::now();
  auto r = smokeTest(py, {}, base, 60s);
  ASSERT_FALSE(r);
  // The limit is 60 seconds and the script ends at once, so finishing below 30 shows that the wait
  // watches the process as well as the address. The message still names the limit, not the time
  // that passed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(r.error().text(),
            "it did not answer within 60 seconds.\n\n    Traceback (most recent call last):\n    ModuleNotFoundError: numpy");
}

TEST_F(SmokeTest, APortTakenBeforeTheStartProvesNothing) {
  TempDir other;
  // This engine has a state folder of its own and answers without credentials with 401. Any answer
  // before the start must stop the step, because afterwards it could not be told whose answer it
  // was.
  testutil::sims::Engine running({.data_dir = other.path()});
  std::string py = engine("#!/bin/sh\necho started >> '" + dir.file("ran") + "'\nexec sleep 600\n");
  auto r = smokeTest(py, {}, running.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "another program already answers at " + running.url() +
                                  " (401 Unauthorized), so this engine could not be tried. Stop it (an engine left "
                                  "running, or Corvane itself) and run setup again");
  // The script would create this file as its first act, so its absence proves that the engine was
  // not started at all.
  EXPECT_FALSE(testutil::exists(dir.file("ran")));

  // The address is free here, so the step gets as far as starting the program, and the error has
  // to name the path that could not be run.
  auto missing = smokeTest(dir.file("no-such-python"), {}, base);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no-such-python"), std::string::npos);
}

TEST(Setup, ARunningCopyOfThisInstallationIsFound) {
  TempDir dir;
  ScopedEnv root("CORVANE_DATA_DIR", dir.file("state"));
  std::string agent = dir.file("corvane-agent");
  // A copy of sleep under the agent's file name gives a process that looks like the agent by name
  // and simply stays alive.
  fs::copy_file("/bin/sleep", agent);
  EXPECT_EQ(corvaneRunning(), "");
  {
    testutil::Child other({agent, "60"}, {{"CORVANE_DATA_DIR", dir.file("another state")}});
    testutil::Child same({"/bin/sleep", "1"});  // a different program entirely
    constexpr std::string_view names[] = {"corvane-agent"};
    // The wait matters: until the process is visible, an empty answer from corvaneRunning would
    // prove nothing. Once it is listed, the empty answer can only come from its different state
    // root.
    ASSERT_TRUE(testutil::eventually([&] { return !platform::running_programs(names).empty(); }));
    EXPECT_EQ(corvaneRunning(), "");
  }
  testutil::Child mine({agent, "60"}, {{"CORVANE_DATA_DIR", dir.file("state")}});
  // The same program with this test's state root must now be reported by its file name. The
  // question is repeated because the new process needs a moment to appear.
  EXPECT_TRUE(testutil::eventually([&] { return corvaneRunning() == "corvane-agent"; }));
}

}  // namespace
}  // namespace corvane::setup
