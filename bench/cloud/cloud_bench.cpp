// The head-office client's camera listing with and without its picture cache, and the
// memory it takes while a hostile head office sends an answer far over the limits.

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "agent/pkg/net/loopback_server.hpp"
#include "desktop/internal/cloud/client.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// Three benchmarks share one loopback server that lives in the same process as the client under
// test. The two listing benchmarks take the server's picture counter before and after their timed
// loop and report the difference per iteration, once with a new client each time and once with a
// client that has already listed. The memory benchmark asks one client for both oversized answers
// and reports how far the process's peak resident size rose above its starting point. Each client
// gets a session before its first call.
constexpr int kCameras = 200;
constexpr size_t kPictureBytes = 40 * 1024;
constexpr size_t kHostileBytes = 100u << 20;

// Head office with 200 cameras, each with a picture, and two answers of 100 MiB.
class HeadOffice {
 public:
  // Routes are registered before start(), and the handlers hold this, so the object must stay at
  // one address while the server runs.
  HeadOffice() : picture_(kPictureBytes, 'p') {
    auto& h = srv_.http();
    h.Get("/api/cameras", [](const httplib::Request&, httplib::Response& res) {
      json::Json list = json::Json::array();
      for (int i = 0; i < kCameras; ++i) {
        std::string id = "cam" + std::to_string(i);
        // Id, time and URL come out identical at each listing, so a repeated listing describes
        // unchanged pictures.
        list.push_back({{"id", id},
                        {"camera_id", id},
                        {"snapshot_at", "2024-05-01T10:00:00.000000Z"},
                        {"snapshot", {{"url", "/api/cameras/" + id + "/snapshot.jpg"}, {"available", true}, {"auth", true}}}});
      }
      res.set_content(list.dump(), "application/json");
    });
    // The camera id in the path is not looked at: each camera gets the same bytes, and the request
    // is counted.
    h.Get("/api/cameras/([^/]+)/snapshot.jpg", [this](const httplib::Request&, httplib::Response& res) {
      ++pictures;
      res.set_content(picture_, "image/jpeg");
    });
    auto endless = [this](const std::string& type) {
      return [this, type](const httplib::Request&, httplib::Response& res) {
        Context ctx = srv_.context();
        // The count belongs to one request and is shared with the provider, which is called again
        // after this handler has returned.
        auto sent = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(type, [ctx, sent](size_t, httplib::DataSink& sink) {
          // One static piece of 1 MiB serves all requests. Client and server share the process, so
          // a full 100 MiB body built here would show up in the measured peak.
          static const std::string piece(1 << 20, ' ');
          // The 100th piece brings sent to the limit and the next call stops; an ending context or
          // a failed write stops it sooner.
          if (*sent < kHostileBytes && !ctx.done() && sink.write(piece.data(), piece.size())) {
            *sent += piece.size();
            return true;
          }
          sink.done();
          return false;
        });
      };
    };
    h.Get("/api/sites", endless("application/json"));
    h.Get("/huge.jpg", endless("image/jpeg"));
    h.Get("/api/visitors/v1/image", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"url":"/huge.jpg","available":true,"auth":true})", "application/json");
    });
    if (!srv_.start()) throw std::runtime_error("cannot start the fake head office");
  }
  ~HeadOffice() { srv_.stop(1s); }
  std::string url() const { return srv_.url(); }
  std::atomic<long> pictures{0};

 private:
  std::string picture_;
  net::LoopbackServer srv_;
};

// Built on the first call and kept until exit, so the picture counter runs on from one benchmark
// to the next.
HeadOffice& head_office() {
  static HeadOffice ho;
  return ho;
}

// The colon keeps a key from matching a longer name. For "VmHWM:   51200 kB" stol skips the
// blanks, stops at the unit and gives 51200; a missing key gives -1.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets the peak resident size so the next reading covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RemoteCamerasFirstListing(benchmark::State& state) {
  auto& ho = head_office();
  long before = ho.pictures;
  for (auto _ : state) {
    // A new client per iteration brings no pictures along from the one before.
    cloud::Client c(ho.url());
    c.SetSession({"tok", "r", {}});
    auto r = c.RemoteCameras(Context::background());
    if (!r || r->size() != kCameras) state.SkipWithError("listing failed");
  }
  state.counters["picture_requests"] =
      benchmark::Counter(static_cast<double>(ho.pictures - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RemoteCamerasFirstListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RemoteCamerasUnchangedSnapshots(benchmark::State& state) {
  auto& ho = head_office();
  cloud::Client c(ho.url());
  c.SetSession({"tok", "r", {}});
  if (!c.RemoteCameras(Context::background())) state.SkipWithError("first listing failed");
  // Read after the untimed first listing, so the requests that listing made stay out of the
  // figure.
  long before = ho.pictures;
  for (auto _ : state) {
    auto r = c.RemoteCameras(Context::background());
    if (!r || r->size() != kCameras) state.SkipWithError("listing failed");
  }
  state.counters["picture_requests"] =
      benchmark::Counter(static_cast<double>(ho.pictures - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RemoteCamerasUnchangedSnapshots)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak resident growth while 100 MiB arrive as an answer and as a picture.
void BM_HostileHundredMiB(benchmark::State& state) {
  auto& ho = head_office();
  cloud::Client c(ho.url());
  c.SetSession({"tok", "r", {}});
  long grew = 0;
  for (auto _ : state) {
    reset_peak();
    // The baseline is read after the reset and before the requests; the peak then starts from
    // about the current size, and the difference is growth caused by the two calls.
    long base = status_kib("VmRSS");
    auto sites = c.Sites(Context::background());
    auto photo = c.VisitorImage(Context::background(), "v1");
    // The two refusals look different: Sites must return an error, while VisitorImage must succeed
    // with a picture marked unavailable.
    if (sites || !photo || photo->Available) state.SkipWithError("a hostile answer was accepted");
    grew = std::max(grew, status_kib("VmHWM") - base);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(grew) / 1024.0;
  state.counters["answer_MiB"] = static_cast<double>(kHostileBytes >> 20);
  state.counters["limits_MiB"] = static_cast<double>(cloud::kAnswerLimit + cloud::kPictureLimit) / (1 << 20);
}
BENCHMARK(BM_HostileHundredMiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
