// Draining a 50,000-entry spool into a local Mosquitto through the pump's batch pass, beside a
// bare libmosquitto loop that publishes at QoS 1 and waits for each acknowledgement.

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>

#include "agent/pkg/mqtt/client.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"

namespace {

using namespace corvane;

// Times two ways of getting the same payload to one broker, which both benchmarks share through
// broker(). The bare loop hands a message to the library's network thread and blocks on Acks until
// that thread reports its id. The drain fills a fresh folder for each iteration, opens a spool
// over it and runs pump passes until one delivers nothing.
constexpr int kBacklog = 50000;

// Built on first use and then reused. The embedding runs from -0.05 to 0.077, and the text is
// finished JSON, so the drain can splice it unquoted into an entry.
const std::string& payloadText() {
  static const std::string text = [] {
    json::Json j{{"type", "person.seen"}, {"camera_id", "cam-1"}, {"identity", "id-0123456789"}, {"similarity", 0.91}};
    std::vector<double> emb(128);
    for (std::size_t i = 0; i < emb.size(); i++) emb[i] = 0.001 * static_cast<double>(i) - 0.05;
    j["embedding"] = emb;
    return json::dump(j);
  }();
  return text;
}

testutil::MosquittoBroker& broker() {
  static testutil::MosquittoBroker b;
  return b;
}

// Written by the network thread, read by the benchmark thread, both under mu. One id is enough
// because only one message is in flight.
struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  int last = 0;
};

void BM_BareQoS1PublishLoop(benchmark::State& state) {
  mosquitto_lib_init();
  Acks acks;
  mosquitto* m = mosquitto_new("corvane-bench-bare", true, &acks);
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
    auto* a = static_cast<Acks*>(self);
    std::lock_guard g(a->mu);
    a->last = mid;
    a->cv.notify_all();
  });
  if (mosquitto_connect(m, "127.0.0.1", broker().port(), 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string& p = payloadText();
  for (auto _ : state) {
    int mid = 0;
    mosquitto_publish(m, &mid, "cv/acme.shop1/visit", static_cast<int>(p.size()), p.data(), 1, false);
    std::unique_lock lock(acks.mu);
    // The acknowledgement may come before this lock is taken; last then already equals mid and the
    // wait returns at once.
    acks.cv.wait(lock, [&] { return acks.last == mid; });
  }
  // Disconnecting first lets the network thread end; the unforced stop then joins it, so no
  // callback can touch acks afterwards.
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareQoS1PublishLoop)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_DrainBacklog50k(benchmark::State& state) {
  auto c = mqtt::NewClient({.BrokerURL = broker().url(), .ClientID = "corvane-bench-pump"});
  if (c.err) {
    state.SkipWithError(c.err->text().c_str());
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir;
    for (std::uint64_t i = 1; i <= kBacklog; i++) {
      testutil::write_text(dir.file(spool::entryName(i)),
                           fmt::format(R"({{"seq":{},"topic":"cv/acme.shop1/visit","created":"2026-01-02T03:04:05Z","payload":{}}})",
                                       i, payloadText()));
    }
    // Opened after the files are written, because Open lists the folder.
    auto s = spool::Spool::Open(dir.path(), kBacklog);
    mqtt::QueueOf<spool::Spool> queue(**s);
    mqtt::Pump pump{.queue = &queue, .publisher = c.client.get()};
    state.ResumeTiming();
    for (;;) {
      auto r = pump.drainOnce(Context::background());
      if (r.err) {
        state.SkipWithError(r.err->text().c_str());
        break;
      }
      total += r.delivered;
      if (r.delivered == 0) break;
    }
    state.PauseTiming();
    if ((*s)->Len() != 0) state.SkipWithError("entries left");
    s->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
// Fixed at two, as every iteration writes the whole backlog again; a full run counts 100,000
// items.
BENCHMARK(BM_DrainBacklog50k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
