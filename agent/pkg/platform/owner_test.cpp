// Files in folders other accounts may write, and local peers, as another account would try them.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link left at the name shows up as itself and not as its target. The mask keeps
// the setgid bit, which the checks for 02770 need.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because a directory iterator gives names in no fixed order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the same steps in a private folder and in a setgid one. The planted links lead to victim,
// so a write that followed one would change its text.
TEST(Files, WritesNeverFollowWhatOthersPlantAndTakeTheFolderSharing) {
  testutil::TempDir tmp;
  const std::string victim = tmp.file("victim");
  testutil::write_text(victim, "untouched");
  struct Case {
    std::string name;
    bool shared;  // the folder has the setgid bit, as the shared state has
    // The mode expected of files created in the folder: the group may read and write only where
    // the folder is shared.
    mode_t want;
  } cases[] = {{"private", false, 0600}, {"shared", true, 0660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.file(c.name);
    ASSERT_TRUE(make_dirs(dir, c.shared ? 02770 : 0700));
    const std::string path = dir + "/agent.json";
    // The temporary name writers used to share, planted as a link and as a folder.
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(write_file_atomic(path, path + ".tmp", "first"));
    // The first write creates the file and this one replaces it, so both cases meet the planted
    // link.
    ASSERT_TRUE(write_file_atomic(path, path + ".tmp", "second"));
    EXPECT_EQ(testutil::read_text(path), "second");
    EXPECT_EQ(mode_of(path), c.want);
    EXPECT_EQ(testutil::read_text(victim), "untouched");
    // The agent.json.tmp listed here is the planted link itself, which the writer neither uses nor
    // removes.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"agent.json", "agent.json.tmp"}));  // no temporary left

    // Appending: a link or a FIFO at the name is refused, never followed or waited on.
    const std::string log = dir + "/engine.log";
    fs::create_symlink(victim, log);
    EXPECT_FALSE(open_append(log));
    fs::remove(log);
    // A plain open of a FIFO for writing waits until a reader comes, so an open that didn't refuse
    // it could hang the test.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_FALSE(open_append(log));
    fs::remove(log);
    auto fd = open_append(log);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(mode_of(log), c.want);

    // A subfolder made inside a shared folder is shared too.
    ASSERT_TRUE(make_dirs(dir + "/spool"));
    // The same call without a mode gives 02770 below the setgid folder and 0700 below the private
    // one.
    EXPECT_EQ(mode_of(dir + "/spool"), c.shared ? 02770u : 0700u);
    EXPECT_EQ(testutil::read_text(victim), "untouched");
  }
}

TEST(Files, ReadsOnlyPlainFilesWithinTheLimit) {
  using Status = RegularFile::Status;
  testutil::TempDir tmp;
  // The limit is inclusive: the ten bytes "0123456789" are read, and one byte more gives
  // too_large.
  constexpr std::uintmax_t kMax = 10;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    Status status;
    std::string data;
  };
  // The order matters: the link case points at "plain", which the first case has made by then, so
  // following the link would find a readable file.
  const Case cases[] = {
      {"plain", [](auto& p) { testutil::write_text(p, "hello"); }, Status::ok, "hello"},
      {"empty", [](auto& p) { testutil::write_text(p, ""); }, Status::ok, ""},
      {"at the limit", [](auto& p) { testutil::write_text(p, "0123456789"); }, Status::ok, "0123456789"},
      {"over the limit", [](auto& p) { testutil::write_text(p, "0123456789a"); }, Status::too_large, ""},
      {"missing", [](auto&) {}, Status::missing, ""},
      {"link to a plain file", [&](auto& p) { fs::create_symlink(tmp.file("plain"), p); }, Status::not_regular, ""},
      {"pipe without a writer", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Status::not_regular, ""},
      {"folder", [](auto& p) { fs::create_directory(p); }, Status::not_regular, ""},
      // Another account's file may not be read without stamping its access time.
      {"another account's",
       [](auto& p) {
         testutil::write_text(p, "theirs");
         // Only root can give a file away. Under another account the file stays the tester's own
         // and the case is an ordinary read.
         if (::getuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
         ::chmod(p.c_str(), 0644);
       },
       Status::ok, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(c.name);
    c.make(path);
    auto got = read_regular_file(path, kMax);
    // A missing, oversized or irregular file is told through the status and not as an error, so a
    // result is required in each case.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->data, c.data);
    if (c.status == Status::too_large) {
      // The size is the file's real length, 11 bytes against a limit of 10, although no data is
      // returned.
      EXPECT_EQ(got->size, 11u);
    }
  }
}

// A new file is put in place under its name whole or not at all; a nameless one changes
// nothing in the folder before then, and nothing of either is left when it is dropped.
TEST(Files, NewFilesAppearWholeUnderTheirNameOnly) {
  // What stands at the final name when the file is placed; with dropped, Place is never called.
  enum class Target { free, taken_by_file, taken_by_folder, dropped };
  for (bool nameless : {true, false}) {
    for (Target target : {Target::free, Target::taken_by_file, Target::taken_by_folder, Target::dropped}) {
      SCOPED_TRACE(testing::Message() << (nameless ? "nameless" : "named") << " " << static_cast<int>(target));
      testutil::TempDir tmp;
      const std::string dir = tmp.path(), name = tmp.file("entry.evt");
      if (target == Target::taken_by_file) testutil::write_text(name, "old");
      if (target == Target::taken_by_folder) fs::create_directory(name);
      // Making or removing an entry changes a folder's modification time, so comparing it later
      // can catch a short-lived name that a listing would miss.
      const auto stamp = fs::last_write_time(dir);
      const auto before = names_in(dir);
      auto file = nameless ? NewFile::CreateNameless(dir) : NewFile::Create(tmp.file(".entry.tmp"));
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_TRUE(file->Finish("whole"));
      // Only the nameless kind is checked here, since the named one shows as .entry.tmp until it
      // is placed.
      if (nameless) {
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(fs::last_write_time(dir), stamp);
      }
      if (target == Target::dropped) {
        // Assigning an error destroys the unplaced file held in the result, and that has to clean
        // up the temporary.
        file = fail(errorf("dropped"));
        EXPECT_EQ(names_in(dir), before);
        continue;
      }
      auto placed = file->Place(name);
      if (target == Target::taken_by_folder) {
        EXPECT_FALSE(placed);
        EXPECT_TRUE(fs::is_directory(name));
        // The file object is still alive here, so the failed Place must itself have removed the
        // temporary name.
        EXPECT_EQ(names_in(dir), before);
        continue;
      }
      ASSERT_TRUE(placed) << placed.error().text();
      // For taken_by_file this also shows that "old" was replaced.
      EXPECT_EQ(testutil::read_text(name), "whole");
      EXPECT_EQ(mode_of(name), 0600u);
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"entry.evt"});
    }
  }
}

