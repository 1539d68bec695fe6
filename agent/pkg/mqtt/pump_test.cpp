/*
 * Checks the pump's single passes, its pacing, its retries and its heartbeats against an in-memory
 * queue and publisher, then whole deliveries from a spool to a real Mosquitto broker. The pump
 * reads entries from the queue and hands them to the publisher with a callback; the callback marks
 * an entry as acknowledged, and the pump's next look removes it from the queue. Except for the
 * direct calls of drainOnce, the pump runs on a thread of its own, so the fakes guard their
 * records with a mutex. Queue, publisher, waker and pump are declared ahead of the Running that
 * uses them: its destructor joins the thread while they still exist.
 */
#include "agent/pkg/mqtt/pump.hpp"

#include <atomic>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testutil::LogLines;

// A queue in memory that notes when it was looked at, so that tests can count the pump's looks and
// measure the gaps between them.
class FakeQueue : public Queue {
 public:
  explicit FakeQueue(std::size_t n = 0) {
    // Numbers start at 1 because PeekAfter(0) takes only numbers above 0; an entry numbered 0
    // would stay out of sight.
    for (std::uint64_t i = 1; i <= n; i++) add(i);
  }
  void add(std::uint64_t seq) {
    std::lock_guard g(mu_);
    // The payload is the entry's number as text, so the order of publishing can be compared with
    // the order in the queue.
    items_.push_back({seq, "cv/a.b/visit", std::to_string(seq)});
  }
  // Takes no lock here: PeekAfter locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  Result<std::vector<Message>> Peek(std::size_t n) override { return PeekAfter(0, n); }
  Result<std::vector<Message>> PeekAfter(std::uint64_t after, std::size_t n) override {
    std::lock_guard g(mu_);
    // Noted before the error check, so a failing look counts too. A pass that finds the publisher
    // disconnected leaves no note, as it ends before asking the queue.
    peeks_.push_back(Clock::now());
    if (peek_error_) return fail(*peek_error_);
    std::vector<Message> out;
    for (const auto& m : items_) {
      // Oldest first holds because add appends and the tests add rising numbers; nothing is sorted
      // here.
      if (m.Seq > after && out.size() < n) out.push_back(m);
    }
    batches_.push_back(out.size());
    return out;
  }
  std::vector<std::uint64_t> queued() {
    std::lock_guard g(mu_);
    std::vector<std::uint64_t> out;
    for (const auto& m : items_) out.push_back(m.Seq);
    return out;
  }
  Result<void> Ack(std::span<const std::uint64_t> seqs) override {
    std::lock_guard g(mu_);
    for (auto s : seqs) {
      // Stops midway with the earlier numbers already removed: for 1, 2, 3, 4 and an error on 2,
      // entry 1 is gone and 2 to 4 stay. The pump hands over the same numbers again later, and
      // removing the missing 1 then does nothing.
      if (ack_error_on_ == s) return failf("remove {}: disk on fire", s);
      std::erase_if(items_, [&](const Message& m) { return m.Seq == s; });
    }
    return {};
  }
  std::size_t Len() override {
    std::lock_guard g(mu_);
    return items_.size();
  }
  std::uint64_t Dropped() override { return 0; }

  std::vector<Clock::time_point> peeks() {
    std::lock_guard g(mu_);
    return peeks_;
  }
  std::vector<std::size_t> batches() {
    std::lock_guard g(mu_);
    return batches_;
  }
  std::mutex mu_;
  std::vector<Message> items_;
  std::vector<Clock::time_point> peeks_;
  std::vector<std::size_t> batches_;
  // This and ack_error_on_ are set without the lock, which works because the test that uses them
  // calls drainOnce on its own thread.
  std::optional<Error> peek_error_;
  // 0 means no error, since no entry has that number.
  std::uint64_t ack_error_on_ = 0;
};

