/*
 * Checks the credentials parser with a table of file texts, then walks one following and one fixed
 * Creds object through a changing file. The second test is a sequence: each expectation depends on
 * the pair cached by the calls before it.
 */
#include <gtest/gtest.h>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::config {
namespace {

// The 70000-character line is over the limit of 65536, so the password after it is never reached,
// while the user name read earlier is kept.
TEST(EngineCredentials, ReadingRules) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    std::string text;
    UserPass want;
  } cases[] = {
      {"plain", "username=admin\npassword=secret\n", {"admin", "secret"}},
      {"blanks around separator and line, kept inside", "  username =  ad min  \r\n\tpassword= s p \r\n",
       {"ad min", "s p"}},
      {"colon separator", "username: admin\npassword: pw\n", {"admin", "pw"}},
      {"colon before equals splits at equals", "username=u\npassword:a=b\n", {"u", ""}},
      {"capital letters in keys are ignored", "Username=x\nPASSWORD=y\nusername=u\n", {"u", ""}},
      {"last occurrence counts", "username=a\nusername=b\npassword=1\npassword=2", {"b", "2"}},
      {"lines without separator and other keys", "# engine api\nhost=127.0.0.1\nusername=u\n", {"u", ""}},
      {"empty value", "username=\npassword=p\n", {"", "p"}},
      {"a very long line ends the reading", "username=u\n" + std::string(70000, 'x') + "\npassword=p\n",
       {"u", ""}},
  };
  for (const auto& c : cases) {
    testutil::write_text(tmp.file("creds.txt"), c.text);
    EXPECT_EQ(EngineCredentials(tmp.file("creds.txt")), c.want) << c.name;
  }
  EXPECT_EQ(EngineCredentials(tmp.file("missing.txt")), (UserPass{"", ""}));
}

TEST(Creds, FollowsTheFileOnlyWhenNothingWasKnownAtStart) {
  testutil::TempDir tmp;
  std::string file = tmp.file("api_credentials.txt");

  Creds follow(file, "", "");
  EXPECT_EQ(follow.Get(), (UserPass{"", ""}));
  EXPECT_FALSE(follow.Refresh());  // no file, nothing new
  testutil::write_text(file, "username=engine\npassword=one\n");
  EXPECT_EQ(follow.Get(), (UserPass{"engine", "one"}));  // read again because the user was empty
  EXPECT_FALSE(follow.Refresh());                        // unchanged: a caller stops after one repeat
  testutil::write_text(file, "username=engine\npassword=two\n");
  EXPECT_EQ(follow.Get(), (UserPass{"engine", "one"}));  // known user: Get doesn't read
  // The file's "two" differs from the cached "one" and the user name isn't empty, so Refresh
  // stores the pair and reports it.
  EXPECT_TRUE(follow.Refresh());
  EXPECT_EQ(follow.Get(), (UserPass{"engine", "two"}));
  testutil::write_text(file, "password=three\n");
  EXPECT_FALSE(follow.Refresh());  // stored, but not usable without a user
  // The user name is empty again, so this Get rereads the file and finds the same pair.
  EXPECT_EQ(follow.Get(), (UserPass{"", "three"}));

  testutil::write_text(file, "username=new\npassword=new\n");
  // A password alone is enough to fix the pair: the user name stays empty although the file offers
  // "new".
  Creds fixed(file, "", "only-password");
  EXPECT_FALSE(fixed.Refresh());
  EXPECT_EQ(fixed.Get(), (UserPass{"", "only-password"}));
}

}  // namespace
}  // namespace corvane::config
