#include "agent/pkg/spool/spool.hpp"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::spool {
namespace {

using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<Spool> open(const std::string& dir, int limit = 0, Logger* log = nullptr) {
  auto s = Spool::Open(dir, limit, log);
  EXPECT_TRUE(s.has_value()) << error_text(s);
  return s ? std::move(*s) : nullptr;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : testutil::list_dir(dir)) {
    if (n.ends_with(".evt")) out.push_back(n);
  }
  return out;
}

std::vector<std::uint64_t> seqs(const std::vector<Entry>& es) {
  std::vector<std::uint64_t> out;
  for (auto& e : es) out.push_back(e.Seq);
  return out;
}

std::string entryText(std::uint64_t seq, std::string_view payload = R"({"n":1})") {
  return fmt::format(R"({{"seq":{},"topic":"t/visit","created":"2026-01-02T03:04:05Z","payload":{}}})", seq, payload);
}

// Collects log lines for assertions.
using testutil::LogLines;

TEST(Spool, NumberingContinuesAfterHighestOwnEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string next;
  };
  std::vector<Case> cases = {
      {"empty folder", {}, "00000000000000000001.evt"},
      {"after 7", {"00000000000000000007.evt"}, "00000000000000000008.evt"},
      {"foreign name sorting last", {"00000000000000000007.evt", "zzz.evt"}, "00000000000000000008.evt"},
      {"out-of-range digits", {"00000000000000000003.evt", "99999999999999999999.evt"}, "00000000000000000004.evt"},
      {"short digits", {"00000000000000000003.evt", "9.evt"}, "00000000000000000004.evt"},
      {"temporary and directory ignored",
       {"00000000000000000002.evt", ".00000000000000000009.tmp", "dir:00000000000000000050.evt"},
       "00000000000000000003.evt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.existing) {
      if (f.starts_with("dir:")) {
        std::filesystem::create_directory(tmp.file(f.substr(4)));
      } else {
        testutil::write_text(tmp.file(f), entryText(seqOf(f).value_or(0)));
      }
    }
    auto s = open(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Append("t", json::Json{{"a", 1}}));
    EXPECT_TRUE(testutil::exists(tmp.file(c.next))) << testing::PrintToString(testutil::list_dir(tmp.path()));
  }
}

TEST(Spool, EmptyFolderAppendsOneAndTwo) {
  TempDir tmp;
  std::string dir = tmp.file("a/b/spool");
  auto s = open(dir);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append("t", json::Json{{"a", 1}}));
  ASSERT_TRUE(s->Append("t", json::Json{{"a", 2}}));
  EXPECT_THAT(testutil::list_dir(dir), ElementsAre("00000000000000000001.evt", "00000000000000000002.evt"));
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/00000000000000000001.evt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Spool, EntryFileFormatAndPayloadBytes) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  json::Ordered p;
  p["z"] = "a<b>&c";
  p["a"] = 1.5;
  ASSERT_TRUE(s->Append("cv/acme.shop1/visit", p));
  std::string raw = "{ \"keep\" : [1, 2.50, \"\\u00e9\"] }";
  ASSERT_TRUE(s->AppendRaw("cv/acme.shop1/visit", raw));

  std::string text = testutil::read_text(tmp.file("00000000000000000001.evt"));
  std::regex form(
      R"re(\{"seq":1,"topic":"cv/acme\.shop1/visit","created":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z","payload":\{"z":"a\\u003cb\\u003e\\u0026c","a":1\.5\}\})re");
  EXPECT_TRUE(std::regex_match(text, form)) << text;

  auto got = s->Peek(32);
  ASSERT_TRUE(got) << error_text(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Payload, R"({"z":"a\u003cb\u003e\u0026c","a":1.5})");
  EXPECT_EQ((*got)[1].Payload, raw);
  EXPECT_EQ((*got)[1].Topic, "cv/acme.shop1/visit");
  auto age = std::chrono::system_clock::now() - (*got)[1].Created;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  auto bad = s->AppendRaw("t", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("spool: marshal payload: "));
  EXPECT_EQ(entries(tmp.path()).size(), 2u);
}