// Acknowledges at once, or, with manual acks, when the test says so. Publish and Send count
// as one sequence of calls for `fail` and `hold`.
class FakePublisher : public Publisher {
 public:
  // Atomic because tests switch it while the pump's thread reads it.
  std::atomic<bool> connected = true;
  // Not atomic: set it before the pump's thread starts.
  bool manual_acks = false;
  bool Connected() override { return connected; }
  Result<void> Publish(const Context& ctx, std::string_view topic, std::string_view payload) override {
    return take(ctx, topic, payload, nullptr);
  }
  Result<void> Send(std::string_view topic, std::string_view payload, std::function<void()> acked) override {
    return take(Context::background(), topic, payload, std::move(acked));
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.second);
    return out;
  }
  // Acknowledges the unacknowledged message with this payload; false when there is none.
  bool ack(const std::string& payload) {
    std::function<void()> fn;
    {
      std::lock_guard g(mu_);
      auto it = std::find_if(unacked_.begin(), unacked_.end(), [&](const auto& u) { return u.first == payload; });
      if (it == unacked_.end()) return false;
      // The callback is moved out and its entry erased under the lock, so one message can't be
      // acknowledged twice.
      fn = std::move(it->second);
      unacked_.erase(it);
    }
    // Called without the lock, so the fake's mutex isn't held while the callback takes the pump's
    // own and wakes its thread.
    fn();
    return true;
  }
  std::size_t unacked() {
    std::lock_guard g(mu_);
    return unacked_.size();
  }
  // The highest number of messages that waited for an acknowledgement at once; it grows with
  // manual acks alone.
  std::size_t most_unacked() {
    std::lock_guard g(mu_);
    return most_unacked_;
  }
  // The function gets the call's number, counted from 0, and its topic; true refuses the call. A
  // null function lifts the refusals.
  void setFail(std::function<bool(int, std::string_view)> f) {
    std::lock_guard g(mu_);
    fail_ = std::move(f);
  }
  void hold() {
    std::lock_guard g(mu_);
    hold_ = true;
    // Cleared so that waitHeld waits for a call that arrives after this hold, not for one caught
    // by an earlier hold.
    held_ = false;
  }
  // Returns once a call is stopped inside the publisher. From then until release the pump is known
  // to be busy.
  void waitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  Result<void> take(const Context& ctx, std::string_view topic, std::string_view payload, std::function<void()> acked) {
    std::unique_lock lock(mu_);
    // Refused calls use up a number as well, so a rule such as n == 2 hits the third call and not
    // its retry.
    int n = calls_++;
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      // The wait gives up mu_ meanwhile, which lets the test call release.
      ctx.wait(lock, cv_, [&] { return !hold_; });
    }
    // A refused message is neither recorded as sent nor acknowledged.
    if (fail_ && fail_(n, topic)) return failf("publish refused");
    sent_.push_back({std::string(topic), std::string(payload)});
    cv_.notify_all();
    if (acked && manual_acks) {
      unacked_.emplace_back(std::string(payload), std::move(acked));
      most_unacked_ = std::max(most_unacked_, unacked_.size());
      return {};
    }
    // The immediate acknowledgement runs on the pump's thread before Send has returned. That is
    // the early case for which the pump enters a message in its waiting map before it calls Send.
    lock.unlock();
    if (acked) acked();
    return {};
  }

  std::mutex mu_;
  CondVar cv_;
  int calls_ = 0;
  bool hold_ = false, held_ = false;
  std::function<bool(int, std::string_view)> fail_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::pair<std::string, std::function<void()>>> unacked_;
  std::size_t most_unacked_ = 0;
};

// Runs a pump on its own thread for the test's scope.
struct Running {
  // The thread works on a copy of this context, and cancelling this one has to end that copy too,
  // or the join in the destructor would wait forever.
  Context ctx = Context::background().with_cancel();
  // Declared after ctx because members are initialised in this order and the thread's lambda
  // copies ctx.
  std::jthread thread;
  explicit Running(Pump& p) : thread([&p, c = ctx] { p.Run(c); }) {}
  ~Running() {
    // Must come before the join: Run returns when its context ends and knows nothing of the
    // jthread's own stop request.
    ctx.cancel();
    thread.join();
  }
};

