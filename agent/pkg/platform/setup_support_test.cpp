// The process scan, programs run to their end, and the shared-state step.

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/wait.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/process.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/platform/protect.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Procs, FindsOtherProgramsByNameButNeverItself) {
  testutil::TempDir dir;
  std::string prog = dir.file("corvane-agent");
  // A copy of sleep under the agent's name gives a process with a matching file name and no need
  // for a real agent.
  std::filesystem::copy_file("/bin/sleep", prog);
  testutil::Child child({prog, "60"});
  constexpr std::string_view names[] = {"corvane-desktop", "corvane-agent"};
  // Polled because the child carries the new name only once it has executed the copy. Nothing is
  // started as corvane-desktop, so the second name is the answer.
  EXPECT_TRUE(testutil::eventually([&] { return running_program(names) == "corvane-agent"; }));
  auto found = running_programs(names);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().pid, child.pid());

  constexpr std::string_view self[] = {"setup_support_test"};
  EXPECT_EQ(running_program(self), "");

  child.stop();
  // Holds only where nothing else on the machine runs under either name.
  EXPECT_TRUE(testutil::eventually([&] { return running_program(names).empty(); }));
}

TEST(Procs, ReadsAnotherProcessEnvironment) {
  testutil::Child child({"/bin/sleep", "60"}, {{"CORVANE_DATA_DIR", "/tmp/elsewhere"}});
  // Until the child has executed sleep, its environment may still be the test's own, without the
  // variable. Unreadable and unset both count as "not yet" here.
  ASSERT_TRUE(testutil::eventually([&] { return process_env(child.pid(), "CORVANE_DATA_DIR").value_or("").size() > 0; }));
  EXPECT_EQ(process_env(child.pid(), "CORVANE_DATA_DIR"), "/tmp/elsewhere");
  // Empty text means the environment was read and lacks the name; the next check gets nothing at
  // all, as Linux hands out no process id that high.
  EXPECT_EQ(process_env(child.pid(), "CORVANE_NOT_SET"), "");
  EXPECT_EQ(process_env(999999999, "PATH"), std::nullopt);
}

TEST(Command, CapturesBothStreamsAndTheExitStatus) {
  ProcessSpec spec{.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}, .env = environment()};
  auto r = run_captured(spec, 10s);
  // Exit code 3 still gives a value: an error is kept for programs that couldn't be started or
  // didn't finish in time.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.text(), "exit status 3");

  spec.args = {"-c", "sleep 30"};
  // The limit of 300 ms runs out long before the 30 s sleep, and that is an error, not an exit
  // status.
  auto slow = run_captured(spec, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("did not finish"), std::string::npos);

  auto missing = run_captured({.program = "no-such-program-here", .env = environment()}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("executable file not found"), std::string::npos);
}

