/*
 * Tests the core helpers: error identity, contexts, the logger, quoting and base64, JSON limits
 * and escapes, and time texts. Most tests run a table of inputs against exact expected texts. The
 * context tests use real threads and short sleeps, and rely on a context keeping the first reason
 * it ended for and passing it down to its children. The one test that changes the process
 * environment clears its variable again before it ends.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#endif

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/core/time.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Errors match by identity, so wrapping and checking have to share this one object; a second Error
// with the same words would not match it.
const Error ErrSample = Error::sentinel("sample failure");

TEST(Error, IdentitySurvivesWrappingThroughSeveralLayers) {
  Error inner = wrap(ErrSample, "spool");
  // inner is passed twice: first as the cause that is() can reach, then as a format argument,
  // since the text comes from the format alone.
  Error middle = wrapf(inner, "config {}: {}", "/x/agent.json", inner);
  Error outer = wrap(middle, "corvane-agent");
  EXPECT_EQ(outer.text(), "corvane-agent: config /x/agent.json: spool: sample failure");
  EXPECT_TRUE(is(outer, ErrSample));
  EXPECT_TRUE(is(outer, middle));
  // The search goes from an error inwards to its causes, so the order of the arguments matters:
  // outer contains middle, but middle knows nothing of outer.
  EXPECT_FALSE(is(middle, outer));

  // Same text is not the same error.
  EXPECT_FALSE(is(Error("sample failure"), ErrSample));
  // A plain error is only itself.
  Error plain("x");
  // A copy keeps the identity of its source, whereas the separately built Error("x") below has one
  // of its own.
  Error copy = plain;
  EXPECT_TRUE(is(copy, plain));
  EXPECT_FALSE(is(Error("x"), plain));
  EXPECT_EQ(fmt::format("[{}]", outer), "[" + outer.text() + "]");
}

TEST(Context, CancelEndsChildrenButNotParent) {
  Context parent = Context::background().with_cancel();
  Context child = parent.with_cancel();
  // An hour is far beyond the test's run, so the grandchild can only end through the cancel of its
  // parent.
  Context grandchild = child.with_timeout(1h);
  EXPECT_FALSE(grandchild.err());
  // Stopping child runs the hook that grandchild linked to it, which stops grandchild with the
  // same reason. Links lead from parent to child only, so parent keeps running.
  child.cancel();
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(is(*child.err(), ErrCanceled));
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(Context::background().err());
  // The background state is one static object behind every context tree, so cancel must skip it;
  // ending it would end any context made later.
  Context::background().cancel();  // no effect
  EXPECT_FALSE(Context::background().err());
}

TEST(Context, DeadlineVersusCancel) {
  // Deadline passes first: the reason stays "deadline exceeded" even after a later cancel.
  Context a = Context::background().with_timeout(20ms);
  // The wait is limited to the earlier of the two times, so this returns after about 20 ms, not 10
  // s. On the way out err() notes the deadline and stores reason 2.
  auto slept = a.sleep(10s);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().text(), "context deadline exceeded");
  // stop() swaps the reason only if it is still 0, so this late cancel finds 2 and changes
  // nothing.
  a.cancel();
  EXPECT_EQ(a.err()->text(), "context deadline exceeded");

  // Cancel first: "context canceled", even once the deadline has passed too.
  Context b = Context::background().with_timeout(30ms);
  b.cancel();
  // Sleeps past the 30 ms deadline on purpose: err() looks at the clock only while the reason is
  // 0, so the earlier cancel still stands.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(b.err()->text(), "context canceled");

  // A child never outlives its parent's deadline.
  Context parent = Context::background().with_timeout(20ms);
  // A child starts with its parent's deadline and with_deadline replaces it only by an earlier
  // one, so the hour is dropped and both hold the same time point.
  Context child = parent.with_timeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep(5s));
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");

  // A parent's deadline, once noticed, reaches a child as well.
  Context p2 = Context::background().with_timeout(10ms);
  Context c2 = p2.with_cancel();
  std::this_thread::sleep_for(15ms);
  // No timer watches deadlines; this call is what notices that p2's has passed. It stops p2 with
  // reason 2, and the link hook hands that 2 on to c2 instead of a plain cancel.
  EXPECT_TRUE(p2.err());
  EXPECT_EQ(c2.err()->text(), "context deadline exceeded");
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  Context ctx = Context::background().with_cancel();
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    auto r = ctx.sleep(1h);
    woke = !r.has_value();
  });
  // Gives the thread time to be asleep when the cancel comes. Should it be slower, sleep() checks
  // err() first and returns the same error.
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  // Joined here and not left to the destructor, because woke is final only once the thread has
  // returned.
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, WaitSeesPredicateAndCancel) {
  Context ctx = Context::background().with_cancel();
  std::mutex mu;
  CondVar cv;
  bool ready = false;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    {
      // ready is changed under the mutex that the waiter holds while it tests the predicate, so
      // the change cannot slip in between the test and the wait.
      std::lock_guard g(mu);
      ready = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.wait(lock, cv, [&] { return ready; }));
  ready = false;
  ctx.cancel();
  // The predicate is tried before the stop flag, and the ended context then makes the wait return
  // at once with the predicate's last value, false.
  EXPECT_FALSE(ctx.wait(lock, cv, [&] { return ready; }));
}

TEST(Context, OnDoneRunsOnceAndNeverAfterItsHookIsGone) {
  struct Case {
    const char* name;
    bool end_before;    // the context has ended when the function is registered
    bool drop_hook;     // the hook is dropped before the context ends
    bool via_parent;    // the parent is cancelled, not the context itself
    bool via_deadline;  // the end is a passed deadline, noticed by err()
    int want_runs;
  };
  const Case cases[] = {
      {"cancelled later", false, false, false, false, 1},
      {"already cancelled: runs at once", true, false, false, false, 1},
      {"hook dropped first", false, true, false, false, 0},
      {"parent cancelled", false, false, true, false, 1},
      {"deadline noticed", false, false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent = Context::background().with_cancel();
    Context ctx = c.via_deadline ? parent.with_timeout(5ms) : parent.with_cancel();
    // Ends the context in the way the case asks for. The deadline case sleeps 10 ms to outlast its
    // 5 ms and then calls err(), without which the hook would not run.
    auto end = [&] {
      if (c.via_deadline) {
        std::this_thread::sleep_for(10ms);
        (void)ctx.err();
      } else {
        (c.via_parent ? parent : ctx).cancel();
      }
    };
    int runs = 0;
    if (c.end_before) end();
    // The hook has to be kept in a variable: a discarded one would unregister the function at
    // once. On an ended context the function runs inside this call and the hook comes back empty.
    Context::Hook hook = ctx.on_done([&] { runs++; });
    if (c.drop_hook) hook.reset();
    if (!c.end_before) end();
    ctx.cancel();  // a second end runs nothing again
    EXPECT_EQ(runs, c.want_runs);
  }
  int runs = 0;
  // Nothing is registered on the background context, and as it has not ended the function is not
  // run at once either.
  auto never = Context::background().on_done([&] { runs++; });
  Context::background().cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Context, DroppingAHookWaitsForItsRunOnAnotherThread) {
  Context ctx = Context::background().with_cancel();
  std::atomic<bool> entered{false}, finished{false};
  // The 100 ms pause keeps the function running long enough for reset() below to meet it halfway.
  Context::Hook hook = ctx.on_done([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  // By now stop() has taken the function out of the map, so there is nothing left to erase;
  // remove() sees it running on another thread and waits until it returns.
  hook.reset();
  EXPECT_TRUE(finished) << "the hook was dropped while its function still ran";

  // A hook dropped from inside its own function returns at once.
  Context other = Context::background().with_cancel();
  // Held in an optional so that the function can destroy its own hook. remove() finds that the
  // runner is this very thread and skips the wait, which could never end.
  std::optional<Context::Hook> self;
  self.emplace(other.on_done([&] { self.reset(); }));
  other.cancel();
  EXPECT_FALSE(self.has_value());
}

// Waits and hooks torn down while another thread ends their context, many times over:
// the race in which a stop callback's teardown could wait forever.
TEST(Context, ManyWaitsEndedWhileTheyAreTornDown) {
  // Shared by all rounds: each round's context links a hook to it and takes it off when the
  // context goes, so that path is exercised 500 times too.
  Context root = Context::background().with_cancel();
  // Few enough rounds for Wine, where starting a thread is slow.
  for (int i = 0; i < 500; i++) {
    Context ctx = root.with_cancel();
    std::mutex mu;
    CondVar cv;
    std::jthread waiter([&] {
      std::unique_lock lock(mu);
      // The 10 s limit means that a missed wake-up shows as a slow round and not as a test that
      // hangs for good.
      ctx.wait_until(lock, cv, Context::Clock::now() + 10s, [] { return false; });
    });
    std::jthread hooks([&] {
      // Each hook is dropped as soon as it is made, so registering and removing race with the
      // cancel on the main thread.
      for (int k = 0; k < 3; k++) auto h = ctx.on_done([] {});
    });
    // Yielding in every other round varies the timing, so the cancel may come before or after the
    // threads have got going.
    if (i % 2 == 0) std::this_thread::yield();
    ctx.cancel();
    waiter.join();
    ASSERT_TRUE(ctx.err()) << "round " << i;
  }
  EXPECT_FALSE(root.err());
}

TEST(Logger, PrefixesAndOneLinePerCallFromManyThreads) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink appends to a plain vector without locking, so the result is right only if the logger
  // calls it from one thread at a time.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Logger::Zone::utc);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; k++) log.printf("worker {} line {}", i, k);
    });
  }
  // Destroying the jthreads joins them, so lines is no longer being written when it is read below.
  threads.clear();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    // The stamp "2025/12/15 11:27:49 " has 20 characters: index 4 is the first slash and index 19
    // the closing space, where " worker " has to start.
    ASSERT_EQ(l.substr(4, 1), "/");
    ASSERT_EQ(l.substr(19, 8), " worker ");
  }
  logf(nullptr, "nothing {}", 1);  // a missing logger writes nothing and does not crash

  auto t = SysTime(std::chrono::seconds(1765798069));  // 2025-12-15T11:27:49Z
  EXPECT_EQ(log_prefix(t, Logger::Zone::utc), "2025/12/15 11:27:49 ");
}

#ifndef _WIN32
TEST(Logger, NoStampsOnTheJournalsOwnStream) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  // systemd describes the journal's stream in JOURNAL_STREAM as device:inode, so the temporary
  // file's own numbers make it pass for the journal. One inode further on is a different file, and
  // the stamp returns.
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> journal;
    bool stamped;
  } cases[] = {
      {"not a service", std::nullopt, true},
      {"the journal's stream", self, false},
      {"redirected away from the journal", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), true},
      {"garbage", std::string("x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.journal) {
      setenv("JOURNAL_STREAM", c.journal->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // One file serves all cases, so it is emptied and rewound first; otherwise a shorter line
    // would leave the end of a longer one behind it.
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    std::rewind(f);
    Logger(f, Logger::Zone::utc).line("hello");
    std::rewind(f);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    const std::string got = buf;
    EXPECT_EQ(got == "hello\n", !c.stamped) << got;
    // "hello" and its newline make 6 characters, and the 20 of the stamp bring that to 26.
    EXPECT_EQ(got.size(), c.stamped ? 26u : 6u) << got;
  }
  unsetenv("JOURNAL_STREAM");
  std::fclose(f);
}
#endif

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"tcp://broker.example:1883", R"("tcp://broker.example:1883")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, Base64RoundTripAndRejects) {
  // Lengths 0 to 6 cover each padding, two signs, one or none. The last text holds a NUL, so its
  // length is given explicitly.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(base64_decode(base64_encode(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  std::string out;
  // In turn: missing padding, a foreign character, too much padding, data after padding, and the
  // URL-safe alphabet. Line breaks, tried below, are skipped.
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zm9v-_8="}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
  EXPECT_TRUE(base64_decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(out, "foobar");
}

TEST(Json, EscapesHtmlCharactersAndSortsMaps) {
  json::Json m = {{"zeta", "<a&b>"}, {"alpha", 1}, {"mid", nullptr}};
  EXPECT_EQ(json::dump(m), R"({"alpha":1,"mid":null,"zeta":"\u003ca\u0026b\u003e"})");
  // Unlike Json, which sorts its keys, Ordered keeps them as inserted, so z stays ahead of a.
  json::Ordered rec;
  rec["z"] = "first";
  rec["a"] = json::Ordered::array();
  rec["line"] = "\xe2\x80\xa8";
  EXPECT_EQ(json::dump(rec, 2), "{\n  \"z\": \"first\",\n  \"a\": [],\n  \"line\": \"\\u2028\"\n}");
  // Invalid UTF-8 does not throw.
  EXPECT_EQ(json::dump(json::Json("a\xff")), "\"a\xef\xbf\xbd\"");
  struct Case {
    // The euro sign starts with the same byte, e2, as U+2028 and U+2029, so the first byte alone
    // must not trigger an escape. A sequence cut short becomes a single U+FFFD.
    std::string in, want;
  } cases[] = {
      {"nothing to escape", R"("nothing to escape")"},
      {"<", R"("\u003c")"},
      {"tail >", R"("tail \u003e")"},
      {"\xe2\x82\xac & \xe2\x80\xa9", "\"\xe2\x82\xac \\u0026 \\u2029\""},  // a euro sign stays as it is
      {"\xe2\x80", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(json::Json(c.in)), c.want) << c.in;
}

TEST(Json, NestingDepthIsLimitedBeforeParsing) {
  // Alternates arrays and objects and closes them in reverse, so both kinds count as levels:
  // nest(3) gives [{"k":[1]}].
  auto nest = [](int n, std::string_view inner = "") {
    std::string out;
    for (int i = 0; i < n; i++) out += i % 2 ? "{\"k\":" : "[";
    out += inner.empty() ? "1" : inner;
    for (int i = n - 1; i >= 0; i--) out += i % 2 ? "}" : "]";
    return out;
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nest(json::kMaxDepth), true},
      {nest(json::kMaxDepth + 1), false},
      {nest(200000), false},
      // Brackets inside strings don't count, escaped quotes included.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      // An unclosed deep prefix is refused as deep, not read as far as it goes.
      {std::string(100, '['), false},
      // Broken documents are the parser's to refuse.
      {"]]]" + std::string(100, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json::check_depth(c.text).has_value(), c.ok);
    // Only refused texts go on to the parsers. A text that passes may still be broken JSON, like
    // the one starting with ]]], since the depth check does not judge syntax.
    if (!c.ok) {
      EXPECT_EQ(json::check_depth(c.text).error().text(), "json: nested deeper than 64 levels");
      EXPECT_FALSE(json::parse(c.text));
      EXPECT_FALSE(json::parse_prefix(c.text));
      EXPECT_THROW((void)json::parse_or_throw(c.text), std::exception);
      EXPECT_FALSE(json::decode<json::Json>(c.text));
    }
  }
  auto ok = json::parse(nest(json::kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  // The prefix reader stops after the first value; the whole reader wants nothing after it.
  EXPECT_TRUE(json::parse_prefix("{\"a\":1} trailing"));
  EXPECT_FALSE(json::parse("{\"a\":1} trailing"));
}

TEST(Text, ConstantTimeEqualAndRedactedURLs) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // The address is cut at the first '?' or '#', so a signed URL keeps its path but not its
  // signature; one with neither comes back unchanged.
  EXPECT_EQ(redact_url("https://s3.example/b/k.jpg?X-Amz-Signature=abc&x=1"), "https://s3.example/b/k.jpg");
  EXPECT_EQ(redact_url("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(redact_url("http://127.0.0.1:8010/api/health"), "http://127.0.0.1:8010/api/health");
}

TEST(Time, Rfc3339Forms) {
  using std::chrono::nanoseconds;
  auto base = SysTime(std::chrono::seconds(1765798069));
  struct Case {
    nanoseconds extra;
    std::string secs, nano;
  } cases[] = {
      {nanoseconds(0), "2025-12-15T11:27:49Z", "2025-12-15T11:27:49Z"},
      {nanoseconds(500'000'000), "2025-12-15T11:27:49Z", "2025-12-15T11:27:49.5Z"},
      {nanoseconds(123'456'789), "2025-12-15T11:27:49Z", "2025-12-15T11:27:49.123456789Z"},
      {nanoseconds(1'000), "2025-12-15T11:27:49Z", "2025-12-15T11:27:49.000001Z"},
  };
  for (const auto& c : cases) {
    // The nine-digit row survives this cast only if SysTime counts in nanoseconds or finer; a
    // coarser clock would cut digits off.
    auto t = base + std::chrono::duration_cast<SysTime::duration>(c.extra);
    EXPECT_EQ(format_rfc3339(t), c.secs);
    EXPECT_EQ(format_rfc3339_nano(t), c.nano);
    auto back = parse_rfc3339(c.nano);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
  }
  // 12:27:49 at one hour ahead of UTC is 11:27:49Z, the same instant as base.
  auto off = parse_rfc3339("2025-12-15T12:27:49+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, base);
  // Before 1970, and a day past the end of its month (counted on into the next).
  auto early = SysTime(std::chrono::milliseconds(-1500));
  // Minus 1.5 s has to round down to second -2 plus a fraction of .5, giving 58.5; rounding
  // towards zero would give the wrong second.
  EXPECT_EQ(format_rfc3339_nano(early), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:58.5Z").value(), early);
  EXPECT_EQ(format_rfc3339(parse_rfc3339("1900-03-01T00:00:00Z").value()), "1900-03-01T00:00:00Z");
  // February 2026 has 28 days, so the 30th lies two days past its end and becomes 2 March.
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2026-02-30T06:00:00Z").value()), "2026-03-02T06:00:00Z");
  // Besides the empty text these are a date alone, a missing zone, month 13, a point without
  // digits and trailing text.
  for (const char* bad : {"", "2025-12-15", "2025-12-15T11:27:49", "2025-13-15T11:27:49Z", "2025-12-15T11:27:49.Z",
                          "2025-12-15T11:27:49Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Time, DurationTexts) {
  using namespace std::chrono;
  // From a minute up the smaller units are written even when zero, as in 1h0m0s; below a second
  // one smaller unit is used, with a fraction if needed, as in 1.5µs.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},           {1s, "1s"},         {30s, "30s"},           {90s, "1m30s"},
      {3600s, "1h0m0s"},    {1500ms, "1.5s"},   {250ms, "250ms"},       {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"}, {-2s, "-2s"},    {milliseconds(2001), "2.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

}  // namespace
}  // namespace corvane
