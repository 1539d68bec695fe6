#include "agent/pkg/mqtt/pump.hpp"

#include <algorithm>
#include <array>

#include "agent/pkg/core/time.hpp"

namespace corvane::mqtt {

using Clock = std::chrono::steady_clock;

void Waker::Wake() {
  std::lock_guard g(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Waker::Wait(const Context& ctx, Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!ctx.wait_until(lock, cv_, until, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

DrainResult Pump::drainOnce(const Context& ctx) {
  if (!publisher->Connected()) return {0, Error("broker not connected")};
  auto batch = queue->Peek(kBatch);
  if (!batch) return {0, batch.error()};
  DrainResult r;
  for (const auto& m : *batch) {
    if (auto p = publisher->Publish(ctx, m.Topic, m.Payload); !p) {
      r.err = p.error();
      return r;
    }
    std::array<std::uint64_t, 1> seq{m.Seq};
    if (auto a = queue->Ack(seq); !a) {
      // Delivered but still queued: it goes out again later.
      r.err = a.error();
      return r;
    }
    r.delivered++;
  }
  return r;
}

void Pump::heartbeat(const Context& ctx) {
  if (HeartbeatTopic.empty() || !HeartbeatPayload || !publisher->Connected()) return;
  if (auto r = publisher->Publish(ctx, HeartbeatTopic, HeartbeatPayload()); !r) {
    logf(Log, "heartbeat failed: {}", r.error());
  }
}

void Pump::Run(const Context& ctx) {
  const auto interval = HeartbeatInterval > std::chrono::milliseconds::zero() ? HeartbeatInterval
                                                                               : std::chrono::milliseconds(60000);
  auto nextBeat = Clock::now() + interval;
  // Like a ticker: a beat missed while busy is sent once, later ones are skipped.
  auto beatDue = [&] {
    auto now = Clock::now();
    if (now < nextBeat) return false;
    while (nextBeat <= now) nextBeat += interval;
    return true;
  };
  // Waits `d`; false when the context ended.
  auto wait = [&](std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    for (;;) {
      auto until = std::min(end, nextBeat);
      bool woken = false;
      if (Wake != nullptr) {
        woken = Wake->Wait(ctx, until);
      } else {
        (void)ctx.sleep(until - Clock::now());
      }
      if (ctx.done()) return false;
      if (woken) return true;
      if (beatDue()) {
        heartbeat(ctx);
        return !ctx.done();
      }
      if (Clock::now() >= end) return true;
    }
  };

  auto delay = RetryMin;
  while (!ctx.done()) {
    if (beatDue()) heartbeat(ctx);
    auto r = drainOnce(ctx);
    if (ctx.done()) break;
    if (r.err) {
      logf(Log, "publish failed, retrying in {}: {}", format_duration(delay), *r.err);
      if (!wait(delay)) break;
      delay = std::min(delay * 2, RetryMax);
      continue;
    }
    delay = RetryMin;
    if (r.delivered > 0) continue;
    if (!wait(IdleWait)) break;
  }
}

}  // namespace corvane::mqtt
