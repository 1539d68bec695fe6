/*
 * Checks how conceal turns a setting's text into its stored form and how reveal turns it back,
 * with failures returned as error values. The fixture points the machine key at a file in a
 * temporary directory, so its tests share no key with the host. The last test stands outside the
 * fixture because it needs a key path that can't work.
 */
#include <gtest/gtest.h>

#include "agent/pkg/config/secret.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::config {
namespace {

class Secrets : public ::testing::Test {
 protected:
  // Must stay above key: members are built in declaration order, and key's initializer already
  // calls tmp.file.
  testutil::TempDir tmp;
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", tmp.file("machine.key")};
};

TEST_F(Secrets, ConcealRevealRoundTrip) {
  // The explicit length 4 keeps the leading NUL and the three letters after it; without a length
  // the string would end at the NUL and be empty.
  for (const std::string& x : std::vector<std::string>{"p", "pass word", "ünïcødé", std::string(5000, 'z'), std::string("\0nul", 4)}) {
    auto a = conceal(x);
    auto b = conceal(x);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(a->starts_with("dpapi:"));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(reveal(*a).value_or("?"), x);
    EXPECT_EQ(reveal(*b).value_or("?"), x);
  }
}

TEST_F(Secrets, TextsThatAreNotInTheStoredForm) {
  // For rows with ok false, out is never compared.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"aGVsbG8=", true, "aGVsbG8="},            // valid Base64 without the prefix stays as it is
      {"DPAPI:aGVsbG8=", true, "DPAPI:aGVsbG8="},  // the prefix is lower case only
      {"dpapi:", false, ""},                       // nothing to unprotect
      {"dpapi:!!notbase64", false, ""},
      {"dpapi:aGVsbG8=", false, ""},  // Base64, but not protected bytes
  };
  for (const auto& c : cases) {
    auto r = reveal(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  EXPECT_EQ(conceal("").value_or("?"), "");
  // This text passes Base64 decoding, so the error has to come from the unprotect step, whose name
  // opens the message.
  auto bad = reveal("dpapi:aGVsbG8=");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("CryptUnprotectData: ")) << bad.error().text();
}

TEST(SecretsWithoutKey, ProtectFailsClearly) {
#ifdef _WIN32
  GTEST_SKIP() << "machine keys are files on Linux; on Windows DPAPI keeps the key and no setting moves it";
#endif

  testutil::TempDir tmp;
  // An ordinary file stands where the key path needs a directory, so blocker/machine.key can be
  // neither read nor created.
  testutil::write_text(tmp.file("blocker"), "");
  testutil::ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("blocker/machine.key"));
  auto r = conceal("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("CryptProtectData: machine key")) << r.error().text();
}

}  // namespace
}  // namespace corvane::config
