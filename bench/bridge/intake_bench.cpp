// Visits through the real webhook (HTTP over loopback, decode, payload, durable append) against
// a bare Spool::AppendRaw loop of the same payloads, side by side in one run; then the answer
// times at 50 visits a second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/pkg/bridge/bridge.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Measures how fast visits become durable, first by direct appends and then through the webhook
// with different numbers of clients and kinds of connection. Each measurement opens a fresh spool
// in its own temporary folder, so none inherits another's backlog. Any failed append or post ends
// the program, so a printed rate covers only runs in which all visits were accepted. The bodies
// depend only on the index: each visit is one second after the last and identities cycle through 1
// to 50, so visit 120 has identity 21.
std::string visitBody(int i) {
  return fmt::format(
      R"({{"type":"person.seen","camera_id":"door","ts":{}.25,"data":{{"identity_id":{},"similarity":0.81,"quality":0.74,)"
      R"("frame_quality":0.8,"label":"Visitor {}","gender":"female","age":38,"age_range":"30-39","emotion":"neutral"}}}})",
      1765800000 + i, i % 50 + 1, i % 50 + 1);
}

// Exits on failure, so callers can use the returned pointer without a check.
std::unique_ptr<spool::Spool> openSpool(const std::string& dir) {
  auto s = spool::Spool::Open(dir, 0);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// Decoding and encoding finish before the clock starts, so the loop times the appends alone.
double bareRate(int n) {
  testutil::TempDir dir;
  auto s = openSpool(dir.file("spool"));
  std::vector<std::string> payloads;
  for (int i = 0; i < n; i++) {
    auto e = bridge::DecodeEvent(visitBody(i));
    payloads.push_back(bridge::BuildPayload("cv/acme.shop1", *e).encode());
  }
  auto start = Clock::now();
  for (const auto& p : payloads) {
    if (!s->AppendRaw("cv/acme.shop1/visit", p)) std::exit(1);
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Member order matters: the queue refers to the spool and the bridge points at the queue, so each
// is built after what it uses and destroyed before it. The folder comes first and so outlives the
// open spool.
struct Webhook {
  testutil::TempDir dir;
  std::unique_ptr<spool::Spool> s = openSpool(dir.file("spool"));
  bridge::SpoolQueue queue{*s};
  bridge::Bridge b{bridge::Bridge::Options{.queue = &queue, .TopicPrefix = "cv/acme.shop1"}};
  bridge::Listening l;
  Webhook() {
    auto got = b.Listen(Context::background());
    if (!got) std::exit(1);
    l = *got;
  }
  // Runs before any member is destroyed, so listening is stopped while the bridge, queue and spool
  // still exist.
  ~Webhook() { l.stop(); }
  Result<net::Response> post(const net::HttpClient& http, int i) const {
    return http.send(Context::background(), {.method = "POST", .url = l.url,
                                             .headers = {{"Content-Type", "application/json"}}, .body = visitBody(i)});
  }
  // An engine that keeps its connection open between posts, as HTTP client libraries do.
  std::string path() const { return l.url.substr(l.url.find('/', std::string("http://").size())); }
  // Drops the scheme and everything from the first slash on, leaving host:port for a client that
  // takes the two apart.
  std::string hostport() const {
    auto rest = l.url.substr(std::string("http://").size());
    return rest.substr(0, rest.find('/'));
  }
};

double keptAliveRate(int n) {
  Webhook w;
  auto hp = w.hostport();
  httplib::Client client(hp.substr(0, hp.find(':')), std::stoi(hp.substr(hp.find(':') + 1)));
  client.set_keep_alive(true);
  // Headers and body go out in two writes; without this, Nagle's algorithm holds the body
  // for the server's delayed acknowledgement on a kept-alive connection.
  client.set_tcp_nodelay(true);
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    auto r = client.Post(w.path(), visitBody(i), "application/json");
    if (!r || r->status != 204) std::exit(1);
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double webhookRate(int n, int clients) {
  Webhook w;
  std::vector<std::jthread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      net::HttpClient http(net::ClientOptions{.timeout = std::chrono::seconds(30)});
      // Clients share the visits by stride: with 8 of them, client 7 posts 7, 15, 23 and so on up
      // to 2999, and no index is posted twice.
      for (int i = c; i < n; i += clients) {
        auto r = w.post(http, i);
        if (!r || r->status != 204) std::exit(1);
      }
    });
  }
  // Destroying the jthreads joins them, so the clock is read only after the last post is answered.
  threads.clear();
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void latencies(int rate, int seconds) {
  Webhook w;
  net::HttpClient http(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  std::vector<double> ms;
  auto period = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < rate * seconds; i++) {
    // Each start time is fixed in advance, 20 ms apart at 50 a second. After a slow answer the
    // next posts go out at once until the schedule is caught up, and that lateness is not part of
    // the measured time.
    std::this_thread::sleep_until(next);
    next += period;
    auto t = Clock::now();
    auto r = w.post(http, i);
    if (!r || r->status != 204) std::exit(1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  // Picks from the sorted times by rank: of 500 samples, 0.5 gives index 250 and 0.99 gives 495.
  // The cap keeps a quantile of 1 inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  fmt::print("latency at {}/s offered for {} s: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", rate, seconds, at(0.5),
             at(0.99), ms.back());
}

}  // namespace

int main() {
  const int n = 3000;
  // Side by side, twice each, so neither gets a warmer disk.
  double bare1 = bareRate(n), hook1 = webhookRate(n, 1), kept = keptAliveRate(n), hook4 = webhookRate(n, 4),
         hook8 = webhookRate(n, 8), bare2 = bareRate(n);
  // The two bare runs are the first and the last, so their mean evens out a steady drift in disk
  // speed across the webhook runs between them.
  double bare = (bare1 + bare2) / 2;
  fmt::print("bare AppendRaw loop: {:.0f} visits/s\n", bare);
  fmt::print("webhook, one kept-alive connection: {:.0f} visits/s ({:.2f}x the bare loop)\n", kept, kept / bare);
  fmt::print("webhook, a new connection for each post: {:.0f} visits/s ({:.2f}x the bare loop)\n", hook1, hook1 / bare);
  fmt::print("webhook, four posting at once: {:.0f} visits/s ({:.2f}x the bare loop)\n", hook4, hook4 / bare);
  fmt::print("webhook, eight posting at once: {:.0f} visits/s ({:.2f}x the bare loop)\n", hook8, hook8 / bare);
  latencies(50, 10);
}
