/*
 * Checks what a parent prepares for an engine run: the environment list built by ChildEnv and the
 * log opened by LogFile. The environment cases override variables of this process, build the
 * child's list and compare its entries by name and by position. The log cases work in a temporary
 * directory and read the files back by path, so they judge the current log, the single ".1" file
 * beside it and, where the platform has them, the mode bits.
 */
#include "agent/pkg/engine/child.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::engine {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Returns every match and not just the first, so comparing the result with a one-element vector
// also proves that the name occurs once. The "=" in the prefix keeps a longer name that starts the
// same way from matching.
std::vector<std::string> entries_named(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.starts_with(name + "=")) out.push_back(e);
  }
  return out;
}

TEST(ChildEnv, AddsStateRootAndWebhook) {
  TempDir dir;
  const std::string root = platform::join(dir.path(), "state");
  struct Case {
    std::string name;
    std::string dataDir;  // this program's CORVANE_DATA_DIR
    std::optional<std::string> inheritedHook;
    std::string webhook;
    std::vector<std::string> wantHook;
  };
  // The third case spells the data directory as root/x/.. and still expects plain root, so the
  // path has to come out normalised although this test creates no "x".
  std::vector<Case> cases = {
      {"standalone, nothing inherited", root, std::nullopt, "", {}},
      {"bridge url given", root, std::nullopt, "http://127.0.0.1:5000/events",
       {"CORVANE_WEBHOOK_URL=http://127.0.0.1:5000/events"}},
      {"inherited values lose to the added ones", root + "/x/..", "http://old/events",
       "http://127.0.0.1:5000/events", {"CORVANE_WEBHOOK_URL=http://127.0.0.1:5000/events"}},
      {"inherited url passes through when none is given", root, "http://old/events", "",
       {"CORVANE_WEBHOOK_URL=http://old/events"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides must be in place before ChildEnv runs, since the inherited part of its result
    // comes from this process's own environment.
    ScopedEnv data("CORVANE_DATA_DIR", c.dataDir);
    ScopedEnv hook("CORVANE_WEBHOOK_URL", c.inheritedHook);
    ScopedEnv marker("CORVANE_TEST_MARKER", "kept");
    std::vector<std::string> env = ChildEnv(c.webhook);

    EXPECT_EQ(entries_named(env, "CORVANE_DATA_DIR"), std::vector<std::string>{"CORVANE_DATA_DIR=" + root});
    EXPECT_EQ(entries_named(env, "CORVANE_WEBHOOK_URL"), c.wantHook);
    EXPECT_EQ(entries_named(env, "CORVANE_TEST_MARKER"), std::vector<std::string>{"CORVANE_TEST_MARKER=kept"});
    // The added entries come after everything inherited.
    size_t added = c.webhook.empty() ? 1 : 2;
    // Stops the test on a list that is too short; otherwise the unsigned subtraction below would
    // wrap round and index far outside it.
    ASSERT_GE(env.size(), added);
    EXPECT_EQ(env[env.size() - added], "CORVANE_DATA_DIR=" + root);
    if (!c.webhook.empty()) {
      EXPECT_EQ(env.back(), "CORVANE_WEBHOOK_URL=" + c.webhook);
    }
  }
}

TEST(LogFile, KeepsOnePreviousGeneration) {
  TempDir dir;
  const std::string path = dir.file("engine.log");
  struct Step {
    std::string write;
    std::string wantCurrent;
    std::optional<std::string> wantOlder;
  };
  // Each open starts a fresh log and moves the last one to ".1", replacing an older ".1".
  std::vector<Step> steps = {
      {"first\n", "first\n", std::nullopt},
      {"second\n", "second\n", "first\n"},
      {"third\n", "third\n", "second\n"},
  };
  // The steps share one path and depend on their order: the third expects "second" in ".1", which
  // shows that "first" has been dropped.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.write);
    auto log = LogFile(path);
    ASSERT_TRUE(log) << log.error().text();
    auto writer = LogSink::Writer(*log);
    writer(s.write);
    (*log)->Close();
    EXPECT_EQ(testutil::read_text(path), s.wantCurrent);
    if (s.wantOlder) {
      EXPECT_EQ(testutil::read_text(path + ".1"), *s.wantOlder);
    } else {
      EXPECT_FALSE(testutil::exists(path + ".1"));
    }
#ifndef _WIN32  // Windows keeps no mode bits
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others. Checking in each step covers the logs opened after a move too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  }
}

// A running engine's log rolls once it passes the limit, keeping one previous generation and
// losing no line.
TEST(LogFile, RollsWhileRunningPastTheLimit) {
  testutil::TempDir dir;
  std::string path = dir.file("engine.log");
  auto log = LogFile(path, 100);
  ASSERT_TRUE(log) << log.error().text();
  std::string line(40, 'a');
  line += '\n';
  for (char c : std::string("abcdefg")) {
    std::string l = line;
    // Only the first byte changes, so every line stays 41 bytes long and the labels sit at offsets
    // 0, 41 and 82 of a full file.
    l[0] = c;
    (*log)->Write(l);
  }
  // 41 bytes a line: the third line passes 100, so "c" ends the first file and "f" the second.
  EXPECT_EQ(testutil::read_text(path + ".1").substr(0, 1) + testutil::read_text(path + ".1").substr(41, 1) +
                testutil::read_text(path + ".1").substr(82, 1),
            "def");
  // Seven lines split into "abc", "def" and "g"; the second roll replaced "abc" in ".1".
  EXPECT_EQ(testutil::read_text(path).substr(0, 1), "g");
  EXPECT_EQ(testutil::read_text(path).size(), 41u);
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// The parent directory does not exist, and LogFile is expected to return an error with the path
// and the system's reason instead of creating it.
TEST(LogFile, OpenFailureIsReported) {
  TempDir dir;
  auto log = LogFile(dir.file("missing/engine.log"));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), "open " + dir.file("missing/engine.log") + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::engine
