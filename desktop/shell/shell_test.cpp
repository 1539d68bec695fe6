/*
 * Checks which page messages are accepted as calls, which built-in files and content policy the
 * page gets, how locale variables become language tags, and how copies of the program find each
 * other. The first three areas feed fixed inputs to functions and open no window. The
 * single-instance tests use real sockets, folders and environment variables, so they set
 * XDG_RUNTIME_DIR before their first acquire. The last one also forks processes that switch to
 * another account, and it is skipped unless run as root.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/window.hpp"

namespace corvane::desktop::shell {
namespace {

TEST(Bridge, CallsAreCheckedAgainstTheTableAndTheirSize) {
  OperationTable ops;
  ops["EngineStatus"] = [](const Context&, const json::Json&) -> Result<json::Json> { return json::Json::object(); };
  struct Case {
    std::string message;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"op": "EngineStatus", "args": []})", ""},
      {R"({"op": "EngineStatus"})", ""},
      {R"({"op": "DropTables", "args": []})", "unknown operation \"DropTables\""},
      {R"({"op": "EngineStatus", "args": {"a": 1}})", "bad call: arguments must be a list"},
      {R"({"args": []})", "bad call: no operation"},
      {R"(["EngineStatus"])", "bad call"},
      {"not json", "bad call"},
      {std::string(70, '[') + std::string(70, ']'), "bad call"},
      {R"({"op": "EngineStatus", "args": [")" + std::string(kMaxMessage, 'x') + R"("]})", "call too large"},
  };
  for (const auto& c : cases) {
    auto r = parseCall(c.message, ops);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.message.substr(0, 80);
    } else {
      // ASSERT rather than EXPECT, because the next line reads r.error(), which only a refused
      // call has.
      ASSERT_FALSE(r) << c.message.substr(0, 80);
      // Just the start is compared, so the detail that follows "bad call" may change without
      // breaking the test.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
  std::string script = bridgeScript(ops);
  EXPECT_NE(script.find(R"(["EngineStatus"])"), std::string::npos);
}

TEST(Page, FilesAndPolicy) {
  const Asset* index = findAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<title>Corvane</title>"), std::string_view::npos);
  // Compares pointers: both paths must lead to the same entry, not to two equal copies.
  EXPECT_EQ(findAsset("/index.html"), index);
  EXPECT_EQ(findAsset("/../../etc/passwd"), nullptr);
  EXPECT_EQ(findAsset("/nothing.js"), nullptr);
  std::string csp = contentPolicy("127.0.0.1:4242");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: http://127.0.0.1:4242;"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// The table fixes the precedence: LC_ALL beats LC_TIME, and LANG follows as the second choice.
// With LANG en_US, LC_TIME de_DE and LC_ALL fr_FR the result is fr-FR, en-US, and de-DE is gone.
// Equal tags collapse into one, encoding and modifier are cut off, and C, POSIX or malformed
// values give nothing.
TEST(Window, PreferredLanguagesFollowTheSessionsRegionalSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{{"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, {"de-DE", "en-US"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, {"fr-FR", "en-US"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANG", "pt_BR"}, {"LC_TIME", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}, {"LC_TIME", "C"}}, {}},
      {{{"LANG", "en_GB;rm -rf"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = preferredLanguages([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    // The label is the value of the first key in map order, which is LANG wherever it is set; the
    // second and third cases therefore print the same label.
    EXPECT_EQ(got, c.want) << (c.env.empty() ? "(nothing set)" : c.env.begin()->second);
  }
}

TEST(SingleInstance, SecondCopyKnocksAndTheFirstIsTold) {
  testutil::TempDir rt;
  chmod(rt.path().c_str(), 0700);
  testutil::ScopedEnv env("XDG_RUNTIME_DIR", rt.path());
  // Atomic because the callback runs on the first copy's accept thread. It is declared outside the
  // block so that it outlives that thread, which the destructor of `first` joins.
  std::atomic<int> notices{0};
  {
    SingleInstance first;
    auto r = SingleInstance::acquire([&] { notices++; }, first);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, SingleInstance::Role::first);
    SingleInstance second;
    auto r2 = SingleInstance::acquire([] {}, second);
    ASSERT_TRUE(r2) << r2.error().text();
    EXPECT_EQ(*r2, SingleInstance::Role::second);
    // The accept thread runs the callback before it answers "ok", and acquire reports the second
    // role only after reading that answer.
    EXPECT_TRUE(testutil::eventually([&] { return notices == 1; }));
  }
  // Once the first has gone, the next copy becomes the first.
  SingleInstance again;
  // The destructor closed the lock descriptor, which frees the lock. The old desktop.sock is still
  // in the folder, so this also covers its removal before the new bind.
  auto r3 = SingleInstance::acquire([] {}, again);
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, SingleInstance::Role::first);
}

// Another account holding every name it can predict neither keeps the program from starting
// nor answers for the first copy, and its knocks on the first copy are not heard: with the
// session's runtime folder, with only a home folder, and with neither.
TEST(SingleInstance, AnotherAccountCanNeitherTakeNorBlockNorTriggerIt) {
  if (getuid() != 0) GTEST_SKIP() << "needs the administrator to act as another account";
  constexpr uid_t kNobody = 65534;
  constexpr int kPredictable = 64;  // more than the program has ever tried
  // The name starts after a zero byte and has no terminator. The returned length is part of an
  // abstract address, so it must match what the program computes, or the squatter would hold
  // different names.
  auto abstract = [](const std::string& n, sockaddr_un& a) {
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, n.data(), n.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n.size());
  };
  struct Case {
    const char* what;
    bool runtime, home;
  };
  for (const Case& c : {Case{"runtime folder", true, false}, Case{"home folder", false, true}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.what);
    testutil::TempDir rt, home;
    chmod(rt.path().c_str(), 0700);
    chmod(home.path().c_str(), 0700);
    testutil::ScopedEnv env_rt("XDG_RUNTIME_DIR", c.runtime ? std::optional<std::string>(rt.path()) : std::nullopt);
    testutil::ScopedEnv env_home("HOME", c.home ? std::optional<std::string>(home.path()) : std::nullopt);
    // Addresses made before any fork: a child of a threaded program may not allocate.
    std::vector<sockaddr_un> names(kPredictable);
    std::vector<socklen_t> lens(kPredictable);
    // Must come after the environment is set, because name() hashes XDG_RUNTIME_DIR into the
    // result.
    for (int i = 0; i < kPredictable; i++) lens[i] = abstract(SingleInstance::name(i), names[i]);
    // The squatter writes one byte here once it holds every name, so the first acquire below
    // cannot win a name by being early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
      // Holds every name and answers anything it is sent, as a copy would.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      std::vector<pollfd> held;
      for (int i = 0; i < kPredictable; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Listening happens after the change of account, so a copy that connects sees kNobody as
        // the peer's user and counts the name as foreign.
        if (bind(fd, reinterpret_cast<sockaddr*>(&names[i]), lens[i]) != 0 || listen(fd, 8) != 0) _exit(2);
        held.push_back({fd, POLLIN, 0});
      }
      (void)!write(ready[1], "r", 1);
      for (;;) {
        if (poll(held.data(), held.size(), -1) <= 0) continue;
        for (auto& p : held) {
          if (p.revents == 0) continue;
          int cl = accept(p.fd, nullptr, nullptr);
          char buf[16];
          (void)!read(cl, buf, sizeof buf);
          (void)!send(cl, "ok\n", 3, MSG_NOSIGNAL);
          close(cl);
        }
      }
    }
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    std::atomic<int> notices{0};
    {
      SingleInstance first;
      auto role = SingleInstance::acquire([&] { notices++; }, first);
      ASSERT_TRUE(role) << role.error().text();
      EXPECT_EQ(*role, SingleInstance::Role::first);
      // With neither folder, all 16 names that acquire tries are foreign and it returns `first`
      // without a listener. A further copy would also become first, so there is no second role to
      // check.
      if (c.runtime || c.home) {
        SingleInstance second;
        auto role2 = SingleInstance::acquire([] {}, second);
        ASSERT_TRUE(role2) << role2.error().text();
        EXPECT_EQ(*role2, SingleInstance::Role::second);
        EXPECT_TRUE(testutil::eventually([&] { return notices == 1; }));
      }
      // Knocks from the other account, on every name and on the private socket.
      const std::string file = (c.runtime ? rt.path() + "/corvane" : home.path() + "/.cache/corvane-desktop") + "/desktop.sock";
      sockaddr_un f{};
      f.sun_family = AF_UNIX;
      std::memcpy(f.sun_path, file.c_str(), std::min(file.size(), sizeof f.sun_path - 1));
      pid_t knocker = fork();
      if (knocker == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // A refused connection is a pass too: it falls through to exit code 0. Code 4 means the
        // first copy answered a foreign knock, code 1 that the account could not be changed.
        if (connect(fd, reinterpret_cast<sockaddr*>(&f), sizeof f) == 0) {
          (void)!send(fd, "show\n", 5, MSG_NOSIGNAL);
          char buf[8];
          if (read(fd, buf, sizeof buf) > 0) _exit(4);  // the first copy answers it nothing
        }
        // _exit skips the destructors and exit handlers copied from the parent, which would
        // otherwise run a second time in the child.
        _exit(0);
      }
      int status = -1;
      ASSERT_EQ(waitpid(knocker, &status, 0), knocker);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // A notice that must not come cannot be waited for, so a wrongly heard knock gets 200 ms to
      // show up in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(notices, (c.runtime || c.home) ? 1 : 0);
    }
    // The squatter loops forever and ends only by this signal; waitpid then reaps it before the
    // next case starts its own.
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
  }
}

}  // namespace
}  // namespace corvane::desktop::shell