// Reading an entry back checks its JSON without a full parse; the check must say what a full
// parser says, on edge cases and on thousands of damaged variants of real entries.
TEST(Spool, JsonCheckAgreesWithAFullParser) {
  std::vector<std::string> cases = {
      "", " ", "{}", "[]", " [ ] ", "[1,]", "[,1]", R"({"a":1,})", R"({"a":1 "b":2})", R"({"a" 1})", "{1:2}",
      R"({"a":})", "[1]x", "[1] ", "01", "-0", "-", "-01", "1.", ".5", "1.5", "1e", "1e+", "1E5", "1e-5", "+1",
      "1e400", "-1e400", "1e-400", "12e-400", "0.0001e310", "0.0001e303", "123e306", "123e305", "1e308", "2e308",
      "true", "tru", "nul", "null ", " false", "falsey", "[true false]", "[[[[]]]]", "[[[[]]]", "{\"a\":[{}]}",
      R"("\u00e9")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")",
      R"("\x")", R"("\/\b\f\n\r\t\"\\")", "\"a\nb\"", "\"a\x01\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe0\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"",
      std::string("\"a\0b\"", 5), std::string(100000, '[') + std::string(100000, ']'), std::string(300, '9'),
      std::string(400, '9'), "1" + std::string(320, '0') + "e-30", "\"unterminated",
  };
  for (const auto& c : cases) EXPECT_EQ(validJson(c), json::Json::accept(c)) << quote(c.substr(0, 80));

  // Damaged copies of a stored entry: a byte changed, dropped or added somewhere.
  std::string entry = entryText(7, R"({"type":"person.seen","camera":"door","similarity":0.91,"label":"Caf\u00e9 ☕","embedding":[-0.05,0.0001,1e-07,3.5E+2],"ok":true,"gone":null})");
  ASSERT_TRUE(validJson(entry));
  const std::string alphabet = "{}[]\",:.-+eE0123456789 \\unltrfa\x01\x7f\xc3\xa9\xed\xf4";
  std::mt19937 rng(7);
  int disagreements = 0;
  for (int k = 0; k < 20000; k++) {
    std::string t = entry;
    for (int edits = 1 + k % 3; edits > 0; edits--) {
      std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng);
      char b = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      switch (k % 3) {
        case 0: t[at] = b; break;
        case 1: t.erase(at, 1); break;
        default: t.insert(t.begin() + static_cast<long>(at), b); break;
      }
    }
    if (validJson(t) != json::Json::accept(t) && disagreements++ < 5) ADD_FAILURE() << quote(t);
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(Spool, LimitDropsOldest) {
  TempDir tmp;
  auto s = open(tmp.path(), 3);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(s->Append("t", json::Json(i)));
  EXPECT_THAT(entries(tmp.path()),
              ElementsAre("00000000000000000003.evt", "00000000000000000004.evt", "00000000000000000005.evt"));
  EXPECT_EQ(s->Dropped(), 2u);
  EXPECT_EQ(s->Len(), 3u);
}

TEST(Spool, LimitZeroMeansTenThousand) {
  TempDir tmp;
  for (std::uint64_t i = 1; i <= 10000; i++) testutil::write_text(tmp.file(entryName(i)), entryText(i));
  auto s = open(tmp.path(), 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 10000u);
  ASSERT_TRUE(s->Append("t", json::Json(1)));
  EXPECT_EQ(s->Len(), 10000u);
  EXPECT_EQ(s->Dropped(), 1u);
  EXPECT_FALSE(testutil::exists(tmp.file(entryName(1))));
  EXPECT_TRUE(testutil::exists(tmp.file(entryName(10001))));
}

TEST(Spool, PeekAckAndLen) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(s->Append("t", json::Json(i)));
  testutil::write_text(tmp.file(".00000000000000000099.tmp"), "{");
  EXPECT_EQ(s->Len(), 40u);

  auto first = s->Peek(32);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 32u);
  for (std::size_t i = 0; i < 32; i++) {
    EXPECT_EQ((*first)[i].Seq, i + 1);
    EXPECT_EQ((*first)[i].Payload, std::to_string(i));
  }
  // Peeking removes nothing.
  EXPECT_EQ(seqs(*s->Peek(2)), (std::vector<std::uint64_t>{1, 2}));

  ASSERT_TRUE(s->Ack({1, 2, 3}));
  ASSERT_TRUE(s->Ack({3, 1000}));  // already gone, never existed
  EXPECT_EQ(s->Len(), 37u);
  EXPECT_EQ(seqs(*s->Peek(1)), (std::vector<std::uint64_t>{4}));

  // Reopening an emptied folder numbers from 1 again.
  std::vector<std::uint64_t> rest;
  for (std::uint64_t i = 4; i <= 40; i++) rest.push_back(i);
  ASSERT_TRUE(s->Ack(rest));
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_TRUE(s->Peek(32)->empty());
  s.reset();
  s = open(tmp.path());
  ASSERT_TRUE(s->Append("t", json::Json(1)));
  EXPECT_THAT(entries(tmp.path()), ElementsAre("00000000000000000001.evt"));
}

