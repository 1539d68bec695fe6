/*
 * Streams camera pictures to head office while they are wanted. Run asks for the wanted cameras
 * and hands them one by one to serve, which fetches frames from the engine while a second thread
 * runs PushLive. Pipe joins the two: serve writes a picture with its length in front, the upload
 * reads it through source(), and each side can tell the other that it has ended. The upload's
 * result sits in a slot under serve's own mutex.
 */
#include "agent/pkg/cameras/live.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/sha.h>

namespace corvane::cameras {
namespace {

using Clock = Context::Clock;

// An unbuffered pipe between the frame loop and the upload: a write returns once the upload
// has taken all of it, so ticks that fall due meanwhile are simply dropped.
class Pipe {
 public:
  // False when the reading side has ended.
  bool write(std::string_view bytes) {
    std::unique_lock lock(mu_);
    if (reader_done_) return false;
    // Only a view is kept, so the caller's bytes must stay alive and unchanged until write
    // returns.
    pending_ = bytes;
    cv_.notify_all();
    // reader_finished must also wake this wait, or an upload that ends in the middle of a picture
    // would leave the frame loop blocked here.
    cv_.wait(lock, [&] { return pending_.empty() || reader_done_; });
    bool taken = pending_.empty();
    pending_ = {};
    return taken;
  }
  // Ends the stream: cleanly, or with `err` so the upload fails instead of ending.
  void close(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    writer_done_ = true;
    writer_err_ = std::move(err);
    cv_.notify_all();
  }
  void reader_finished() {
    std::lock_guard lock(mu_);
    reader_done_ = true;
    cv_.notify_all();
  }
  net::BodySource source() {
    return [this](std::span<char> buf, const Context& ctx) -> Result<size_t> {
      std::unique_lock lock(mu_);
      ctx.wait(lock, cv_, [&] { return !pending_.empty() || writer_done_; });
      // Pending bytes go out before an error or the end is reported, so a close can't cut off a
      // picture already handed over.
      if (!pending_.empty()) {
        size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.remove_prefix(n);
        // The writer is woken only by the last piece: 50004 bytes read through a 16384-byte buffer
        // take three full reads and one of 852, and only that fourth one notifies.
        if (pending_.empty()) cv_.notify_all();
        return n;
      }
      if (writer_err_) return fail(*writer_err_);
      if (writer_done_) return size_t{0};
      return fail(ctx.err().value_or(ErrCanceled));
    };
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  std::string_view pending_;
  bool writer_done_ = false;
  bool reader_done_ = false;
  std::optional<Error> writer_err_;
};

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

}  // namespace

// An FPS above the range isn't clamped to 25: 30 gives 15. The result is never zero, so serve can
// divide by it.
double Live::fps() const { return FPS > 0 && FPS <= 25 ? FPS : 15; }

void Live::Run(const Context& ctx) {
  if (!Engine || !Cloud) return;
  while (!ctx.done()) {
    auto wanted = Cloud->LiveWanted(ctx);
    if (!wanted) {
      if (ctx.done()) return;
      (void)ctx.sleep(RetryWait);
      continue;
    }
    if (wanted->empty()) {
      (void)ctx.sleep(IdleWait);
      continue;
    }
    for (const auto& id : *wanted) {
      if (ctx.done()) return;
      auto started = Clock::now();
      bool pushed_ok = serve(ctx, id);
      // Elapsed time tells a push that really ran from one that ended at once. With the default
      // pauses an unknown camera has already waited 2 s in serve, more than IdleWait, and isn't
      // delayed twice.
      if (!pushed_ok || Clock::now() - started < IdleWait) (void)ctx.sleep(IdleWait);
    }
  }
}

bool Live::serve(const Context& ctx, const std::string& id) {
  auto engine_id = Cloud->LiveEngineID(ctx, id);
  if (!engine_id) {
    if (ctx.done()) return true;
    logf(Log, "live {}: {}", id, engine_id.error());
    (void)ctx.sleep(UnknownWait);
    return true;
  }

  Pipe pipe;
  std::mutex mu;
  CondVar cv;
  std::optional<Result<void>> pushed;  // the one-slot result of the upload
  // Declared after everything its lambda refers to, so it is destroyed, and thereby joined, before
  // the pipe, the mutex and the result slot go.
  std::jthread push([&] {
    auto r = Cloud->PushLive(ctx, id, pipe.source());
    pipe.reader_finished();
    std::lock_guard lock(mu);
    pushed = std::move(r);
    cv.notify_all();
  });
  auto wait_push = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pushed.has_value(); });
  };

  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps()));
  auto next = Clock::now() + period;
  // Kept per push, so a new push sends its first picture even when the scene hasn't changed since
  // the previous one.
  std::optional<std::array<unsigned char, SHA256_DIGEST_LENGTH>> last;
  for (;;) {
    {
      std::unique_lock lock(mu);
      ctx.wait_until(lock, cv, next, [&] { return pushed.has_value(); });
    }
    // A stop ends the push too; that is no failure worth a line.
    if (ctx.done()) {
      pipe.close(ErrCanceled);
      wait_push();
      return true;
    }
    {
      std::unique_lock lock(mu);
      if (pushed) {
        lock.unlock();
        pipe.close();
        if (!*pushed) logf(Log, "live {} ended: {}", id, pushed->error());
        return pushed->has_value();
      }
    }
    next += period;
    // At 25 frames a second the period is 40 ms: if the tick due at 40 is handled at 130, next
    // becomes 80, which is past, and is moved to 170.
    if (auto now = Clock::now(); next <= now) next = now + period;  // ticks missed while busy are dropped

    auto frame = Engine->Frame(ctx, *engine_id, Width, Quality);
    if (!frame || frame->empty()) continue;
    // Taken before the length header is inserted, so it covers the picture bytes alone.
    auto d = digest(*frame);
    if (last && *last == d) continue;
    last = d;
    const auto n = static_cast<uint32_t>(frame->size());
    // The length goes first, highest byte first: 1000 bytes give 00 00 03 E8.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    // One hand-over per picture: each costs the two threads a wake-up.
    frame->insert(0, header, sizeof header);
    if (!pipe.write(*frame)) {
      // write can fail as soon as reader_finished runs, a moment before the result is stored, so
      // the slot is read only after this wait.
      wait_push();
      std::lock_guard lock(mu);
      if (!ctx.done() && !*pushed) logf(Log, "live {} ended: {}", id, pushed->error());
      return pushed->has_value();
    }
  }
}

std::unique_ptr<Live> NewLive(std::shared_ptr<EngineClient> engine, std::shared_ptr<CloudClient> cloud, Logger* log) {
  auto l = std::make_unique<Live>();
  l->Engine = std::move(engine);
  l->Cloud = std::move(cloud);
  l->Log = log;
  return l;
}

}  // namespace corvane::cameras
