// The pump against the bare ack-by-ack loop, side by side in one run, through a local
// Mosquitto: a 50,000-entry backlog drained by the pump beside a bare libmosquitto loop that
// publishes at QoS 1 and waits for each acknowledgement; both with nobody subscribed and with a
// QoS 1 subscriber attached (as head office is); then the pump's window swept with the
// subscriber attached, and `mosquitto_pub -l -q 1` (20 in flight) through the same broker and
// subscriber for scale.
//
// CORVANE_BENCH_BACKLOG (default 50000) and CORVANE_BENCH_SWEEP (default 10000) set the sizes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <mosquitto.h>

#include "agent/pkg/mqtt/client.hpp"
#include "agent/pkg/mqtt/pump.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// A QoS 1 subscriber that counts what arrives and when the first and last came. Like head
// office's, it answers each message at once: Nagle's algorithm is off and nothing it receives
// waits for a delayed TCP acknowledgement, which would hold up the broker's next message.
class Counter {
 public:
  explicit Counter(int port) {
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto* m, void* self, const mosquitto_message*) {
      int one = 1;
      setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      auto* c = static_cast<Counter*>(self);
      auto now = Clock::now();
      std::lock_guard g(c->mu_);
      if (c->n_++ == 0) c->first_ = now;
      c->last_ = now;
      c->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Counter*>(self);
      std::lock_guard g(c->mu_);
      c->subscribed_ = true;
      c->cv_.notify_all();
    });
    if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) die("subscriber: connect failed");
    mosquitto_subscribe(m_, nullptr, "cv/#", 1);
    mosquitto_loop_start(m_);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) die("subscriber: no SUBACK");
  }
  ~Counter() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void reset() {
    std::lock_guard g(mu_);
    n_ = 0;
  }
  // Waits for `n` messages; the time from the first to the last.
  Clock::duration wait(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(300), [&] { return n_ >= n; })) die("subscriber: messages missing");
    return last_ - first_;
  }

 private:
  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::size_t n_ = 0;
  Clock::time_point first_, last_;
};

struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  int last = 0;
};

double bareLoop(int port, int n) {
  Acks acks;
  mosquitto* m = mosquitto_new("corvane-bench-bare", true, &acks);
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
    auto* a = static_cast<Acks*>(self);
    std::lock_guard g(a->mu);
    a->last = mid;
    a->cv.notify_all();
  });
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    die("bare loop: connect failed");
  }
  const std::string& p = payloadText();
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    int mid = 0;
    mosquitto_publish(m, &mid, "cv/acme.shop1/visit", static_cast<int>(p.size()), p.data(), 1, false);
    std::unique_lock lock(acks.mu);
    acks.cv.wait(lock, [&] { return acks.last == mid; });
  }
  double rate = n / seconds(Clock::now() - start);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return rate;
}

double pumpDrain(const std::string& url, int n, std::size_t window, int inflight = mqtt::kInFlight) {
  testutil::TempDir dir;
  for (int i = 1; i <= n; i++) {
    testutil::write_text(dir.file(spool::entryName(static_cast<std::uint64_t>(i))),
                         fmt::format(R"({{"seq":{},"topic":"cv/acme.shop1/visit","created":"2026-01-02T03:04:05Z","payload":{}}})",
                                     i, payloadText()));
  }
  // A real backlog was written out long before it drains. Files not yet written out have no
  // blocks to free, and deleting them would cost the pump next to nothing.
  ::sync();
  auto s = spool::Spool::Open(dir.path(), n);
  if (!s) die(s.error().text());
  auto c = mqtt::NewClient({.BrokerURL = url, .ClientID = "corvane-bench-pump", .InFlight = inflight});
  if (c.err) die(c.err->text());
  mqtt::QueueOf<spool::Spool> queue(**s);
  mqtt::Pump pump{.queue = &queue, .publisher = c.client.get(), .Window = window};
  auto start = Clock::now();
  std::size_t total = 0;
  for (;;) {
    auto r = pump.drainOnce(Context::background());
    if (r.err) die(r.err->text());
    total += r.delivered;
    if (r.delivered == 0) break;
  }
  double rate = static_cast<double>(total) / seconds(Clock::now() - start);
  if (total != static_cast<std::size_t>(n) || (*s)->Len() != 0) die("pump: entries left");
  c.client->Close();
  return rate;
}

// mosquitto_pub reading one message a line, QoS 1: the time from the first arrival to the last.
double mosquittoPub(int port, Counter& sub, int n) {
  testutil::TempDir dir;
  std::string lines;
  for (int i = 0; i < n; i++) lines += payloadText() + "\n";
  testutil::write_text(dir.file("lines"), lines);
  sub.reset();
  std::string cmd = fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -q 1 -t cv/acme.shop1/visit -l < {}", port, dir.file("lines"));
  if (std::system(cmd.c_str()) != 0) die("mosquitto_pub failed");
  return n / seconds(sub.wait(static_cast<std::size_t>(n)));
}

}  // namespace

int main() {
  mosquitto_lib_init();
  const int backlog = setting("CORVANE_BENCH_BACKLOG", 50000);
  const int sweep = setting("CORVANE_BENCH_SWEEP", 10000);
  testutil::MosquittoBroker broker;
  const int port = broker.port();

  double bare0 = bareLoop(port, 5000);
  double pump0 = pumpDrain(broker.url(), backlog, mqtt::kInFlight);
  double bare0b = bareLoop(port, 5000);
  double bare = (bare0 + bare0b) / 2;
  fmt::print("nobody subscribed: bare ack-by-ack loop {:.0f}/s; pump draining {} entries, {} in flight, {:.0f}/s = {:.2f}x\n", bare,
             backlog, mqtt::kInFlight, pump0, pump0 / bare);
  std::fflush(stdout);

  Counter sub(port);
  double bare1 = bareLoop(port, 5000);
  sub.wait(5000);
  sub.reset();
  double pump1 = pumpDrain(broker.url(), backlog, mqtt::kInFlight);
  sub.wait(static_cast<std::size_t>(backlog));
  sub.reset();
  double bare1b = bareLoop(port, 5000);
  sub.wait(5000);
  double bareSub = (bare1 + bare1b) / 2;
  fmt::print("QoS 1 subscriber attached: bare ack-by-ack loop {:.0f}/s; pump draining {} entries, {} in flight, {:.0f}/s = {:.2f}x\n",
             bareSub, backlog, mqtt::kInFlight, pump1, pump1 / bareSub);
  std::fflush(stdout);

  for (int w : {1, 4, 8, 16, 32, 64, 128}) {
    sub.reset();
    double same = pumpDrain(broker.url(), sweep, static_cast<std::size_t>(w), w);
    sub.wait(static_cast<std::size_t>(sweep));
    sub.reset();
    double twice = pumpDrain(broker.url(), sweep, static_cast<std::size_t>(2 * w), w);
    sub.wait(static_cast<std::size_t>(sweep));
    fmt::print("  {:3} in flight: pump window {:3} {:.0f}/s ({:.2f}x the bare loop); pump window {:3} {:.0f}/s ({:.2f}x)\n", w, w,
               same, same / bareSub, 2 * w, twice, twice / bareSub);
    std::fflush(stdout);
  }
  double pub = mosquittoPub(port, sub, sweep);
  fmt::print("mosquitto_pub -l -q 1 (20 in flight), same broker and subscriber: {:.0f}/s\n", pub);
}
