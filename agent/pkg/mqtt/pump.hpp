#pragma once
// Moves queued messages to the broker, oldest first, and publishes the heartbeat.

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/mqtt/client.hpp"

namespace corvane::mqtt {

// One queued message as the pump needs it.
struct Message {
  std::uint64_t Seq = 0;
  std::string Topic;
  std::string Payload;
};

// Where messages wait.
class Queue {
 public:
  virtual ~Queue() = default;
  [[nodiscard]] virtual Result<std::vector<Message>> Peek(std::size_t n) = 0;
  // Up to `n` messages numbered above `after`, oldest first.
  [[nodiscard]] virtual Result<std::vector<Message>> PeekAfter(std::uint64_t after, std::size_t n) = 0;
  [[nodiscard]] virtual Result<void> Ack(std::span<const std::uint64_t> seqs) = 0;
  [[nodiscard]] virtual std::size_t Len() = 0;
  [[nodiscard]] virtual std::uint64_t Dropped() = 0;
};

// Anything with the queue's operations and entries carrying Seq, Topic and Payload (the spool
// is one); QueueOf makes it a Queue without the two units knowing each other.
template <class Q>
concept QueueLike = requires(Q& q, std::size_t n, std::uint64_t after, std::span<const std::uint64_t> seqs) {
  { q.Peek(n) };
  { q.PeekAfter(after, n) };
  { q.Ack(seqs) };
  { q.Len() } -> std::convertible_to<std::size_t>;
  { q.Dropped() } -> std::convertible_to<std::uint64_t>;
};

template <QueueLike Q>
class QueueOf final : public Queue {
 public:
  explicit QueueOf(Q& q) : q_(q) {}
  Result<std::vector<Message>> Peek(std::size_t n) override { return convert(q_.Peek(n)); }
  Result<std::vector<Message>> PeekAfter(std::uint64_t after, std::size_t n) override {
    return convert(q_.PeekAfter(after, n));
  }
  Result<void> Ack(std::span<const std::uint64_t> seqs) override { return q_.Ack(seqs); }
  std::size_t Len() override { return q_.Len(); }
  std::uint64_t Dropped() override { return q_.Dropped(); }

 private:
  template <class R>
  static Result<std::vector<Message>> convert(R got) {
    if (!got) return fail(got.error());
    std::vector<Message> out;
    out.reserve(got->size());
    for (auto& e : *got) out.push_back(Message{e.Seq, std::move(e.Topic), std::move(e.Payload)});
    return out;
  }
  Q& q_;
};

// One wake-up signal with room for exactly one pending wake-up.
class Waker {
 public:
  // Records a wake-up unless one is pending; never waits.
  void Wake();
  // Takes the pending wake-up, waiting for one until `until` or the end of `ctx`.
  // True when a wake-up was taken.
  bool Wait(const Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  CondVar cv_;
  bool pending_ = false;
};

struct DrainResult {
  std::size_t delivered = 0;
  std::optional<Error> err;
};

// Messages handed to the publisher and not yet removed from the queue. Shared with the
// acknowledgement callbacks, which may outlive a pass.
struct InFlight {
  std::mutex mu;
  CondVar acked_cv;
  std::map<std::uint64_t, std::string> waiting;  // number -> topic, handed over, unacknowledged
  std::vector<std::uint64_t> acked;              // acknowledged, still to be removed from the queue
  std::uint64_t last_sent = 0;                   // highest number handed over
  Waker* nudge = nullptr;                        // woken by an acknowledgement while the pump waits to retry
  Waker own;                                     // the pump's wake-up when it has no shared one
  std::atomic<std::int64_t> last_ack_ms{0};      // when the broker last acknowledged, Unix ms; 0: never

  void ack(std::uint64_t seq);
};

struct Pump {
  Queue* queue = nullptr;
  Publisher* publisher = nullptr;
  std::string HeartbeatTopic;                      // empty: no heartbeats
  std::function<std::string()> HeartbeatPayload;   // absent: no heartbeats
  std::chrono::milliseconds HeartbeatInterval{0};  // 0 or less: 60 s
  Logger* Log = nullptr;
  Waker* Wake = nullptr;                           // absent: the pump only polls
  // Messages unacknowledged at once: the client keeps the same number in flight.
  std::size_t Window = kInFlight;
  // A pass fails when messages are in flight and none has been acknowledged for this long.
  std::chrono::milliseconds AckTimeout{10000};
  // The pump's pace; tests shorten them.
  std::chrono::milliseconds IdleWait{2000};
  std::chrono::milliseconds RetryMin{1000};
  std::chrono::milliseconds RetryMax{30000};
  std::shared_ptr<InFlight> flight = std::make_shared<InFlight>();

  // Entries acknowledged per pass, so that heartbeats get their turn during a long drain.
  static constexpr std::size_t kBatch = 32;

  // Delivers until `ctx` ends.
  void Run(const Context& ctx);
  // One pass: keeps up to Window messages in flight, oldest first, and removes each entry once
  // its own acknowledgement came. Returns after kBatch removals, once nothing is queued or in
  // flight, or on the first failure; messages in flight stay in flight for the next pass
  // (the client sends them again after a reconnect), so a failed pass publishes nothing twice.
  DrainResult drainOnce(const Context& ctx);
  // Publishes one heartbeat when there is a topic, a payload function and a connection.
  void heartbeat(const Context& ctx);
};

}  // namespace corvane::mqtt