TEST(Files, WritesBelowARootNeverGoThroughALinkInAFolder) {
  testutil::TempDir tmp;
  const std::string root = tmp.file("state"), outside = tmp.file("outside");
  fs::create_directories(root);
  fs::create_directories(outside);
  // Only the root exists so far, so the write has to make the config folder on the way.
  ASSERT_TRUE(write_file_below(root, "config/default.yaml", "a: 1\n", 0644, 0755));
  EXPECT_EQ(testutil::read_text(root + "/config/default.yaml"), "a: 1\n");
  EXPECT_EQ(mode_of(root + "/config/default.yaml"), 0644u);
  EXPECT_EQ(*remove_file_below(root, "config/default.yaml"), true);
  // Removing what is already gone is no error; it answers false.
  EXPECT_EQ(*remove_file_below(root, "config/default.yaml"), false);

  fs::remove_all(root + "/config");
  // The name config now leads out of the root, though the path still reads as one below it.
  fs::create_directory_symlink(outside, root + "/config");
  EXPECT_FALSE(write_file_below(root, "config/default.yaml", "evil", 0644, 0755));
  testutil::write_text(outside + "/cameras.json", "[]");
  // Both an error and false are accepted; value_or(true) makes the check fail only when a removal
  // is reported.
  EXPECT_FALSE(remove_file_below(root, "config/cameras.json").value_or(true));
  // One listing covers both attempts: no default.yaml was written through the link and
  // cameras.json was not deleted.
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"cameras.json"}));
}

TEST(Owner, OnlyTheAdministratorsOwnPathsCountAsAdminOnly) {
  EXPECT_TRUE(check_admin_only("/usr/bin/env")) << check_admin_only("/usr/bin/env").error().text();
  testutil::TempDir tmp;
  testutil::write_text(tmp.file("python"), "");
  auto in_tmp = check_admin_only(tmp.file("python"));
  ASSERT_FALSE(in_tmp);
  EXPECT_NE(in_tmp.error().text().find("can be changed by"), std::string::npos) << in_tmp.error().text();
}

// Listens on a loopback port as `uid` in a child process; the port goes back through the pipe.
struct Squatter {
  pid_t pid = -1;
  int port = 0;
  // The child binds, listens, reports its port and then sleeps, keeping the socket open. The
  // parent gets the port only after listen has succeeded, so the listener is ready when the
  // constructor returns.
  explicit Squatter(uid_t uid) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      // The group has to change first, because a process that has given up root may no longer set
      // it. The child leaves through _exit, so it doesn't run the test program's exit handlers.
      if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(1);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) _exit(2);
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      int port = ntohs(a.sin_port);
      (void)!::write(p[1], &port, sizeof port);
      ::pause();
      _exit(0);
    }
    EXPECT_EQ(::read(p[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(p[0]);
    ::close(p[1]);
  }
  // The child would sleep forever, so it is killed; waiting for it leaves no zombie behind.
  ~Squatter() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(Owner, CredentialsGoOnlyToAListenerOfATrustedAccount) {
  {
    // A listener of the account running the test must be accepted, whichever account that is.
    Squatter mine(::getuid());
    EXPECT_TRUE(check_local_listener(mine.port));
  }
  EXPECT_TRUE(check_local_listener(testutil::free_port()));  // nobody there: nothing to send to
  // The checks above work under any account; only the refusal below needs root, to start a
  // listener as someone else.
  if (::getuid() != 0) GTEST_SKIP() << "needs the administrator to listen as another account";
  Squatter other(65534);
  auto r = check_local_listener(other.port);
  ASSERT_FALSE(r);
  const std::string want = fmt::format("another program is answering on the engine's port {} (user ", other.port);
  EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  // The listener runs in the forked child, so finding its process id shows that the port was
  // traced to the right program.
  EXPECT_NE(r.error().text().find(fmt::format("process {}", other.pid)), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace corvane::platform
