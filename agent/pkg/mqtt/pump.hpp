#pragma once
// Moves queued messages to the broker, oldest first, and publishes the heartbeat.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  [[nodiscard]] virtual Result<void> Ack(std::span<const std::uint64_t> seqs) = 0;
  [[nodiscard]] virtual std::size_t Len() = 0;
  [[nodiscard]] virtual std::uint64_t Dropped() = 0;
};

// Anything with the queue's operations and entries carrying Seq, Topic and Payload (the spool
// is one); QueueOf makes it a Queue without the two units knowing each other.
template <class Q>
concept QueueLike = requires(Q& q, std::size_t n, std::span<const std::uint64_t> seqs) {
  { q.Peek(n) };
  { q.Ack(seqs) };
  { q.Len() } -> std::convertible_to<std::size_t>;
  { q.Dropped() } -> std::convertible_to<std::uint64_t>;
};

template <QueueLike Q>
class QueueOf final : public Queue {
 public:
  explicit QueueOf(Q& q) : q_(q) {}
  Result<std::vector<Message>> Peek(std::size_t n) override {
    auto got = q_.Peek(n);
    if (!got) return fail(got.error());
    std::vector<Message> out;
    out.reserve(got->size());
    for (auto& e : *got) out.push_back(Message{e.Seq, std::move(e.Topic), std::move(e.Payload)});
    return out;
  }
  Result<void> Ack(std::span<const std::uint64_t> seqs) override { return q_.Ack(seqs); }
  std::size_t Len() override { return q_.Len(); }
  std::uint64_t Dropped() override { return q_.Dropped(); }

 private:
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

struct Pump {
  Queue* queue = nullptr;
  Publisher* publisher = nullptr;
  std::string HeartbeatTopic;                      // empty: no heartbeats
  std::function<std::string()> HeartbeatPayload;   // absent: no heartbeats
  std::chrono::milliseconds HeartbeatInterval{0};  // 0 or less: 60 s
  Logger* Log = nullptr;
  Waker* Wake = nullptr;                           // absent: the pump only polls
  // The pump's pace; tests shorten them.
  std::chrono::milliseconds IdleWait{2000};
  std::chrono::milliseconds RetryMin{1000};
  std::chrono::milliseconds RetryMax{30000};

  static constexpr std::size_t kBatch = 32;

  // Delivers until `ctx` ends.
  void Run(const Context& ctx);
  // One batch: how many entries were delivered and, when it stopped early, why.
  DrainResult drainOnce(const Context& ctx);
  // Publishes one heartbeat when there is a topic, a payload function and a connection.
  void heartbeat(const Context& ctx);
};

}  // namespace corvane::mqtt
