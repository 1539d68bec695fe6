// The whole program after an outage: a running, claimed `corvane-agent run` (the engine
// simulator as its engine) queues a backlog of visits posted to its webhook while the broker
// is down; then Mosquitto starts again with a QoS 1 subscriber attached, and the drain is timed
// at the subscriber from the first visit in to the last. Beside it, `mosquitto_pub -l -q 1`
// sends as many messages of the same size through the same broker and subscriber. Then the
// same drain with the broker stopped and started again in the middle: every visit must arrive,
// and repeats are counted by event id.
//
// CORVANE_BENCH_VISITS (default 3000) sets the backlog.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Head office's side: a QoS 1 subscriber with a lasting session, so that what the broker
// accepted while it was away is kept for it. It answers each message at once (no Nagle, no
// delayed TCP acknowledgement), as a subscriber that keeps up does.
class HeadOffice {
 public:
  explicit HeadOffice(int port) : port_(port) { connect(); }
  ~HeadOffice() { disconnect(); }

  void connect() {
    m_ = mosquitto_new("corvane-bench-headoffice", false, this);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
      int one = 1;
      setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      static_cast<HeadOffice*>(self)->take(msg);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* h = static_cast<HeadOffice*>(self);
      std::lock_guard g(h->mu_);
      h->subscribed_ = true;
      h->cv_.notify_all();
    });
    subscribed_ = false;
    for (int tries = 0; mosquitto_connect(m_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS; tries++) {
      if (tries > 100) die("head office: cannot connect");
      std::this_thread::sleep_for(20ms);
    }
    mosquitto_subscribe(m_, nullptr, "cv/#", 1);
    mosquitto_loop_start(m_);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return subscribed_; })) die("head office: no SUBACK");
  }
  void disconnect() {
    if (m_ == nullptr) return;
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    m_ = nullptr;
  }

  void reset() {
    std::lock_guard g(mu_);
    ids_.clear();
    visits_ = 0;
    sizes_ = 0;
  }
  std::size_t visits() {
    std::lock_guard g(mu_);
    return visits_;
  }
  // Waits until `n` distinct event ids arrived (all messages, when counting plain ones).
  bool wait(std::size_t n, std::chrono::seconds limit, bool by_id = true) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return (by_id ? ids_.size() : visits_) >= n; });
  }
  Clock::duration span() {
    std::lock_guard g(mu_);
    return last_ - first_;
  }
  std::size_t repeats() {
    std::lock_guard g(mu_);
    return visits_ - ids_.size();
  }
  std::string sample() {
    std::lock_guard g(mu_);
    return sample_;
  }
  std::size_t meanSize() {
    std::lock_guard g(mu_);
    return visits_ == 0 ? 0 : sizes_ / visits_;
  }

 private:
  void take(const mosquitto_message* msg) {
    std::string topic(msg->topic);
    if (!topic.ends_with("/visit")) return;
    std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    auto now = Clock::now();
    // The event id without a full parse, so that this subscriber keeps up with mosquitto_pub.
    constexpr std::string_view key = R"("event_id":")";
    std::string id;
    if (auto at = payload.find(key); at != std::string::npos) {
      at += key.size();
      id = payload.substr(at, payload.find('"', at) - at);
    }
    std::lock_guard g(mu_);
    if (visits_++ == 0) first_ = now;
    last_ = now;
    sizes_ += payload.size();
    ids_[id.empty() ? std::to_string(visits_) : id]++;
    if (sample_.empty() && !id.empty()) sample_ = payload;
    cv_.notify_all();
  }

  int port_;
  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::map<std::string, int> ids_;
  std::size_t visits_ = 0, sizes_ = 0;
  std::string sample_;
  Clock::time_point first_, last_;
};

std::string visitBody(int i) {
  return fmt::format(R"({{"type":"person.seen","camera_id":"door","ts":{},"data":{{"identity_id":{},"similarity":0.81,)"
                     R"("quality":0.74,"label":"Visitor {}","gender":"female","age":38,"age_range":"30-39"}}}})",
                     1765800000 + i, i % 50 + 1, i % 50 + 1);
}

// Posts visits [from, to) with eight posters at once; all must be answered 204.
void post(const std::string& hook, int from, int to) {
  std::vector<std::jthread> posters;
  for (int p = 0; p < 8; p++) {
    posters.emplace_back([&, p] {
      net::HttpClient http(net::ClientOptions{.timeout = 30s});
      for (int i = from + p; i < to; i += 8) {
        auto r = http.send(Context::background(), {.method = "POST", .url = hook,
                                                   .headers = {{"Content-Type", "application/json"}}, .body = visitBody(i)});
        if (!r || r->status != 204) die(fmt::format("post {}: {}", i, r ? r->status_line : r.error().text()));
      }
    });
  }
}