TEST(Command, LooksUpProgramsInPathIncludingFoldersWithBlanks) {
  testutil::TempDir dir;
  // The blank shows that PATH is split at colons alone.
  std::string bin = dir.file("my tools");
  std::filesystem::create_directories(bin);
  testutil::write_text(bin + "/tool", "#!/bin/sh\necho hi\n");
  ::chmod((bin + "/tool").c_str(), 0755);
  testutil::write_text(bin + "/not-executable", "x");
  testutil::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  EXPECT_EQ(look_path("tool"), bin + "/tool");
  EXPECT_EQ(look_path("not-executable"), std::nullopt);
  // Folders usually carry execute bits too, so a check of permissions alone would accept this one.
  EXPECT_EQ(look_path(bin), std::nullopt);  // a folder is no program
  auto r = run_attached({.program = "tool", .env = environment()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
}

TEST(Owner, SharesTheStateWithOneGroup) {
  if (!is_admin()) GTEST_SKIP() << "the shared-state step changes groups and owners: run this test as root";
  testutil::TempDir dir;
  const std::string group = "cvtest" + std::to_string(::getpid());
  struct Cleanup {
    std::string g;
    // Runs even when an ASSERT leaves the test early. The user goes first, because groupdel
    // refuses a group that is still some user's primary one.
    ~Cleanup() {
      (void)testutil::run_program("/usr/sbin/userdel", {g});
      (void)testutil::run_program("/usr/sbin/groupdel", {g});
    }
  } cleanup{group};

  std::string root = dir.file("state");
  std::filesystem::create_directories(root + "/spool");
  ::chmod(root.c_str(), 0700);
  ::chmod((root + "/spool").c_str(), 0700);
  testutil::write_text(root + "/agent.json", "{}");
  ::chmod((root + "/agent.json").c_str(), 0600);
  testutil::write_text(root + "/tool", "#!/bin/sh\n");
  ::chmod((root + "/tool").c_str(), 0755);
  std::filesystem::create_symlink("/usr/bin/python3", root + "/python");
  // What a member of the group could plant: a link and a hard link to files outside, a FIFO.
  const std::string outside = dir.file("outside");
  testutil::write_text(outside, "not the state's");
  ::chmod(outside.c_str(), 0600);
  std::filesystem::create_symlink(outside, root + "/spool/link");
  // A hard link is the same inode as the outside file, so changing the owner or mode of this name
  // would change that file itself.
  ASSERT_EQ(::link(outside.c_str(), (root + "/hard").c_str()), 0);
  // Opening a FIFO normally blocks until the other end is opened, so a walk that did so would hang
  // here.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::string key_dir = dir.file("etc");
  std::string key = key_dir + "/machine.key";
  // Neither the key nor its folder exists yet, so the checks on them below show that share_state
  // provides both. The later protect call uses the same file through this variable.
  testutil::ScopedEnv key_env("CORVANE_MACHINE_KEY", key);

  auto r = share_state(
      {.group = group, .state_root = root, .machine_key = key, .key_dir = key_dir, .user = "nobody", .account = group});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->group_created);
  EXPECT_TRUE(r->account_created);
  EXPECT_TRUE(r->user_added);
  struct passwd* acct = ::getpwnam(group.c_str());
  ASSERT_NE(acct, nullptr);
  const uid_t service = acct->pw_uid;
  EXPECT_NE(service, 0u);
  EXPECT_EQ(std::string(acct->pw_shell).find("nologin") != std::string::npos || std::string(acct->pw_shell) == "/bin/false",
            true)
      << acct->pw_shell;
  struct group* g = ::getgrnam(group.c_str());
  ASSERT_NE(g, nullptr);
  const gid_t gid = g->gr_gid;
  bool nobody = false;
  // gr_mem ends with a null pointer and lists added members, not accounts that have the group only
  // as their primary one.
  for (char** m = g->gr_mem; *m != nullptr; ++m) nobody = nobody || std::string(*m) == "nobody";
  EXPECT_TRUE(nobody);

  // The mask 07777 keeps the set-group-id bit (02000), which 0777 would drop. An ASSERT in here
  // leaves only the lambda, so the remaining paths are still checked.
  auto check = [&](const std::string& path, mode_t mode, uid_t uid) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
  };
  // 02770 is 0770 plus set-group-id. The top folder stays root's, while what lies inside goes to
  // the service account.
  check(root, 02770, 0);
  check(root + "/spool", 02770, service);
  // The group ends up with the owner's rights and others with none: 0600 becomes 0660, and the
  // tool's 0755 becomes 0770.
  check(root + "/agent.json", 0660, service);
  check(root + "/tool", 0770, service);
  // The service reads the key through its group but can't write it, and 0750 on the folder keeps
  // it from putting another key in its place.
  check(key, 0640, 0);
  check(key_dir, 0750, 0);
  // Links, hard links and FIFOs are left alone, and nothing outside is changed through them.
  struct stat target {};
  // stat follows links, so this looks at the real interpreter that the state's python link leads
  // to.
  ASSERT_EQ(::stat("/usr/bin/python3", &target), 0);
  EXPECT_NE(target.st_gid, gid);
  struct stat out {};
  // This one file is reached by both the symbolic and the hard link, so its owner, group and mode
  // answer for both.
  ASSERT_EQ(::stat(outside.c_str(), &out), 0);
  EXPECT_EQ(out.st_uid, 0u);
  EXPECT_NE(out.st_gid, gid);
  EXPECT_EQ(out.st_mode & 07777, 0600u);

  // New files keep the group.
  testutil::write_text(root + "/spool/new", "x");
  struct stat fresh {};
  ASSERT_EQ(::stat((root + "/spool/new").c_str(), &fresh), 0);
  // The writer is root, with another group of its own, so this group can only come from the
  // folder's set-group-id bit.
  EXPECT_EQ(fresh.st_gid, gid);

  // A second pass finds the group and the member in place.
  auto again = share_state(
      {.group = group, .state_root = root, .machine_key = key, .key_dir = "", .user = "nobody", .account = group});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->group_created);
  EXPECT_FALSE(again->account_created);
  EXPECT_FALSE(again->user_added);
  EXPECT_TRUE(unprotect(*protect("still the same key")));

  // An unknown user is an error that names both the user and the group.
  auto stranger = share_state({.group = group, .state_root = root, .user = "no-such-user-here", .account = group});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "there is no user no-such-user-here to add to group " + group);
}

