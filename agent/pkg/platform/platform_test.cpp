#include <gtest/gtest.h>

#include "agent/pkg/platform/platform.hpp"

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
}

TEST(Platform, SelfPathIsThisTest) {
  auto p = self_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(base_of(*p), "platform_test");
}

}  // namespace
}  // namespace corvane::platform