TEST(Pump, DrainOnceRules) {
  {
    SCOPED_TRACE("disconnected: fails before looking at the queue");
    FakeQueue q;
    FakePublisher pub;
    pub.connected = false;
    Pump p{.queue = &q, .publisher = &pub};
    auto r = p.drainOnce(Context::background());
    EXPECT_EQ(r.delivered, 0u);
    EXPECT_EQ(r.err->text(), "broker not connected");
    EXPECT_TRUE(q.peeks().empty());
  }
  {
    SCOPED_TRACE("a publish error on the third entry: the first two are removed, the retry starts with the third");
    FakeQueue q(5);
    FakePublisher pub;
    pub.setFail([](int n, std::string_view) { return n == 2; });
    Pump p{.queue = &q, .publisher = &pub};
    auto r = p.drainOnce(Context::background());
    // Calls 0 and 1 are acknowledged at once and call 2 is refused. The pass removes what was
    // acknowledged before it reports the error, hence two deliveries and an error in one result.
    EXPECT_EQ(r.delivered, 2u);
    EXPECT_EQ(r.err->text(), "publish refused");
    EXPECT_EQ(q.queued(), (std::vector<std::uint64_t>{3, 4, 5}));
    pub.setFail(nullptr);
    // With nothing in flight the pass looks from the start of the queue, where 3 is now the oldest
    // entry.
    r = p.drainOnce(Context::background());
    EXPECT_EQ(r.delivered, 3u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(pub.payloads(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  }
  {
    SCOPED_TRACE("a removal error: the entry stays queued, and is removed later without being published again");
    FakeQueue q(4);
    q.ack_error_on_ = 2;
    FakePublisher pub;
    Pump p{.queue = &q, .publisher = &pub};
    auto r = p.drainOnce(Context::background());
    EXPECT_EQ(r.err->text(), "remove 2: disk on fire");
    EXPECT_EQ(q.queued(), (std::vector<std::uint64_t>{2, 3, 4}));
    q.ack_error_on_ = 0;
    // The numbers that could not be removed went back to the acknowledged list, and a pass clears
    // that list before it looks for entries to send.
    r = p.drainOnce(Context::background());
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(q.queued().empty());
    EXPECT_EQ(pub.payloads(), (std::vector<std::string>{"1", "2", "3", "4"}));
  }
  {
    SCOPED_TRACE("a queue error delivers nothing");
    FakeQueue q(4);
    q.peek_error_ = Error("spool: open /x: Permission denied");
    FakePublisher pub;
    Pump p{.queue = &q, .publisher = &pub};
    auto r = p.drainOnce(Context::background());
    EXPECT_EQ(r.delivered, 0u);
    EXPECT_EQ(r.err->text(), "spool: open /x: Permission denied");
    EXPECT_TRUE(pub.sent().empty());
  }
}

TEST(Pump, BacklogDrainsInOrderWithoutWaiting) {
  // 70 entries exceed twice the limit of 32 removals per pass, so a pass may stop with entries
  // still queued. Run goes straight into the next one after any delivery; a single idle wait of 10
  // s would overrun the 5 s allowed below.
  FakeQueue q(70);
  FakePublisher pub;
  Pump p{.queue = &q, .publisher = &pub, .IdleWait = 10s};
  Running run(p);
  ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 0; }, 5s));
  std::vector<std::string> want;
  for (int i = 1; i <= 70; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(pub.payloads(), want);
}

// Up to Window messages wait for their acknowledgements at once; each entry leaves the queue
// when its own acknowledgement comes, whatever the order; nothing is ever sent twice.
TEST(Pump, WindowOfMessagesInFlight) {
  FakeQueue q(10);
  FakePublisher pub;
  pub.manual_acks = true;
  // A window of 4 gives a refill mark of 4 / 4 = 1, so one freed place is enough for the pump to
  // fetch the next entry.
  Pump p{.queue = &q, .publisher = &pub, .Window = 4, .IdleWait = 30s};
  Running run(p);
  ASSERT_TRUE(testutil::eventually([&] { return pub.sent().size() == 4; }, 2s));
  // Leaves time for a fifth message to go out, which would break the window.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pub.payloads(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(q.Len(), 10u);

  // Out of order on purpose: 3 must leave the queue while the older 1 and 2 stay.
  ASSERT_TRUE(pub.ack("3"));
  ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 9; }, 2s));
  EXPECT_EQ(q.queued(), (std::vector<std::uint64_t>{1, 2, 4, 5, 6, 7, 8, 9, 10}));
  // The freed place goes to the next entry.
  ASSERT_TRUE(testutil::eventually([&] { return pub.sent().size() == 5; }, 2s));

  for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10}) {
    // ack returns false until the message has been sent, and the later ones go out as earlier
    // acknowledgements free their places, so each is retried for a while.
    ASSERT_TRUE(testutil::eventually([&] { return pub.ack(std::to_string(i)); }, 2s)) << i;
  }
  ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 0; }, 2s));
  std::vector<std::string> want;
  for (int i = 1; i <= 10; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(pub.payloads(), want);
  // Exactly 4: the window was filled and not exceeded.
  EXPECT_EQ(pub.most_unacked(), 4u);
}