// Acknowledged and trimmed entries leave the queue at once; their files are deleted in the
// background, and only files the spool wrote are ever deleted from the sent folder.
TEST(Spool, LeavingEntriesAreDeletedInTheBackground) {
  namespace fs = std::filesystem;
  enum class Sent { folder, leftovers, file, link };
  struct Case {
    const char* name;
    Sent sent;
    int limit;
  };
  const Case cases[] = {
      {"acknowledged", Sent::folder, 0},
      {"left by an earlier run", Sent::leftovers, 0},
      {"trimmed to the limit", Sent::folder, 12},
      {"sent is a file", Sent::file, 0},
#ifndef _WIN32
      {"sent is a link to another folder", Sent::link, 0},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, elsewhere;
    const std::string sent = tmp.file(std::string(kSentDir));
    switch (c.sent) {
      case Sent::folder:
        break;
      case Sent::leftovers:
        fs::create_directory(sent);
        for (int i = 1; i <= 30; i++) testutil::write_text(sent + "/" + entryName(i), entryText(i));
        testutil::write_text(sent + "/notes.txt", "not ours");
        break;
      case Sent::file:
        testutil::write_text(sent, "a file in the way");
        break;
      case Sent::link:
        testutil::write_text(elsewhere.file(entryName(3)), "someone else's");
        fs::create_directory_symlink(elsewhere.path(), sent);
        break;
    }
    auto s = open(tmp.path(), c.limit);
    ASSERT_TRUE(s);
    for (int i = 1; i <= 20; i++) ASSERT_TRUE(s->Append("t", json::Json(i)));
    if (c.limit == 0) {
      ASSERT_TRUE(s->Ack({1, 2, 3, 4, 5, 6, 7, 8}));
    } else {
      EXPECT_EQ(s->Dropped(), 8u);
    }
    std::vector<std::uint64_t> left;
    for (std::uint64_t i = 9; i <= 20; i++) left.push_back(i);
    EXPECT_EQ(s->Len(), 12u);
    EXPECT_EQ(seqs(*s->Peek(100)), left);
    EXPECT_EQ(entries(tmp.path()).size(), 12u);
    if (c.sent == Sent::folder || c.sent == Sent::leftovers) {
      EXPECT_TRUE(testutil::eventually([&] { return entries(sent).empty(); }));
    }
    if (c.sent == Sent::leftovers) {
      EXPECT_TRUE(testutil::exists(sent + "/notes.txt"));
    }
    if (c.sent == Sent::file) {
      EXPECT_EQ(testutil::read_text(sent), "a file in the way");
    }
    if (c.sent == Sent::link) {
      EXPECT_THAT(testutil::list_dir(elsewhere.path()), ElementsAre(entryName(3)));
    }
    // A new spool over the same folder sees the same queue.
    s.reset();
    s = open(tmp.path(), c.limit);
    EXPECT_EQ(seqs(*s->Peek(100)), left);
  }
}