// Children started from a console (as setup is, by root) must not share its session: on
// kernels that still allow TIOCSTI a child holding the terminal could type into it.
TEST(Children, RunInASessionOfTheirOwnWithoutTheStartersTerminal) {
  // Prints whether the child can reach a terminal, and whether its session is the starter's.
  const std::string probe =
      "if (exec 3<>/dev/tty) 2>/dev/null; then t=tty; else t=notty; fi; "
      "s=$(cut -d' ' -f6 /proc/$$/stat); p=$(cut -d' ' -f6 /proc/$PPID/stat); "
      "if [ \"$s\" = \"$p\" ]; then echo \"$t same-session\"; else echo \"$t own-session\"; fi";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int master = -1;
  // forkpty makes the child a session leader with the new pty as its controlling terminal. Without
  // one, as under many test runners, the probe would print notty whatever the code did.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A console session, as root's shell would have: the pty is our controlling terminal.
    ::close(report[0]);
    // The probe compares field 6 of /proc/<pid>/stat, the session id, for the shell and its
    // parent. The same spec goes through each of the three ways to start a child.
    ProcessSpec spec{.program = "/bin/sh", .args = {"-c", probe}, .env = environment()};
    std::string out;
    if (auto c = run_captured(spec, 10s)) out += "captured " + c->out;
    {
      // An attached child writes to this process's own standard output, so descriptor 1 leads into
      // a pipe for the length of the call.
      int p[2];
      if (::pipe(p) != 0) ::_exit(3);
      int saved = ::dup(1);
      ::dup2(p[1], 1);
      ::close(p[1]);
      auto st = run_attached(spec);
      ::dup2(saved, 1);
      char buf[256];
      // Putting descriptor 1 back closed the last write end, so this read ends even if the child
      // printed nothing. The single short line fits the pipe, so nothing blocks while the child
      // runs.
      ssize_t n = st ? ::read(p[0], buf, sizeof buf) : 0;
      out += "attached " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (auto proc = start_confined(spec)) {
      char buf[256];
      // The probe prints one short line in one go, so one read is enough; a failed read adds no
      // text.
      auto n = (*proc)->read_output(buf);
      out += "confined " + std::string(buf, n ? *n : 0);
      (void)(*proc)->wait(Context::background(), 1s);
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // The end comes when the last write end closes, which is why the parent gives up its own copy
  // before reading.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  // A way that failed to start leaves its line out or empty, so it fails this comparison too.
  EXPECT_EQ(got, "captured notty own-session\nattached notty own-session\nconfined notty own-session\n");
}

}  // namespace
}  // namespace corvane::platform