// A broker that stops answering fails the pass after the time-out without publishing anything
// again; the first acknowledgement ends the wait before the retry, however long it is.
TEST(Pump, UnansweredMessagesTimeOutAndAreNotSentAgain) {
  FakeQueue q(3);
  FakePublisher pub;
  pub.manual_acks = true;
  LogLines logs;
  // The pass fails 100 ms after its last progress, and the 20 s retry delay is far longer than the
  // 5 s allowed for the rest, so only a wake-up can finish the test in time.
  Pump p{.queue = &q, .publisher = &pub, .Log = &logs.log, .AckTimeout = 100ms, .IdleWait = 30s, .RetryMin = 20s};
  Running run(p);
  ASSERT_TRUE(testutil::eventually([&] { return !logs.matching("publish failed").empty(); }, 5s));
  // The topic named is that of the lowest-numbered message still waiting.
  EXPECT_EQ(logs.matching("publish failed")[0], "publish failed, retrying in 20s: mqtt: publish to cv/a.b/visit timed out");
  auto start = Clock::now();
  // While the pump waits to retry, an acknowledgement wakes it through the nudge pointer. The next
  // pass looks only past the last number sent, 3, as long as something is outstanding, so nothing
  // goes out twice.
  for (const char* m : {"1", "2", "3"}) ASSERT_TRUE(pub.ack(m));
  ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 0; }, 5s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(pub.payloads(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Pump, IdleLooksAndWakeUps) {
  FakeQueue q;
  FakePublisher pub;
  Waker waker;
  Pump p{.queue = &q, .publisher = &pub, .Wake = &waker, .IdleWait = 150ms};
  {
    // The inner scope joins the first pump before its looks are read and before the second pump
    // takes over the same waker and publisher.
    Running run(p);
    std::this_thread::sleep_for(700ms);
  }
  auto peeks = q.peeks();
  // A pass at start, then one every idle wait: 700 ms / 150 ms.
  EXPECT_GE(peeks.size(), 4u);
  EXPECT_LE(peeks.size(), 6u);
  // 10 ms of slack below the idle wait of 150 ms.
  for (std::size_t i = 1; i < peeks.size(); i++) EXPECT_GE(peeks[i] - peeks[i - 1], 140ms);
  EXPECT_TRUE(pub.sent().empty());

  // With a long idle wait, a wake-up brings the next pass at once.
  FakeQueue q2;
  Pump p2{.queue = &q2, .publisher = &pub, .Wake = &waker, .IdleWait = 30s};
  Running run(p2);
  // The starting pass must be over its look, or it could find the new entry without any wake-up. A
  // wake-up that comes before the pump begins to wait isn't lost; it stays pending.
  ASSERT_TRUE(testutil::eventually([&] { return q2.peeks().size() == 1; }, 2s));
  q2.add(1);
  waker.Wake();
  ASSERT_TRUE(testutil::eventually([&] { return q2.Len() == 0; }, 2s));
}

TEST(Pump, WakeUpsWhileBusyCountAsOne) {
  // The passes of one delivery without wake-ups, then with ten while it is busy: exactly one more.
  std::vector<std::size_t> passes;
  for (int wakes : {0, 10}) {
    FakeQueue q(1);
    FakePublisher pub;
    Waker waker;
    // Stops the pump inside Send, so the wake-ups below arrive while it is busy.
    pub.hold();
    Pump p{.queue = &q, .publisher = &pub, .Wake = &waker, .IdleWait = 30s};
    Running run(p);
    pub.waitHeld();
    for (int i = 0; i < wakes; i++) waker.Wake();
    pub.release();
    ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 0; }, 2s));
    // Time for surplus passes to show, yet far below the idle wait of 30 s, which would add a look
    // by itself.
    std::this_thread::sleep_for(500ms);
    passes.push_back(q.peeks().size());
  }
  // Without wake-ups there are three looks: one finds the entry, one after its removal finds the
  // queue empty, and one belongs to the next pass, which delivers nothing. The ten wake-ups merge
  // into one pending, which ends the idle wait once and makes it four.
  EXPECT_EQ(passes[1], passes[0] + 1);
}