#ifndef _WIN32
// Sets or clears a folder's append-only flag: files may come in but not leave, whoever asks.
bool setAppendOnly(const std::string& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(Spool, AFileThatResistsDeletionIsTriedAgainWithTheNextAcknowledgement) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->Append("t", json::Json(i)));
  const std::string sent = tmp.file(std::string(kSentDir));
  ASSERT_TRUE(s->Ack({1}));
  ASSERT_TRUE(testutil::eventually([&] { return entries(sent).empty(); }));
  if (!setAppendOnly(sent, true)) GTEST_SKIP() << "this file system or account can't make a folder append-only";
  ASSERT_TRUE(s->Ack({2}));
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_FALSE(testutil::eventually([&] { return entries(sent).empty(); }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(setAppendOnly(sent, false));
  ASSERT_TRUE(s->Ack({3}));
  EXPECT_TRUE(testutil::eventually([&] { return entries(sent).empty(); }));
  EXPECT_EQ(seqs(*s->Peek(10)), std::vector<std::uint64_t>{4});
}
#endif

TEST(Spool, BadFilesAreSetAsideOnceAndNeverBlock) {
  TempDir tmp;
  LogLines logs;
  std::string dir = tmp.path();
  auto s = open(dir, 0, &logs.log);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append("t", json::Json(1)));  // 1

  struct Bad {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  std::vector<Bad> bads = {
      {entryName(2), [](auto& p) { testutil::write_text(p, "{\"seq\":2,\"topic\":"); }},
      {entryName(3), [](auto& p) { testutil::write_text(p, ""); }},
      {entryName(4), [](auto& p) { testutil::write_text(p, entryText(4)); std::filesystem::resize_file(p, kMaxEntryBytes + 1); }},
      {entryName(5), [](auto& p) { testutil::write_text(p, entryText(77)); }},  // content of another entry
      {entryName(6), [](auto& p) { testutil::write_text(p, R"({"seq":6,"topic":"t","created":"2026-01-02T03:04:05Z"})"); }},
      {entryName(7), [](auto& p) { testutil::write_text(p, R"({"seq":7,"topic":"","created":"2026-01-02T03:04:05Z","payload":1})"); }},
      {entryName(8), [](auto& p) { testutil::write_text(p, R"({"seq":8,"topic":"t","created":"yesterday","payload":1})"); }},
      {entryName(9), [](auto& p) { testutil::write_text(p, "null"); }},
#ifndef _WIN32  // no FIFOs there, and links need rights a test does not have
      {entryName(10), [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {entryName(11), [&](auto& p) { std::filesystem::create_symlink(dir + "/" + entryName(1), p); }},
#endif
      {"00000000000000000012.evt.evt", [](auto& p) { testutil::write_text(p, entryText(12)); }},
      {"abc.evt", [](auto& p) { testutil::write_text(p, entryText(1)); }},
  };
  for (auto& b : bads) b.make(tmp.file(b.name));
  testutil::write_text(tmp.file(entryName(13)), entryText(13, R"("good")"));
  std::filesystem::create_directory(tmp.file("00000000000000000014.evt"));  // a folder is no entry

  EXPECT_EQ(s->Len(), 1u + bads.size() + 1u);
  // Bad files never count toward the batch: the two good ones come first.
  auto got = s->Peek(2);
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_EQ(seqs(*got), (std::vector<std::uint64_t>{1, 13}));
  ASSERT_TRUE(s->Ack({1}));
  for (int pass = 0; pass < 2; pass++) {
    got = s->Peek(32);
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(seqs(*got), (std::vector<std::uint64_t>{13}));
  }
  namespace fs = std::filesystem;
  for (auto& b : bads) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(fs::symlink_status(tmp.file(b.name)).type(), fs::file_type::not_found);
    EXPECT_NE(fs::symlink_status(tmp.file("corrupt/" + b.name)).type(), fs::file_type::not_found);
    EXPECT_EQ(logs.count(b.name + " to corrupt"), 1);
  }
  EXPECT_EQ(logs.count("corrupt"), static_cast<int>(bads.size()));
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("00000000000000000014.evt")));
}

// Stamps the folder the way a file system with a 10 ms clock would after a change made now:
// a change in the same tick as the folder's previous time leaves that time as it was.
void coarseStamp(const std::string& dir, std::filesystem::file_time_type before) {
  using namespace std::chrono;
  auto tick = [](std::filesystem::file_time_type t) {
    auto d = t.time_since_epoch();
    return d - d % duration_cast<decltype(d)>(milliseconds(10));
  };
  auto now = std::filesystem::file_time_type::clock::now();
  auto stamp = tick(now) == tick(before) ? before : std::filesystem::file_time_type(tick(now));
  std::filesystem::last_write_time(dir, stamp);
}

