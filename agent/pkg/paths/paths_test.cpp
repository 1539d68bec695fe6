/*
 * Checks path selection and folder creation against the real environment, current folder and file
 * system. Each test points CORVANE_DATA_DIR at a value of its own and compares what the getters
 * return, or what EnsureState left on disk. The expectations are Linux paths, so on Windows each
 * test skips itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::paths {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(Paths, StateRootChoice) {
#ifdef _WIN32
  GTEST_SKIP() << "expectations in Linux path form; the Windows layout is checked in platform_windows_test";
#endif

  TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The relative case needs a known current folder: "state" must come out as the temporary folder
  // plus "/state".
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // The cleaned case drops the doubled slash and the ".", then "x/.." cancels out, which leaves
  // /srv/corvane. It also shows that a data dir wins over PROGRAMDATA.
  struct Case {
    const char* name;
    std::optional<std::string> data_dir, program_data;
    std::string want_root;
  } cases[] = {
      {"relative data dir is taken against the current folder", "state", std::nullopt, tmp.path() + "/state"},
      {"data dir is cleaned", "/srv//corvane/./x/..", "/pd", "/srv/corvane"},
      {"empty data dir is the same as unset", "", "/pd", "/pd/Corvane"},
      {"PROGRAMDATA unset", std::nullopt, std::nullopt, "/var/lib/corvane"},
      {"PROGRAMDATA empty", std::nullopt, "", "/var/lib/corvane"},
      {"PROGRAMDATA set", std::nullopt, "/tmp/pd/", "/tmp/pd/Corvane"},
  };
  for (const auto& c : cases) {
    // nullopt stands for an unset variable, which the table keeps apart from one set to an empty
    // string.
    ScopedEnv d("CORVANE_DATA_DIR", c.data_dir);
    ScopedEnv p("PROGRAMDATA", c.program_data);
    EXPECT_EQ(StateRoot(), c.want_root) << c.name;
    EXPECT_EQ(AgentConfig(), c.want_root + "/agent.json") << c.name;
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(Paths, LayoutBelowTheStateRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "expectations in Linux path form; the Windows layout is checked in platform_windows_test";
#endif

  ScopedEnv d("CORVANE_DATA_DIR", "/state");
  EXPECT_EQ(BrokerCA(), "/state/broker-ca.crt");
  EXPECT_EQ(SpoolDir(), "/state/spool");
  EXPECT_EQ(EngineLog(), "/state/engine.log");
  EXPECT_EQ(APICredentials(), "/state/data/api_credentials.txt");
  EXPECT_EQ(CamerasFile(), "/state/data/cameras.json");
  // Each call reads the environment afresh.
  ScopedEnv d2("CORVANE_DATA_DIR", "/other");
  EXPECT_EQ(SpoolDir(), "/other/spool");
}

TEST(Paths, InstallRootIsTheProgramsFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "expectations in Linux path form; the Windows layout is checked in platform_windows_test";
#endif

  std::string root = InstallRoot();
  // Relies on the test program being named paths_test and lying directly in the folder returned.
  EXPECT_TRUE(testutil::exists(root + "/paths_test")) << root;
}

TEST(Paths, EnsureStateCreatesOwnerOnlyFoldersAndIsRepeatable) {
#ifdef _WIN32
  GTEST_SKIP() << "expectations in Linux path form; the Windows layout is checked in platform_windows_test";
#endif

  TempDir tmp;
  // Neither "a" nor "a/b" exists yet, so the parents have to be created too.
  ScopedEnv d("CORVANE_DATA_DIR", tmp.file("a/b/state"));
  ASSERT_TRUE(EnsureState());
  // The second call meets folders that already exist and must still succeed.
  ASSERT_TRUE(EnsureState());
  struct stat st {};
  ASSERT_EQ(stat(SpoolDir().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(StateRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // EnsureState makes only the root and the spool folder; the data folder is not its to create.
  EXPECT_FALSE(testutil::exists(StateRoot() + "/data"));
}

TEST(Paths, EnsureStateReportsTheSystemError) {
#ifdef _WIN32
  GTEST_SKIP() << "expectations in Linux path form; the Windows layout is checked in platform_windows_test";
#endif

  TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating "file/state" fails with
  // ENOTDIR.
  testutil::write_text(tmp.file("file"), "x");
  ScopedEnv d("CORVANE_DATA_DIR", tmp.file("file/state"));
  auto r = EnsureState();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Not a directory"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace corvane::paths