TEST(Pump, RetryDelaysDoubleToTheCapAndReset) {
  FakeQueue q(3);
  FakePublisher pub;
  pub.connected = false;
  LogLines logs;
  Pump p{.queue = &q, .publisher = &pub, .Log = &logs.log, .IdleWait = 50ms, .RetryMin = 10ms, .RetryMax = 300ms};
  {
    Running run(p);
    // The eighth line comes after seven waits: 10 + 20 + 40 + 80 + 160 + 300 + 300 = 910 ms.
    ASSERT_TRUE(testutil::eventually([&] { return logs.matching("publish failed").size() >= 8; }, 5s));
    pub.connected = true;
    ASSERT_TRUE(testutil::eventually([&] { return q.Len() == 0; }, 5s));
    pub.connected = false;
    // Two more lines than before, because a ninth with the capped delay may have slipped in just
    // before the publisher was connected.
    ASSERT_TRUE(testutil::eventually([&] { return logs.matching("publish failed").size() >= 10; }, 5s));
  }
  auto lines = logs.matching("publish failed");
  // Doubling 160 ms gives 320 ms, which the cap cuts to 300 ms.
  std::vector<std::string> want = {"10ms", "20ms", "40ms", "80ms", "160ms", "300ms", "300ms", "300ms"};
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(lines[i], "publish failed, retrying in " + want[i] + ": broker not connected");
  }
  // A successful batch in between starts the delays over.
  auto after = std::find_if(lines.begin() + static_cast<long>(want.size()), lines.end(),
                            [](const std::string& l) { return l.find("in 10ms") != std::string::npos; });
  EXPECT_NE(after, lines.end());
}