// The spool keeps its own list of entries; changes made behind its back, even within the
// clock tick of its own last change, must still be seen by the very next operation.
TEST(Spool, SeesFolderChangesRightAfterItsOwnOperations) {
#ifdef _WIN32
  GTEST_SKIP() << "sets a folder's modification time, which this C++ library cannot do on Windows";
#endif

  enum class Op { append, ack, peek, len };
  enum class Change { add, remove };
  for (Op op : {Op::append, Op::ack, Op::peek, Op::len}) {
    for (Change change : {Change::add, Change::remove}) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " change " << static_cast<int>(change));
      TempDir tmp;
      auto s = open(tmp.path());
      ASSERT_TRUE(s);
      std::vector<std::uint64_t> want;
      for (std::uint64_t i = 1; i <= 25; i++) {
        ASSERT_TRUE(s->Append("t", json::Json(i)));
        want.push_back(i);
      }
      // Several rounds, so that some land in the same tick as the spool's own change.
      std::uint64_t next_foreign = 100;
      for (int round = 0; round < 20; round++) {
        switch (op) {
          case Op::append: {
            ASSERT_TRUE(s->Append("t", json::Json(round)));
            auto all = s->Peek(1000);
            want = seqs(*all);
            break;
          }
          case Op::ack:
            ASSERT_TRUE(s->Ack({999}));
            break;
          case Op::peek:
            ASSERT_TRUE(s->Peek(1));
            break;
          case Op::len:
            (void)s->Len();
            break;
        }
        auto before = std::filesystem::last_write_time(tmp.path());
        if (change == Change::add) {
          testutil::write_text(tmp.file(entryName(next_foreign)), entryText(next_foreign));
          want.push_back(next_foreign++);
        } else {
          std::filesystem::remove(tmp.file(entryName(want.front())));
          want.erase(want.begin());
        }
        coarseStamp(tmp.path(), before);
        ASSERT_EQ(s->Len(), want.size()) << "round " << round;
        ASSERT_EQ(seqs(*s->Peek(1000)), want) << "round " << round;
      }
    }
  }
}

// A quiet agent looks at its queue every few seconds; those looks must not write to the disk.
TEST(Spool, AnIdleQueueLeavesItsFolderAlone) {
  for (std::size_t entries : {0, 3}) {
    SCOPED_TRACE(entries);
    TempDir tmp;
    auto s = open(tmp.path());
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < entries; i++) ASSERT_TRUE(s->Append("t", json::Json(i)));
    ASSERT_TRUE(s->Peek(10));
    auto idle = std::filesystem::last_write_time(tmp.path());
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(s->Peek(10));
      (void)s->Len();
    }
    EXPECT_EQ(std::filesystem::last_write_time(tmp.path()), idle);
    // Still watching: a file dropped in now is seen.
    testutil::write_text(tmp.file(entryName(100)), entryText(100));
    EXPECT_EQ(s->Len(), entries + 1);
  }
}

TEST(Spool, ConcurrentAppendersGetDistinctNumbers) {
  TempDir tmp;
  auto s = open(tmp.path());
  ASSERT_TRUE(s);
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 25; i++) {
          if (!s->Append("t", json::Json{{"t", t}, {"i", i}})) failures++;
        }
      });
    }
    ts.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto got = s->Peek(5);
        if (!got) failures++;
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  auto all = s->Peek(1000);
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 1; i <= 100; i++) want.push_back(i);
  EXPECT_EQ(seqs(*all), want);
}

// Appends from several threads share folder syncs, yet each returns only once its entry is
// stored, readers see entries in sequence order (never a later one before an earlier one), and
// an append that fails holds up none of the others.
TEST(Spool, GroupCommit) {
  struct Case {
    const char* name;
    int threads, per_thread;
    std::uint64_t poisoned;  // 0: none
  };
  std::vector<Case> cases = {
      {"one appender", 1, 12, 0},
      {"eight appenders", 8, 10, 0},
      {"eight appenders, one entry's name is taken", 8, 10, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = open(tmp.path(), 100000);
    ASSERT_TRUE(s);
    // A folder under an entry's name: that entry's rename fails, in the middle of a group.
    if (c.poisoned != 0) std::filesystem::create_directories(tmp.file(entryName(c.poisoned)) + "/x");
    const int total = c.threads * c.per_thread;
    std::atomic<int> returned = 0, failed = 0, too_few = 0, out_of_order = 0;
    std::atomic<bool> done = false;
    std::mutex err_mu;
    std::string err_text;
    {
      std::jthread reader([&] {
        while (!done) {
          int before = returned;
          auto got = s->Peek(1000000);
          if (!got) continue;
          // Looking without a pause would hold the spool's lock most of the time.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          // Every append that returned before this look is in it.
          if (static_cast<int>(got->size()) < before) too_few++;
          // What is visible is always 1, 2, ... with only the failed number missing.
          std::uint64_t want = 1;
          for (const auto& e : *got) {
            if (want == c.poisoned) want++;
            if (e.Seq != want++) out_of_order++;
          }
        }
      });
      std::vector<std::jthread> writers;
      for (int t = 0; t < c.threads; t++) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < c.per_thread; i++) {
            auto r = s->Append("t", json::Json{{"t", t}, {"i", i}});
            if (r) {
              returned++;
            } else {
              failed++;
              std::lock_guard g(err_mu);
              err_text = r.error().text();
            }
          }
        });
      }
      writers.clear();
      done = true;
    }
    EXPECT_EQ(too_few.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(failed.load(), c.poisoned != 0 ? 1 : 0);
    if (c.poisoned != 0) {
      EXPECT_THAT(err_text, HasSubstr("spool: "));
    }
    auto all = s->Peek(1000000);
    ASSERT_TRUE(all);
    ASSERT_EQ(static_cast<int>(all->size()), returned.load());
    std::set<std::pair<int, int>> payloads;
    std::uint64_t want = 1;
    for (const auto& e : *all) {
      if (want == c.poisoned) want++;
      EXPECT_EQ(e.Seq, want++);
      auto p = json::Json::parse(e.Payload);
      EXPECT_TRUE(payloads.emplace(p["t"].get<int>(), p["i"].get<int>()).second) << e.Payload;
    }
    EXPECT_EQ(static_cast<int>(payloads.size()) + failed.load(), total);
    // One sync per group: never more than one per append; a lone appender is never kept
    // waiting for company, so each of its appends syncs by itself.
    if (c.threads == 1) {
      EXPECT_EQ(s->FolderSyncs(), static_cast<std::uint64_t>(returned.load()));
    } else {
      EXPECT_LE(s->FolderSyncs(), static_cast<std::uint64_t>(returned.load()));
    }
    // Nothing but entries is left behind, not even the failed one's file.
    for (const auto& name : testutil::list_dir(tmp.path())) EXPECT_TRUE(seqOf(name) && name == entryName(*seqOf(name))) << name;
  }
}

