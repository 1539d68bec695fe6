/*
 * Seals and opens short secrets through protect and unprotect, with CORVANE_MACHINE_KEY pointed
 * into a temporary folder by each test. The variable has to count at the moment of each call,
 * since one test switches between several key files within a single process. The tests pin down
 * the key file's size and modes, the refusal of foreign or altered data, the errors for keys that
 * can't be used or made, and that processes creating the key together end up sharing it.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/protect.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(Protect, RoundTripAndKeyFileModes) {
  TempDir tmp;
  ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("etc/corvane/machine.key"));
  auto a = protect("s3cret");
  auto b = protect("s3cret");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(unprotect(*a).value_or("?"), "s3cret");
  EXPECT_EQ(unprotect(*b).value_or("?"), "s3cret");
  EXPECT_EQ(a->find("s3cret"), std::string::npos);

  // No test code made etc/corvane, so the modes checked here are the ones protect gave the folder
  // and the key.
  struct stat st {};
  ASSERT_EQ(stat(tmp.file("etc/corvane/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(tmp.file("etc/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the key is left behind, no temporary files.
  EXPECT_EQ(testutil::list_dir(tmp.file("etc/corvane")), std::vector<std::string>{"machine.key"});
}

TEST(Protect, ForeignDamagedAndMissingKeys) {
  TempDir tmp;
  std::string sealed;
  {
    ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("one.key"));
    sealed = protect("hello").value();
  }
  {
    ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("two.key"));
    // Creating two.key first makes the failure below come from a wrong key rather than from an
    // absent one.
    ASSERT_TRUE(protect("make the key"));
    auto other = unprotect(sealed);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "the data was protected on another machine or is damaged");
  }
  // With the right key back in force, a refusal in the two loops can only come from the altered
  // bytes.
  ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("one.key"));
  for (size_t i = 0; i < sealed.size(); i++) {
    std::string bad = sealed;
    // Flips a single bit, so the byte is sure to differ: 0x41 becomes 0x61.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(unprotect(bad)) << "byte " << i;
  }
  for (std::string bad : {std::string(), std::string("\x01", 1), sealed.substr(0, 28), sealed + "x"}) {
    EXPECT_FALSE(unprotect(bad));
  }
  // Revealing never makes a key.
  ScopedEnv none("CORVANE_MACHINE_KEY", tmp.file("absent/three.key"));
  auto missing = unprotect(sealed);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("machine key"), std::string::npos) << missing.error().text();
  // Checks the folder, not just the key: even the parent must not be made.
  EXPECT_FALSE(testutil::exists(tmp.file("absent")));
  // A key file of the wrong size is refused, not used.
  testutil::write_text(tmp.file("short.key"), "too short");
  ScopedEnv shortk("CORVANE_MACHINE_KEY", tmp.file("short.key"));
  // The file holds 9 bytes where a key has 32. Calling protect, which may create keys, shows that
  // it doesn't replace a bad one.
  auto damaged = protect("x");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("damaged"), std::string::npos);
  EXPECT_EQ(damaged.error().text().find("too short"), std::string::npos);  // the key's bytes are never shown
}

TEST(Protect, KeyFolderThatCannotBeMade) {
  TempDir tmp;
  testutil::write_text(tmp.file("file"), "x");
  // A plain file stands where the folder should be, which stops even root, unlike a folder without
  // write permission.
  ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("file/machine.key"));
  auto r = protect("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Not a directory"), std::string::npos) << r.error().text();
}

// Several processes start at the same moment with no key yet: they must all end up using one.
TEST(Protect, ProcessesRacingToCreateTheKeyAgreeOnOne) {
  TempDir tmp;
  std::string key_path = tmp.file("race/machine.key");
  ScopedEnv key("CORVANE_MACHINE_KEY", key_path);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  constexpr int kProcs = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child keeping its own copy of the write end would never see the end of the pipe and
      // would block in read.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // released all at once when the parent closes the pipe
      auto sealed = protect("same secret");
      // _exit leaves at once; returning instead would run TempDir's destructor on the folder the
      // parent still uses.
      if (!sealed) _exit(2);
      testutil::write_text(tmp.file("out" + std::to_string(i)), base64_encode(*sealed));
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(testutil::list_dir(tmp.file("race")), std::vector<std::string>{"machine.key"});
  for (int i = 0; i < kProcs; i++) {
    std::string sealed;
    ASSERT_TRUE(base64_decode(testutil::read_text(tmp.file("out" + std::to_string(i))), sealed));
    // The parent never called protect here, so it opens each result with the key left on disk. A
    // child that had sealed under a key since replaced would fail.
    auto plain = unprotect(sealed);
    ASSERT_TRUE(plain) << "process " << i << ": " << plain.error().text();
    EXPECT_EQ(*plain, "same secret");
  }
}

}  // namespace
}  // namespace corvane::platform