TEST(Pump, Heartbeats) {
  struct Case {
    const char* name;
    std::string topic;
    bool payload;
    std::chrono::milliseconds interval;
    bool connected;
    bool expect_beats;
  };
  std::vector<Case> cases = {
      {"sent on the interval", "cv/a.b/heartbeat", true, 100ms, true, true},
      {"no topic", "", true, 100ms, true, false},
      {"no payload function", "cv/a.b/heartbeat", false, 100ms, true, false},
      {"not connected", "cv/a.b/heartbeat", true, 100ms, false, false},
      {"zero interval is a minute", "cv/a.b/heartbeat", true, 0ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueue q;
    FakePublisher pub;
    pub.connected = c.connected;
    // Atomic because the payload function runs on the pump's thread.
    std::atomic<int> built = 0;
    // Waits of 30 s make sure that beats come from the interval: the pump has to interrupt an idle
    // wait to send them. In the disconnected case it sits in the retry wait instead.
    Pump p{.queue = &q, .publisher = &pub, .HeartbeatTopic = c.topic, .HeartbeatInterval = c.interval,
           .IdleWait = 30s, .RetryMin = 30s, .RetryMax = 30s};
    if (c.payload) {
      p.HeartbeatPayload = [&] {
        built++;
        return std::string("{\"beat\":true}");
      };
    }
    auto start = Clock::now();
    {
      Running run(p);
      // Room for five beats, at 100, 200, 300, 400 and 500 ms; the bounds of 4 and 6 allow for a
      // slow or uneven machine.
      std::this_thread::sleep_for(550ms);
    }
    if (c.expect_beats) {
      // None at start; about one per interval after that, even while the pump idles.
      EXPECT_GE(built.load(), 4);
      EXPECT_LE(built.load(), 6);
      auto sent = pub.sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0].first, "cv/a.b/heartbeat");
      EXPECT_EQ(sent[0].second, "{\"beat\":true}");
    } else {
      // The payload isn't even built, because the topic, the function and the connection are
      // checked first.
      EXPECT_EQ(built.load(), 0);
      EXPECT_TRUE(pub.sent().empty());
    }
    EXPECT_LT(Clock::now() - start, 5s);  // stopping does not wait out the idle or retry waits
  }
}

TEST(Pump, HeartbeatFailureIsLogged) {
  FakeQueue q;
  FakePublisher pub;
  // The queue is empty, so heartbeats are the only calls that reach the publisher.
  pub.setFail([](int, std::string_view topic) { return topic.ends_with("/heartbeat"); });
  LogLines logs;
  Pump p{.queue = &q, .publisher = &pub, .HeartbeatTopic = "cv/a.b/heartbeat",
         .HeartbeatPayload = [] { return std::string("{}"); }, .HeartbeatInterval = 50ms, .Log = &logs.log,
         .IdleWait = 30s};
  Running run(p);
  ASSERT_TRUE(testutil::eventually([&] { return !logs.matching("heartbeat failed").empty(); }, 2s));
  EXPECT_EQ(logs.matching("heartbeat failed")[0], "heartbeat failed: publish refused");
}

