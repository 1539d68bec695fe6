// The stream proxy against fetching from the engine directly, side by side in one run: four
// viewers through the proxy and four straight from the source at the same time.
//   1. the engine simulator's MJPEG stream: frames per second through the proxy against direct;
//   2. an in-process MJPEG source that numbers each frame and sends it to every viewer at the
//      same tick: the time the proxy adds to a frame, as the gap between a frame's arrival at a
//      proxied viewer and at its direct twin.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/internal/proxy/proxy.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kViewers = 4;

const net::HttpClient http(net::ClientOptions{.timeout = 120s});

// Splits a multipart stream into its pictures as the bytes come.
class PartReader {
 public:
  explicit PartReader(std::function<void(std::string_view)> on_part) : on_part_(std::move(on_part)) {}
  void feed(std::string_view chunk) {
    buf_.append(chunk);
    for (;;) {
      if (want_ == 0) {
        auto head_end = buf_.find("\r\n\r\n");
        if (head_end == std::string::npos) return;
        auto at = buf_.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) {
          buf_.erase(0, head_end + 4);
          continue;
        }
        want_ = std::stoul(buf_.substr(at + 16, head_end - at - 16)) + 2;  // the picture and its CR LF
        buf_.erase(0, head_end + 4);
      }
      if (buf_.size() < want_) return;
      on_part_(std::string_view(buf_).substr(0, want_ - 2));
      buf_.erase(0, want_);
      want_ = 0;
    }
  }

 private:
  std::function<void(std::string_view)> on_part_;
  std::string buf_;
  size_t want_ = 0;
};

// Reads `url` until `ctx` ends, calling `on_part` with each picture and its arrival time.
void view(const Context& ctx, const std::string& url, const std::function<void(std::string_view, Clock::time_point)>& on_part) {
  PartReader reader([&](std::string_view part) { on_part(part, Clock::now()); });
  (void)http.stream(ctx, {.url = url}, [&](const net::Response&, std::string_view chunk) {
    reader.feed(chunk);
    return !ctx.done();
  });
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}
double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Four viewers direct and four through the proxy, for `seconds`; frames per second of each.
struct Rates {
  std::vector<double> direct, proxied;
};
Rates rates(const std::string& direct_url, const std::string& proxy_url, std::chrono::seconds seconds) {
  std::vector<std::atomic<int>> counts(2 * kViewers);
  std::vector<Clock::time_point> first(2 * kViewers), last(2 * kViewers);
  Context ctx = Context::background().with_timeout(seconds);
  {
    std::vector<std::jthread> viewers;
    for (int i = 0; i < 2 * kViewers; i++) {
      viewers.emplace_back([&, i] {
        view(ctx, i < kViewers ? direct_url : proxy_url, [&](std::string_view, Clock::time_point t) {
          if (counts[i]++ == 0) first[i] = t;
          last[i] = t;
        });
      });
    }
  }
  Rates r;
  for (int i = 0; i < 2 * kViewers; i++) {
    // Frames after the first over the time they took: start-up costs are left out on both sides.
    double span = std::chrono::duration<double>(last[i] - first[i]).count();
    double fps = counts[i] > 1 && span > 0 ? (counts[i] - 1) / span : 0;
    (i < kViewers ? r.direct : r.proxied).push_back(fps);
  }
  return r;
}

void engineSimulator() {
  testutil::sims::Engine sim;
  config::UserPass creds;
  if (!testutil::eventually([&] {
        creds = config::EngineCredentials(sim.creds_file());
        return !creds.user.empty();
      })) {
    fmt::print(stderr, "the engine simulator wrote no credentials\n");
    std::exit(1);
  }
  auto added = http.send(Context::background(), {.method = "POST",
                                                 .url = sim.url() + "/api/cameras",
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .basic = net::BasicAuth{creds.user, creds.password},
                                                 .body = R"({"id": "door", "label": "Door", "host": "door.example"})"});
  if (!added || added->status != 201) {
    fmt::print(stderr, "the engine simulator took no camera\n");
    std::exit(1);
  }
  desktop::StreamProxy proxy;
  if (!proxy.start(sim.url(), std::make_shared<config::Creds>(sim.creds_file(), "", ""))) std::exit(1);
  // The simulator wants its credentials too; a direct viewer carries them in the URL.
  std::string direct = sim.url();
  direct.insert(direct.find("://") + 3, creds.user + ":" + creds.password + "@");
  direct += "/api/cameras/door/stream.mjpeg";
  Rates r = rates(direct, proxy.urlFor("door", "stream.mjpeg"), 12s);
  double d = mean(r.direct), p = mean(r.proxied);
  fmt::print("engine simulator, {} viewers each way for 12 s: direct {:.2f} frames/s per viewer, proxied {:.2f}\n",
             kViewers, d, p);
  fmt::print("figure: proxied frame rate {:.3f}x direct (engine simulator; goal >= 0.95x)\n", d > 0 ? p / d : 0);
}

