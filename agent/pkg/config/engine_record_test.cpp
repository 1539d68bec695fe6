/*
 * Checks where the engine command comes from: the settings on a private state folder, the
 * administrator's record on a shared install. Environment variables choose between the two. The
 * shared test reuses one record path and moves it through missing, valid, changeable by others and
 * damaged, so its steps must stay in order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/pkg/config/engine_record.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

TEST(EngineCommand, FromTheSettingsWhereTheStateIsPrivate) {
  testutil::TempDir tmp;
  // With this variable set the settings' command is expected back; the shared test clears it to
  // reach the record.
  testutil::ScopedEnv state("CORVANE_DATA_DIR", tmp.path());
  struct Case {
    std::string exe, dir, root;
    EngineCommand want;
  } cases[] = {
      {"engine/x", "", "/prog", {"/prog/engine/x", {"run"}, "/prog"}},
      {"/opt/engine/corvane", "/work", "/prog", {"/opt/engine/corvane", {"run"}, "/work"}},
      {"./engine/../bin/corvane", "", "/prog/", {"/prog/bin/corvane", {"run"}, "/prog/"}},
  };
  // The third case expects the program path normalised to "/prog/bin/corvane", while the folder
  // keeps the root's trailing slash. The "run" argument comes from Defaults().
  for (const auto& c : cases) {
    Config cfg = Defaults();
    cfg.EngineExe = c.exe;
    cfg.EngineDir = c.dir;
    auto got = EngineCommandFor(cfg, c.root);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.exe;
  }
}

// On a shared install only the administrator's record counts. Needs a folder that only the
// administrator can change, so it runs as root.
TEST(EngineCommand, OnASharedInstallOnlyTheAdministratorsRecordStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator's own folders";
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/run/corvane-record-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A failed ASSERT returns from the test early; the destructor still removes the folder then.
  struct Remove {
    std::string d;
    ~Remove() { fs::remove_all(d); }
  } remove{dir};
  ::chmod(dir.c_str(), 0755);
  testutil::ScopedEnv state("CORVANE_DATA_DIR", std::nullopt);
  // The record is looked for beside this key file, which is why the test writes engine.json into
  // the same folder.
  testutil::ScopedEnv key("CORVANE_MACHINE_KEY", dir + "/machine.key");
  const std::string record = dir + "/engine.json";

  Config cfg = Defaults();
  auto missing = EngineCommandFor(cfg, "/prog");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("run corvane-setup as root"), std::string::npos) << missing.error().text();

  const EngineCommand installed{"/usr/bin/env", {"-m", "corvane", "run"}, "/usr/bin"};
  ASSERT_TRUE(SaveEngineRecord(installed, record));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits for comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::vector<std::string> warnings;
  auto warn = [&](std::string_view line) { warnings.emplace_back(line); };
  // Program and arguments now equal the record's, so no warning is expected.
  cfg.EngineExe = "/usr/bin/env";
  cfg.EngineArgs = std::vector<std::string>{"-m", "corvane", "run"};
  auto same = EngineCommandFor(cfg, "/prog", warn);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, installed);
  EXPECT_TRUE(warnings.empty());

  // A member of the group changed the settings: the record still wins, and says so once.
  cfg.EngineExe = "/tmp/evil.sh";
  cfg.EngineArgs = std::vector<std::string>{};
  auto theirs = EngineCommandFor(cfg, "/prog", warn);
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(*theirs, installed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"/tmp/evil.sh\""), std::string::npos) << warnings[0];

  // A record whose program another account may change is not started.
  testutil::TempDir tmp;
  // An empty file will do, since the command is only resolved and checked, not run.
  testutil::write_text(tmp.file("python"), "");
  ASSERT_TRUE(SaveEngineRecord({tmp.file("python"), {}, tmp.path()}, record));
  auto unsafe = EngineCommandFor(cfg, "/prog");
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().text().starts_with("the installed engine is not safe to start: ")) << unsafe.error().text();

  // The text is valid JSON, so the failure comes from reading a number as the program's text.
  testutil::write_text(record, "{\"engine_exe\": 5}");
  auto damaged = EngineCommandFor(cfg, "/prog");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("is damaged"), std::string::npos) << damaged.error().text();
}

}  // namespace
}  // namespace corvane::config