// The whole road against a real broker: the broker goes away in the middle of a backlog and
// comes back; delivery resumes by itself and every entry arrives, in queue order.
TEST(PumpBroker, DeliveryResumesAfterBrokerRestart) {
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  testutil::TempDir tmp;
  auto sp = spool::Spool::Open(tmp.file("spool"), 0);
  ASSERT_TRUE(sp);
  constexpr int kEntries = 400;
  for (int i = 1; i <= kEntries; i++) ASSERT_TRUE((*sp)->Append("cv/acme.shop1/visit", json::Json{{"n", i}}));
  // Keeps a reference to the spool, so the spool has to outlive it.
  QueueOf<spool::Spool> queue(**sp);

  LogLines logs;
  auto c = NewClient({.BrokerURL = broker.url(), .ClientID = "corvane-pump-e2e", .PublishTimeout = 1s, .Log = &logs.log},
                     Timings{.reconnectMin = 200ms, .reconnectMax = 1s});
  ASSERT_FALSE(c.err) << c.err->text();
  Waker waker;
  Pump p{.queue = &queue, .publisher = c.client.get(), .Log = &logs.log, .Wake = &waker, .IdleWait = 200ms,
         .RetryMin = 100ms, .RetryMax = 500ms};
  {
    Running run(p);
    // Stopping at 40 of 400 leaves most of the backlog still to be delivered after the restart.
    ASSERT_TRUE(testutil::eventually([&] { return sub.messages().size() >= 40; }, 20s));
    broker.stop();
    std::this_thread::sleep_for(1500ms);
    broker.start();
    // An empty spool means that the broker acknowledged every entry, not that the subscriber has
    // them, hence the second wait below.
    ASSERT_TRUE(testutil::eventually([&] { return (*sp)->Len() == 0; }, 60s))
        << (*sp)->Len() << " left\n" << broker.log();
    ASSERT_TRUE(testutil::eventually(
        [&] {
          // A set, because repeats must not count towards the 400.
          std::set<int> seen;
          for (auto& m : sub.messages()) seen.insert(json::Json::parse(m.payload)["n"].get<int>());
          return seen.size() == kEntries;
        },
        20s));
  }
  EXPECT_FALSE(logs.matching("broker connection lost").empty());
  // Once at the start and once after the restart.
  EXPECT_GE(logs.matching("broker connected").size(), 2u);
  // First arrivals follow queue order; repeats of an unacknowledged entry may follow later.
  std::set<int> seen;
  int last_new = 0;
  // At least kEntries long, as the wait above saw every number, so the unsigned subtraction below
  // can't wrap round.
  auto got = sub.messages();
  for (auto& m : got) {
    int n = json::Json::parse(m.payload)["n"].get<int>();
    if (seen.insert(n).second) {
      EXPECT_GT(n, last_new);
      last_new = n;
    }
  }
  // Only what was unacknowledged when the broker went can come twice: the pump's messages in
  // flight, and the broker's own in flight to the subscriber (Mosquitto keeps 20).
  EXPECT_LE(got.size() - kEntries, static_cast<std::size_t>(kInFlight) + 20) << got.size() - kEntries << " repeats";
}

// Retries while the broker is down hand the client nothing twice: once the broker is back,
// every entry arrives exactly once and the pump notices at once, not at its next retry.
TEST(PumpBroker, AnOutageBeforeTheDrainSendsNothingTwice) {
  testutil::MosquittoBroker broker;
  testutil::Subscriber sub(broker, "cv/#");
  LogLines logs;
  auto c = NewClient({.BrokerURL = broker.url(), .ClientID = "corvane-pump-outage", .Log = &logs.log},
                     Timings{.reconnectMin = 100ms, .reconnectMax = 200ms});
  ASSERT_FALSE(c.err) << c.err->text();
  broker.stop();
  testutil::TempDir tmp;
  auto sp = spool::Spool::Open(tmp.file("spool"), 0);
  ASSERT_TRUE(sp);
  constexpr int kEntries = 5;
  for (int i = 1; i <= kEntries; i++) ASSERT_TRUE((*sp)->Append("cv/acme.shop1/visit", json::Json{{"n", i}}));
  QueueOf<spool::Spool> queue(**sp);
  // The short time-out fails a pass soon even if messages were handed over before the client
  // noticed the outage, and the high cap lets the retry delays grow.
  Pump p{.queue = &queue, .publisher = c.client.get(), .Log = &logs.log, .AckTimeout = 200ms, .IdleWait = 200ms,
         .RetryMin = 50ms, .RetryMax = 20s};
  Running run(p);
  ASSERT_TRUE(testutil::eventually([&] { return logs.matching("publish failed").size() >= 4; }, 20s));
  broker.start();
  ASSERT_TRUE(testutil::eventually([&] { return (*sp)->Len() == 0; }, 20s)) << broker.log();
  ASSERT_TRUE(sub.wait_for(kEntries));
  // Gives repeats time to arrive before the count.
  std::this_thread::sleep_for(500ms);
  std::map<int, int> seen;
  for (auto& m : sub.messages()) seen[json::Json::parse(m.payload)["n"].get<int>()]++;
  std::map<int, int> want;
  for (int i = 1; i <= kEntries; i++) want[i] = 1;
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace corvane::mqtt
