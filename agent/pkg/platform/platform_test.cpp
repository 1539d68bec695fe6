#include <gtest/gtest.h>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"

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

}  // namespace
}  // namespace corvane::platform