// Sends frame k to every viewer at start + k × period; the first 8 bytes carry k.
class StampedSource {
 public:
  StampedSource(int fps, size_t frame_bytes) : period_(std::chrono::microseconds(1'000'000 / fps)), bytes_(frame_bytes) {
    srv_.http().Get(R"(/api/cameras/([^/]+)/stream.mjpeg)", [this](const httplib::Request&, httplib::Response& res) {
      Context ctx = srv_.context();
      auto k = std::make_shared<uint64_t>(0);
      res.set_chunked_content_provider(
          "multipart/x-mixed-replace; boundary=frame", [this, ctx, k](size_t, httplib::DataSink& sink) {
            // Everyone starts at the next frame of the shared clock.
            if (*k == 0) *k = static_cast<uint64_t>((Clock::now() - start_) / period_) + 1;
            std::this_thread::sleep_until(start_ + period_ * *k);
            if (ctx.done()) return false;
            std::string picture(bytes_, '\xab');
            std::memcpy(picture.data(), k.get(), sizeof(uint64_t));
            std::string part = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", bytes_) +
                               picture + "\r\n";
            (*k)++;
            return sink.write(part.data(), part.size());
          });
    });
    if (!srv_.start()) std::exit(1);
  }
  std::string url() const { return srv_.url(); }
  Clock::time_point due(uint64_t k) const { return start_ + period_ * k; }

 private:
  net::LoopbackServer srv_;
  Clock::time_point start_ = Clock::now();
  Clock::duration period_;
  size_t bytes_;
};

void addedLatency() {
  constexpr int kFps = 25;
  constexpr size_t kBytes = 60 * 1024;  // a camera picture: more than one 32 KiB piece
  StampedSource source(kFps, kBytes);
  desktop::StreamProxy proxy;
  if (!proxy.start(source.url(), nullptr)) std::exit(1);
  std::string direct = source.url() + "/api/cameras/door/stream.mjpeg";
  std::string proxied = proxy.urlFor("door", "stream.mjpeg");

  // Arrival of each numbered frame at each viewer.
  std::mutex mu;
  std::vector<std::map<uint64_t, Clock::time_point>> seen(2 * kViewers);
  Context ctx = Context::background().with_timeout(15s);
  {
    std::vector<std::jthread> viewers;
    for (int i = 0; i < 2 * kViewers; i++) {
      viewers.emplace_back([&, i] {
        view(ctx, i < kViewers ? direct : proxied, [&](std::string_view part, Clock::time_point t) {
          uint64_t k = 0;
          if (part.size() >= sizeof k) std::memcpy(&k, part.data(), sizeof k);
          std::lock_guard lock(mu);
          seen[i][k] = t;
        });
      });
    }
  }
  // Each proxied viewer against its direct twin, frame by frame; and each arrival against the
  // moment its frame was due, which shows how much the machine itself delays a frame.
  auto due = [&](uint64_t k) { return source.due(k); };
  std::vector<double> added, late_direct, late_proxied;
  for (int i = 0; i < 2 * kViewers; i++) {
    for (const auto& [k, t] : seen[i]) {
      (i < kViewers ? late_direct : late_proxied).push_back(std::chrono::duration<double, std::milli>(t - due(k)).count());
    }
  }
  size_t frames_direct = 0, frames_proxied = 0;
  for (int i = 0; i < kViewers; i++) {
    frames_direct += seen[i].size();
    frames_proxied += seen[kViewers + i].size();
    for (const auto& [k, t] : seen[kViewers + i]) {
      auto twin = seen[i].find(k);
      if (twin != seen[i].end()) added.push_back(std::chrono::duration<double, std::milli>(t - twin->second).count());
    }
  }
  fmt::print("stamped source, {} frames/s of {} KiB, {} viewers each way for 15 s: {} frames direct, {} proxied, {} paired\n",
             kFps, kBytes / 1024, kViewers, frames_direct, frames_proxied, added.size());
  fmt::print("figure: proxied frames {:.3f}x direct (stamped source; goal >= 0.95x)\n",
             frames_direct > 0 ? static_cast<double>(frames_proxied) / static_cast<double>(frames_direct) : 0);
  fmt::print("frame due to arrival: direct p50 {:.2f} ms, p95 {:.2f} ms; proxied p50 {:.2f} ms, p95 {:.2f} ms\n",
             at(late_direct, 0.5), at(late_direct, 0.95), at(late_proxied, 0.5), at(late_proxied, 0.95));
  fmt::print("figure: latency the proxy adds per frame p50 {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms (goal: p95 < 5 ms)\n",
             at(added, 0.5), at(added, 0.95), added.empty() ? 0 : *std::max_element(added.begin(), added.end()));
}

}  // namespace

int main() {
  engineSimulator();
  addedLatency();
}
