/*
 * Tests that writers of the settings file take turns and don't undo each other's changes. The
 * tests cover a stale copy in memory, a file that fails to load, a lock already held and four
 * threads updating together. They use the real lock and files in a temporary folder.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::config {
namespace {

using namespace std::chrono_literals;

// Member order matters: key and file are built from tmp, so it must be declared first, and it is
// destroyed last.
class SettingsLock : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", tmp.file("machine.key")};
  std::string file = tmp.file("agent.json");
};

TEST_F(SettingsLock, UpdateKeepsWhatAnotherWriterChangedMeanwhile) {
  Config mine = Defaults();
  mine.SiteName = "old";
  ASSERT_TRUE(mine.Save(file));
  // Loaded back so that the InstallID compared at the end is the one the file held before the
  // claim.
  mine = Load(file).config;

  // Another program claims the PC after this one loaded the file.
  Config theirs = Load(file).config;
  theirs.ClientID = "acme";
  theirs.SiteID = "s1";
  theirs.BrokerURL = "tls://broker:8883";
  theirs.AgentToken = "agent-secret";
  ASSERT_TRUE(theirs.Save(file));

  // Sets only the session fields. Saving the older copy in mine instead would have wiped the
  // claim's token and broker.
  auto saved = Update(file, [](Config& c) -> Result<void> {
    c.SessionToken = "access";
    c.SessionEmail = "me@example.com";
    return {};
  });
  ASSERT_TRUE(saved) << saved.error().text();
  auto after = Load(file).config;
  EXPECT_EQ(after.SessionToken, "access");
  EXPECT_EQ(after.SessionEmail, "me@example.com");
  EXPECT_EQ(after.AgentToken, "agent-secret");
  EXPECT_TRUE(after.Configured());
  EXPECT_EQ(after.InstallID, mine.InstallID);
}

TEST_F(SettingsLock, UpdateLeavesABrokenFileAloneAndSaysWhy) {
  // The text value for spool_max makes the load fail, so Update returns before calling the change.
  testutil::write_text(file, R"({"client_id": "acme", "spool_max": "lots"})");
  bool called = false;
  auto saved = Update(file, [&](Config&) -> Result<void> {
    called = true;
    return {};
  });
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("config " + file), std::string::npos) << saved.error().text();
  EXPECT_FALSE(called);
  EXPECT_EQ(testutil::read_text(file), R"({"client_id": "acme", "spool_max": "lots"})");
}

TEST_F(SettingsLock, OneWriterAtATimeAcrossObjects) {
  auto held = LockSettings(file);
  ASSERT_TRUE(held);
  // A second taker waits; with a short deadline it gives up and says so.
  auto second = LockSettings(file, Context::background().with_timeout(100ms));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("settings are busy"), std::string::npos) << second.error().text();

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto l = LockSettings(file);
    got = l.has_value();
  });
  // Far shorter than kLockWait, so the waiter should still be waiting when got is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  // Assigning an error destroys the held lock object, which lets the waiter take it.
  held = fail(Error("released"));  // drops the lock
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(SettingsLock, ConcurrentUpdatesLoseNoField) {
  ASSERT_TRUE(Defaults().Save(file));
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; i++) {
    // The index is copied, because the loop variable changes while the threads run.
    writers.emplace_back([this, i] {
      for (int n = 0; n < 10; n++) {
        auto r = Update(file, [i, n](Config& c) -> Result<void> {
          // Each writer owns one field.
          std::string v = std::to_string(n);
          if (i == 0) c.SiteName = v;
          if (i == 1) c.SessionEmail = v;
          if (i == 2) c.BrokerUsername = v;
          if (i == 3) c.APIUser = v;
          return {};
        });
        EXPECT_TRUE(r);
      }
    });
  }
  // Destroying a jthread joins it, so all forty updates are done before the file is loaded.
  writers.clear();
  auto after = Load(file).config;
  EXPECT_EQ(after.SiteName, "9");
  EXPECT_EQ(after.SessionEmail, "9");
  EXPECT_EQ(after.BrokerUsername, "9");
  EXPECT_EQ(after.APIUser, "9");
}

}  // namespace
}  // namespace corvane::config
