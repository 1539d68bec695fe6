// Durable appends side by side in one run, in alternating rounds so that a disk busy with
// other work weighs on every contender alike: the bare loop that does per entry what a durable
// append must (write, fsync, rename, fsync of the folder), one appender, and eight appenders
// at once sharing the spool. Prints each rate, the ratios to the bare loop, and how many
// entries shared a folder sync.
//
// CORVANE_BENCH_ROUNDS (default 5) and CORVANE_BENCH_ENTRIES (default 400 per contender and
// round) set the size.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A visit-sized payload: identity, times and an embedding of 128 numbers.
const json::Json& payload() {
  static const json::Json p = [] {
    json::Json j{{"type", "person.seen"}, {"camera_id", "cam-1"}, {"identity", "id-0123456789"}, {"similarity", 0.91}};
    std::vector<double> emb(128);
    for (std::size_t i = 0; i < emb.size(); i++) emb[i] = 0.001 * static_cast<double>(i) - 0.05;
    j["embedding"] = emb;
    return j;
  }();
  return p;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double bareLoop(int n) {
  testutil::TempDir tmp;
  const std::string data = json::dump(payload());
  int dfd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto start = Clock::now();
  for (int i = 1; i <= n; i++) {
    std::string tmpName = fmt::format("{}/.{:020}.tmp", tmp.path(), i);
    std::string name = fmt::format("{}/{:020}.evt", tmp.path(), i);
    int fd = open(tmpName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fsync(fd) != 0 ||
        close(fd) != 0 || rename(tmpName.c_str(), name.c_str()) != 0 || fsync(dfd) != 0) {
      std::fprintf(stderr, "bare loop failed\n");
      std::exit(1);
    }
  }
  double rate = n / seconds(start);
  close(dfd);
  return rate;
}

struct SpoolRun {
  double rate = 0;
  double per_sync = 0;
};

SpoolRun appenders(int n, int threads) {
  testutil::TempDir tmp;
  auto s = spool::Spool::Open(tmp.path(), 100000);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        for (int i = t; i < n; i += threads) {
          if (!(*s)->Append("cv/acme.shop1/visit", payload())) {
            std::fprintf(stderr, "append failed\n");
            std::exit(1);
          }
        }
      });
    }
  }
  SpoolRun r;
  r.rate = n / seconds(start);
  r.per_sync = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>((*s)->FolderSyncs(), 1));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = setting("CORVANE_BENCH_ROUNDS", 5);
  const int n = setting("CORVANE_BENCH_ENTRIES", 400);
  std::vector<double> bare, lone, eight, lone_ratio, eight_ratio, per_sync;
  for (int r = 0; r < rounds; r++) {
    double b = bareLoop(n);
    SpoolRun l = appenders(n, 1);
    SpoolRun e = appenders(n, 8);
    double b2 = bareLoop(n);
    double bm = (b + b2) / 2;
    bare.push_back(bm);
    lone.push_back(l.rate);
    eight.push_back(e.rate);
    lone_ratio.push_back(l.rate / bm);
    eight_ratio.push_back(e.rate / bm);
    per_sync.push_back(e.per_sync);
    fmt::print("round {}: bare {:.0f}/s, one appender {:.0f}/s ({:.2f}x), eight appenders {:.0f}/s ({:.2f}x, {:.1f} entries per folder sync)\n",
               r + 1, bm, l.rate, l.rate / bm, e.rate, e.rate / bm, e.per_sync);
  }
  fmt::print("median of {} rounds of {} entries: bare write+fsync+rename+folder fsync loop {:.0f}/s; one appender {:.0f}/s = {:.2f}x; "
             "eight appenders {:.0f}/s = {:.2f}x ({:.1f} entries per folder sync)\n",
             rounds, n, median(bare), median(lone), median(lone_ratio), median(eight), median(eight_ratio), median(per_sync));
}