TEST(Spool, OpenFailsWhenFolderCannotBeMade) {
  TempDir tmp;
  testutil::write_text(tmp.file("file"), "x");
  auto s = Spool::Open(tmp.file("file/spool"), 0);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("spool: "));
}

#ifndef _WIN32
// A child appends as fast as it can, from one thread or from eight, and reports each entry
// whose Append returned; it is killed at a random moment. Every reported entry must be there,
// whole, and no entry file broken.
TEST(Spool, KilledWriterLosesNothingThatWasAcknowledged) {
  std::mt19937 rng(std::random_device{}());
  for (int threads : {1, 1, 8, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " appending threads");
    TempDir tmp;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto s = Spool::Open(tmp.path(), 100000);
      if (!s) _exit(2);
      std::atomic<std::uint64_t> next = 1;
      auto work = [&] {
        for (;;) {
          std::uint64_t i = next++;
          if (!(*s)->Append("t", json::Json{{"i", i}, {"pad", std::string(200, 'x')}})) _exit(3);
          // Writes of this size to a pipe are never interleaved.
          if (write(fds[1], &i, sizeof i) != sizeof i) _exit(4);
        }
      };
      std::vector<std::thread> ts;
      for (int t = 1; t < threads; t++) ts.emplace_back(work);
      work();
    }
    close(fds[1]);
    // The first acknowledged entry, however slow a busy machine makes it; then a random moment.
    std::set<std::uint64_t> reported;
    std::uint64_t v = 0;
    if (read(fds[0], &v, sizeof v) == sizeof v) reported.insert(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child ended on its own with " << WEXITSTATUS(st);
    while (read(fds[0], &v, sizeof v) == sizeof v) reported.insert(v);
    close(fds[0]);
    ASSERT_FALSE(reported.empty());

    LogLines logs;
    auto s = open(tmp.path(), 100000, &logs.log);
    ASSERT_TRUE(s);
    auto all = s->Peek(1000000);
    ASSERT_TRUE(all);
    EXPECT_EQ(logs.count("corrupt"), 0);
    EXPECT_FALSE(testutil::exists(tmp.file("corrupt")));
    std::set<std::uint64_t> stored;
    for (std::size_t k = 0; k < all->size(); k++) {
      EXPECT_EQ((*all)[k].Seq, k + 1);  // no gaps: nothing later is kept without what came before
      stored.insert(json::Json::parse((*all)[k].Payload)["i"].get<std::uint64_t>());
    }
    for (std::uint64_t i : reported) EXPECT_TRUE(stored.contains(i)) << "entry " << i << " was acknowledged and is gone";
    // At most the entries in flight when the child died are beyond what it reported.
    EXPECT_LE(all->size(), reported.size() + static_cast<std::size_t>(threads));
  }
}
#endif

}  // namespace
}  // namespace corvane::spool