std::size_t queued(const std::string& spool) {
  std::size_t n = 0;
  for (const auto& name : testutil::list_dir(spool)) n += name.ends_with(".evt") ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  mosquitto_lib_init();
  const char* v = std::getenv("CORVANE_BENCH_VISITS");
  const int visits = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 3000;
  const char* bin = std::getenv("CORVANE_BENCH_AGENT");  // another build of the agent, to compare
  testutil::MosquittoBroker broker;
  auto ho = std::make_unique<HeadOffice>(broker.port());
  testutil::TempDir dir;
  std::string state = dir.file("state");
  ::mkdir(state.c_str(), 0700);
  int engine_port = testutil::free_port();
  nlohmann::json settings = {
      {"engine_exe", "/bin/sh"},
      {"engine_args",
       {"-c", "printf '%s' \"$CORVANE_WEBHOOK_URL\" > \"$CORVANE_DATA_DIR/hook.url\"; exec /usr/bin/python3 -m corvane run"}},
      {"engine_dir", testutil::source_dir() + "/tools/engine-sim"},
      {"api_base", fmt::format("http://127.0.0.1:{}", engine_port)},
      {"client_id", "acme"},
      {"site_id", "shop1"},
      {"broker_url", broker.url()},
      {"spool_max", 100000},
  };
  testutil::write_text(state + "/agent.json", settings.dump());
  testutil::Child agent({bin != nullptr ? bin : CORVANE_AGENT_BIN, "run"},
                        {{"CORVANE_DATA_DIR", state},
                         {"CORVANE_MACHINE_KEY", dir.file("machine.key")},
                         {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                         {"CORVANE_SIM_VISIT_SECONDS", "off"}});
  if (!agent.wait_for_output("broker pump running", 60s)) die("the agent did not start:\n" + agent.output());
  std::string hook;
  testutil::eventually([&] {
    hook = testutil::exists(state + "/hook.url") ? testutil::read_text(state + "/hook.url") : "";
    return !hook.empty();
  }, 30s);
  if (hook.empty()) die("no webhook URL:\n" + agent.output());
  // The engine answers embeddings once it is up.
  net::HttpClient http(net::ClientOptions{.timeout = 2s});
  testutil::eventually([&] {
    auto r = http.send(Context::background(), {.url = fmt::format("http://127.0.0.1:{}/api/health", engine_port)});
    return r && r->status < 500;
  }, 30s);
  const std::string spool = state + "/spool";

  auto drain = [&](int from, bool restart) {
    ho->disconnect();
    broker.stop();
    auto t0 = Clock::now();
    post(hook, from, from + visits);
    double intake = visits / seconds(Clock::now() - t0);
    if (queued(spool) < static_cast<std::size_t>(visits)) die("the backlog is not all queued");
    ho->reset();
    broker.start();
    ho->connect();
    if (restart) {
      if (!ho->wait(static_cast<std::size_t>(visits / 3), 120s)) die("no third of the visits arrived:\n" + agent.output());
      ho->disconnect();
      broker.stop();
      std::this_thread::sleep_for(1s);
      broker.start();
      ho->connect();
    }
    if (!ho->wait(static_cast<std::size_t>(visits), 300s)) {
      die(fmt::format("visits missing: {} queued\n{}", queued(spool), agent.output()));
    }
    std::this_thread::sleep_for(1s);  // repeats still on their way
    return std::pair{intake, seconds(ho->span())};
  };

  auto [intake, span] = drain(0, false);
  double rate = visits / span;
  std::size_t repeats = ho->repeats(), size = ho->meanSize();
  std::string sample = ho->sample();

  // mosquitto_pub through the same broker and subscriber, the same number of the same size.
  std::string lines;
  for (int i = 0; i < visits; i++) lines += sample + "\n";
  testutil::write_text(dir.file("lines"), lines);
  ho->reset();
  std::string cmd =
      fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -q 1 -t cv/acme.shop1/visit -l < {}", broker.port(), dir.file("lines"));
  if (std::system(cmd.c_str()) != 0) die("mosquitto_pub failed");
  if (!ho->wait(static_cast<std::size_t>(visits), 120s, false)) {
    std::string log = broker.log();
    die(fmt::format("mosquitto_pub's messages missing: {} arrived\n{}", ho->visits(), log.substr(log.size() > 3000 ? log.size() - 3000 : 0)));
  }
  double pub = visits / seconds(ho->span());

  auto [intake2, span2] = drain(visits, true);
  std::size_t repeats2 = ho->repeats();

  fmt::print("backlog of {} visits queued through the webhook while the broker was down, 8 posters: {:.0f} visits/s\n", visits,
             intake);
  fmt::print("drain after the outage, first visit in to last: {:.0f} visits/s ({} bytes each); repeats: {}\n", rate, size,
             repeats);
  fmt::print("mosquitto_pub -l -q 1, same broker, subscriber, count and size: {:.0f} messages/s; the agent reaches {:.2f}x\n", pub,
             rate / pub);
  fmt::print("drain with the broker stopped and started again after a third: {:.1f} s in all, every visit arrived, "
             "repeats: {}\n",
             span2, repeats2);
  (void)intake2;
  if (std::getenv("CORVANE_BENCH_VERBOSE") != nullptr) std::fprintf(stderr, "%s\n", agent.output().c_str());
  agent.signal(SIGINT);
  agent.wait();
  return 0;
}
