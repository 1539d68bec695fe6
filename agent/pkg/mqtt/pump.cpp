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

void InFlight::ack(std::uint64_t seq) {
  Waker* w = nullptr;
  {
    std::lock_guard g(mu);
    if (waiting.erase(seq) == 0) return;
    acked.push_back(seq);
    w = nudge;
  }
  last_ack_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
  acked_cv.notify_all();
  if (w != nullptr) w->Wake();
}

DrainResult Pump::drainOnce(const Context& ctx) {
  if (!publisher->Connected()) return {0, Error("broker not connected")};
  InFlight& f = *flight;
  const std::size_t window = std::max<std::size_t>(Window, 1);
  // Refill once a quarter of the window is free, so that each look at the queue is worth it.
  const std::size_t refill = std::max<std::size_t>(window / 4, 1);
  DrainResult r;
  // Removes the entries acknowledged so far; false when the queue refused.
  auto settle = [&] {
    std::vector<std::uint64_t> acked;
    {
      std::lock_guard g(f.mu);
      acked.swap(f.acked);
    }
    if (acked.empty()) return true;
    if (auto a = queue->Ack(acked); !a) {
      // Delivered but still queued: removed at the next pass, not published again.
      std::lock_guard g(f.mu);
      f.acked.insert(f.acked.begin(), acked.begin(), acked.end());
      r.err = a.error();
      return false;
    }
    r.delivered += acked.size();
    return true;
  };
  auto failed = [&](Error e) {
    if (settle()) r.err = std::move(e);
    return r;
  };
  auto last_progress = Clock::now();
  bool queue_empty = false;
  for (;;) {
    std::size_t before = r.delivered;
    if (!settle()) return r;
    if (r.delivered > before) {
      last_progress = Clock::now();
      queue_empty = false;
      if (r.delivered >= kBatch) return r;
    }
    std::size_t in_flight = 0;
    std::uint64_t after = 0;
    {
      std::lock_guard g(f.mu);
      in_flight = f.waiting.size();
      // With nothing outstanding, every entry up to the last one sent is gone: look from the
      // start, which also meets (and sets aside) anything that doesn't belong there.
      after = in_flight == 0 && f.acked.empty() ? 0 : f.last_sent;
    }
    const std::size_t room = window - std::min(window, in_flight);
    if (!queue_empty && room >= (in_flight == 0 ? 1 : refill)) {
      auto batch = queue->PeekAfter(after, room);
      if (!batch) return failed(batch.error());
      queue_empty = batch->size() < room;
      for (const auto& m : *batch) {
        {
          std::lock_guard g(f.mu);
          f.waiting.emplace(m.Seq, m.Topic);  // before Send: the acknowledgement may come first
        }
        auto sent = publisher->Send(m.Topic, m.Payload, [fl = flight, seq = m.Seq] { fl->ack(seq); });
        if (!sent) {
          // Not handed over: the next pass sends it again.
          {
            std::lock_guard g(f.mu);
            f.waiting.erase(m.Seq);
          }
          return failed(sent.error());
        }
        std::lock_guard g(f.mu);
        f.last_sent = m.Seq;
      }
    }
    std::unique_lock lock(f.mu);
    if (f.waiting.empty() && f.acked.empty() && queue_empty) return r;
    // Wait for an acknowledgement. New entries wait for it too: the next one comes within a
    // round trip while the broker answers, and could not leave any sooner while it doesn't.
    if (ctx.wait_until(lock, f.acked_cv, last_progress + AckTimeout, [&] { return !f.acked.empty(); })) continue;
    if (ctx.done()) return r;
    if (!f.waiting.empty()) {
      Error late = errorf("mqtt: publish to {} timed out", f.waiting.begin()->second);
      lock.unlock();
      return failed(std::move(late));
    }
  }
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
  Waker* waker = Wake != nullptr ? Wake : &flight->own;
  // Waits `d`; false when the context ended.
  auto wait = [&](std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    for (;;) {
      auto until = std::min(end, nextBeat);
      bool woken = waker->Wait(ctx, until);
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
      // An acknowledgement of a message still in flight means the broker is back: retry then.
      {
        std::lock_guard g(flight->mu);
        flight->nudge = waker;
      }
      bool more = wait(delay);
      {
        std::lock_guard g(flight->mu);
        flight->nudge = nullptr;
      }
      if (!more) break;
      delay = std::min(delay * 2, RetryMax);
      continue;
    }
    delay = RetryMin;
    if (r.delivered > 0) continue;
    if (!wait(IdleWait)) break;
  }
}

}  // namespace corvane::mqtt
