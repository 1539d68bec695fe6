#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

TEST(Platform, CleanJoinAndBase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a//b", "a/b"},      {"/a/./b/", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},   {"../a/..", ".."},    {"a/../..", ".."},
      {"./", "."},         {"//x///y//", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  EXPECT_EQ(join("/var/lib", "corvane"), "/var/lib/corvane");
  EXPECT_EQ(join("/tmp/x/", "../y/agent.json"), "/tmp/y/agent.json");
  EXPECT_EQ(dir_of("/opt/corvane/corvane-agent"), "/opt/corvane");
  EXPECT_EQ(dir_of("corvane-agent"), ".");
  EXPECT_EQ(base_of("/opt/corvane/corvane-agent"), "corvane-agent");
  EXPECT_EQ(base_of("corvane-agent"), "corvane-agent");
  EXPECT_EQ(base_of("/a/b/"), "b");
  EXPECT_EQ(base_of(""), ".");
  EXPECT_TRUE(is_absolute("/opt/corvane"));
  for (const char* p : {"", "opt/corvane", "./x", "C:\\x"}) EXPECT_FALSE(is_absolute(p)) << p;
}

TEST(Platform, SelfPathIsThisTest) {
  auto p = self_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(base_of(*p), "platform_test");
}

// What the doctor tells of a running program: its arguments, its start and its account.
TEST(Platform, ProcessInfoOfThisTestAndOfNone) {
  auto me = process_info(current_pid());
  ASSERT_TRUE(me);
  ASSERT_FALSE(me->args.empty());
  EXPECT_EQ(base_of(me->args[0]), "platform_test");
  ASSERT_TRUE(me->started);
  auto age = std::chrono::system_clock::now() - *me->started;
  EXPECT_GT(age, std::chrono::seconds(-2));
  EXPECT_LT(age, std::chrono::minutes(10));
  EXPECT_FALSE(me->account.empty());
  EXPECT_FALSE(process_info(0x3ffffff));  // beyond any process id the system hands out
}

// Names are case-sensitive here: "Path" is another variable than "PATH".
TEST(Platform, MergeEnvReplacesTheVariableOfTheSameName) {
  auto got = merge_env({"PATH=/bin", "Path=kept", "A=1", "AB=2"}, {"PATH=/usr/bin", "A=3", "NEW="});
  EXPECT_EQ(got, (std::vector<std::string>{"Path=kept", "AB=2", "PATH=/usr/bin", "A=3", "NEW="}));
}

// In a folder other accounts may write, a link at a name (or in a folder's place) makes no
// open follow it and nothing is created through it; a pipe at the name is refused at once.
TEST(Files, NothingIsOpenedOrCreatedThroughALink) {
  testutil::TempDir root, outside;
  const std::string target = outside.file("target");
  auto plant = [&](const std::string& name, const std::string& to) {
    ASSERT_EQ(::symlink(to.c_str(), root.file(name).c_str()), 0) << name;
  };
  plant("agent.json.lock", target);
  plant("engine.log", target);
  plant("folder", outside.path());
  ASSERT_EQ(::mkfifo(root.file("pipe").c_str(), 0600), 0);

  EXPECT_FALSE(FileLock::Acquire(Context::background(), root.file("agent.json.lock")));
  EXPECT_FALSE(open_append(root.file("engine.log")));
  EXPECT_FALSE(open_append(root.file("folder/engine.log")));
  EXPECT_FALSE(open_below(root.path(), "folder/engine.log", O_WRONLY | O_CREAT, 0600));
  EXPECT_FALSE(open_append(root.file("pipe")));
  EXPECT_FALSE(FileLock::Acquire(Context::background(), root.file("pipe")));
  EXPECT_EQ(testutil::list_dir(outside.path()), std::vector<std::string>{});

  // Plain names work as before.
  auto lock = FileLock::Acquire(Context::background(), root.file("settings.lock"));
  EXPECT_TRUE(lock) << lock.error().text();
  auto log = open_append(root.file("plain.log"));
  ASSERT_TRUE(log) << log.error().text();
  ::close(*log);
  ASSERT_EQ(::mkdir(root.file("sub").c_str(), 0700), 0);
  auto below = open_below(root.path(), "sub/file", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(below) << below.error().text();
  ::close(*below);
}

}  // namespace
}  // namespace corvane::platform
