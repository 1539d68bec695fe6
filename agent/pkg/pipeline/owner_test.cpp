/*
 * Exercises the pipeline lock, the owner's record and the request note on real files in temporary
 * folders. One process often plays both sides: an Ownership writes while LookAtOwner and Ask act
 * as the window beside it. Where the death of the holder matters, a forked child takes the lock.
 * The tests rely on POSIX calls such as fork, symlink and chown.
 */
#include "agent/pkg/pipeline/owner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/pipeline_lock.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

TEST(PipelineLock, OneHolderAtATimeAndTheSystemReleasesItWhenTheHolderDies) {
  TempDir root;
  const std::string path = LockPath(root.path());
  ASSERT_FALSE(*platform::PipelineLock::Held(path));  // no file yet: nobody

  auto first = platform::PipelineLock::TryTake(path);
  // The outer value says the attempt itself worked, the inner one that the lock was obtained.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_TRUE(*platform::PipelineLock::Held(path));
  // The lock also excludes a second attempt from the same process, not only from another one.
  auto second = platform::PipelineLock::TryTake(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second holder was let in";
  (*first)->Release();
  EXPECT_FALSE(*platform::PipelineLock::Held(path));

  // Another process holds it until it is killed, without a chance to let go itself.
  int ready[2];
  // The child reports through the pipe after its attempt, so the parent doesn't look before the
  // lock is taken.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = platform::PipelineLock::TryTake(path);
    char c = mine && *mine ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Keeps the child, and with it the lock, alive until the signal comes.
    pause();
    // _exit leaves without running the parent's exit handlers in the child.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(*platform::PipelineLock::Held(path));
  auto meanwhile = platform::PipelineLock::TryTake(path);
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(*meanwhile);
  kill(child, SIGKILL);
  // Waits until the child is really gone; kill returns earlier, and the check below could still
  // find the lock held.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(*platform::PipelineLock::Held(path));
  auto after = platform::PipelineLock::TryTake(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  close(ready[0]);
  close(ready[1]);
}

// The lock file is taken where it is, never through a link planted in its place.
TEST(PipelineLock, APlantedLinkIsRefusedAndNothingIsMadeWhereItPoints) {
  TempDir root, elsewhere;
  const std::string target = elsewhere.file("made-by-the-lock");
  // The target doesn't exist, so opening the lock file through the link would create it and give
  // the mistake away.
  fs::create_symlink(target, LockPath(root.path()));
  auto took = platform::PipelineLock::TryTake(LockPath(root.path()));
  // A link gives an error, not the empty result that means another process holds the lock.
  EXPECT_FALSE(took) << "the lock followed a link";
  EXPECT_FALSE(fs::exists(target));
}

TEST(Ownership, TheRecordIsWrittenWhenItChangesAndSaysSinceWhenTheEngineIsInItsState) {
  TempDir root;
  auto owned = Ownership::TryTake(root.path(), kProgramAgent);
  ASSERT_TRUE(owned && *owned);
  Ownership& owner = **owned;

  auto read = [&] { return LookAtOwner(root.path()); };
  Owner seen = read();
  ASSERT_TRUE(seen.Held);
  ASSERT_TRUE(seen.Record);
  EXPECT_EQ(seen.Record->Pid, getpid());
  EXPECT_EQ(seen.Record->Program, kProgramAgent);
  // TryTake wrote this first record itself; nothing has been published yet.
  EXPECT_EQ(seen.Record->EngineState, "stopped");

  OwnerRecord r = owner.Fresh();
  r.EngineState = "running";
  r.Queued = 3;
  r.BrokerUp = true;
  owner.Publish(r);
  seen = read();
  ASSERT_TRUE(seen.Record);
  EXPECT_EQ(seen.Record->Queued, 3);
  EXPECT_TRUE(seen.Record->BrokerUp);
  const std::string since = seen.Record->EngineSince;
  ASSERT_FALSE(since.empty());
  // Since answers only for the state in the last written record, so "stopped" gives an empty
  // string now.
  EXPECT_EQ(owner.Since("running"), since);
  EXPECT_EQ(owner.Since("stopped"), "");

  // The same record again leaves the file alone.
  const auto stamp = platform::file_stamp(RecordPath(root.path()));
  // r still carries the EngineSince from Fresh(), yet it counts as unchanged because Publish
  // replaces that value before comparing.
  owner.Publish(r);
  EXPECT_EQ(platform::file_stamp(RecordPath(root.path())), stamp);

  // The queue moving doesn't move the engine's "since".
  r.Queued = 0;
  owner.Publish(r);
  EXPECT_EQ(read().Record->EngineSince, since);

  owner.Release(r);
  seen = read();
  // Release frees the lock but leaves the record, now with its end time, for others to read.
  EXPECT_FALSE(seen.Held);
  ASSERT_TRUE(seen.Record);
  EXPECT_FALSE(seen.Record->EndedAt.empty());
  // r still says the broker is up; Release clears that in the closing record.
  EXPECT_FALSE(seen.Record->BrokerUp);
  auto again = Ownership::TryTake(root.path(), kProgramWindow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(Ownership, NotesAskTheOwnerToStartOrStopOnce) {
  TempDir root, elsewhere;
  auto owned = Ownership::TryTake(root.path(), kProgramAgent);
  ASSERT_TRUE(owned && *owned);
  Ownership& owner = **owned;
  EXPECT_FALSE(owner.TakeRequest());

  struct Case {
    std::string note;
    std::optional<std::string> taken;
  };
  // "reboot" is no known word, and the long note is both over the 256-byte limit and no known
  // word. Both must be removed like a valid one.
  for (const Case& c : std::vector<Case>{{"stop", "stop"}, {"start\n", "start"}, {"reboot", std::nullopt},
                                         {std::string(4096, 'x'), std::nullopt}}) {
    ASSERT_TRUE(Ask(root.path(), c.note));
    EXPECT_EQ(owner.TakeRequest(), c.taken) << c.note.substr(0, 20);
    EXPECT_FALSE(owner.TakeRequest()) << "a note was acted on twice";
    EXPECT_FALSE(fs::exists(NotePath(root.path())));
  }

  // A link in the note's place is removed, and what it points at is neither read nor removed.
  testutil::write_text(elsewhere.file("secret"), "stop");
  // The file behind the link holds a valid "stop", so following the link would show up as a
  // request.
  fs::create_symlink(elsewhere.file("secret"), NotePath(root.path()));
  EXPECT_FALSE(owner.TakeRequest());
  EXPECT_FALSE(fs::is_symlink(NotePath(root.path())));
  EXPECT_TRUE(fs::exists(elsewhere.file("secret")));

  // Another account's note is not this owner's to follow.
  if (geteuid() == 0) {
    ASSERT_TRUE(Ask(root.path(), "stop"));
    // Giving the file to another user needs root, hence the condition around this part. The word
    // itself is valid, so only the file's owner can be the reason for refusing it.
    ASSERT_EQ(chown(NotePath(root.path()).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(owner.TakeRequest());
    EXPECT_FALSE(fs::exists(NotePath(root.path())));
  }
}

TEST(Ownership, WhoMayAskAndWhatStaffAreTold) {
  OwnerRecord mine;
  mine.Pid = 42;
  mine.Program = std::string(kProgramAgent);
  mine.Account = platform::current_account();
  // The two variants differ from mine in one field each, so each refusal has a single cause.
  OwnerRecord service = mine;
  service.Service = true;
  OwnerRecord other = mine;
  other.Account = "someone-else";

  EXPECT_TRUE(MayAsk(mine));
  EXPECT_FALSE(MayAsk(service));
  EXPECT_FALSE(MayAsk(other));
  EXPECT_NE(WhoRuns(service).find("Corvane service"), std::string::npos) << WhoRuns(service);
  EXPECT_NE(WhoRuns(service).find("systemctl stop corvane-agent"), std::string::npos) << WhoRuns(service);
  EXPECT_NE(WhoRuns(other).find("of the account someone-else"), std::string::npos) << WhoRuns(other);
  EXPECT_NE(WhoRuns(mine).find("process 42"), std::string::npos) << WhoRuns(mine);

  // The record reads back as it was written, and a damaged one reads as nobody's.
  OwnerRecord full = mine;
  full.EngineState = "backoff";
  full.EngineError = "the engine stopped";
  full.Restarts = 2;
  full.ProgressWhat = "model";
  full.ProgressPercent = 40;
  full.Claimed = true;
  full.Queued = 7;
  full.Dropped = 1;
  full.Accepted = 9;
  full.ImagesNotSent = 2;
  full.LastDelivery = "2026-12-17T10:00:00Z";
  // The defaulted operator== compares all members, so a key spelled differently in ToJSON and
  // RecordFromJSON shows up here for the fields given non-default values.
  EXPECT_EQ(RecordFromJSON(json::Json::parse(json::dump(ToJSON(full)))), full);
  // A text where a number belongs and an array where an object belongs both fall back to defaults
  // instead of throwing.
  EXPECT_EQ(RecordFromJSON(json::Json::parse(R"({"pid":"x","engine":[1]})")).Pid, 0);
}

}  // namespace
}  // namespace corvane::pipeline
