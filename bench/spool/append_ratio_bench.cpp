// Durable appends side by side in one run, in alternating rounds so that a disk busy with
// other work weighs on every contender alike: the bare loop that does per entry what a durable
// append must (write, fsync, rename, fsync of the folder), one appender, and eight appenders
// at once sharing the spool. Prints each rate, the ratios to the bare loop, and how many
// entries shared a folder sync.
//
// CORVANE_BENCH_ROUNDS (default 40) and CORVANE_BENCH_BLOCK (default 24 entries) set the size.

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

// Write, fsync, rename, fsync of the folder, per entry, in a folder of its own.
class BareLoop {
 public:
  BareLoop() : data_(json::dump(payload())), dfd_(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~BareLoop() { close(dfd_); }
  // Appends `n` entries; the time they took.
  Clock::duration run(int n) {
    auto start = Clock::now();
    for (int k = 0; k < n; k++) {
      i_++;
      std::string tmpName = fmt::format("{}/.{:020}.tmp", dir_.path(), i_);
      std::string name = fmt::format("{}/{:020}.evt", dir_.path(), i_);
      int fd = open(tmpName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, data_.data(), data_.size()) != static_cast<ssize_t>(data_.size()) || fsync(fd) != 0 ||
          close(fd) != 0 || rename(tmpName.c_str(), name.c_str()) != 0 || fsync(dfd_) != 0) {
        std::fprintf(stderr, "bare loop failed\n");
        std::exit(1);
      }
    }
    return Clock::now() - start;
  }

 private:
  testutil::TempDir dir_;
  std::string data_;
  int dfd_;
  std::uint64_t i_ = 0;
};

// The spool, appended to by `threads` threads at once.
class Appenders {
 public:
  explicit Appenders(int threads) : threads_(threads) {
    auto s = spool::Spool::Open(dir_.path(), 1000000);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      std::exit(1);
    }
    s_ = std::move(*s);
  }
  Clock::duration run(int n) {
    auto start = Clock::now();
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads_; t++) {
      ts.emplace_back([&, t] {
        for (int i = t; i < n; i += threads_) {
          if (!s_->Append("cv/acme.shop1/visit", payload())) {
            std::fprintf(stderr, "append failed\n");
            std::exit(1);
          }
        }
      });
    }
    ts.clear();
    return Clock::now() - start;
  }
  std::uint64_t syncs() { return s_->FolderSyncs(); }

 private:
  testutil::TempDir dir_;
  int threads_;
  std::unique_ptr<spool::Spool> s_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const int rounds = setting("CORVANE_BENCH_ROUNDS", 40);
  const int block = setting("CORVANE_BENCH_BLOCK", 24);
  // Short blocks taken in turn: each contender meets the disk as busy as the others do.
  BareLoop bare;
  Appenders lone(1), eight(8);
  Clock::duration t_bare{}, t_lone{}, t_eight{};
  for (int r = 0; r < rounds; r++) {
    t_bare += bare.run(block);
    t_lone += lone.run(block);
    t_bare += bare.run(block);
    t_eight += eight.run(2 * block);
  }
  const double n = static_cast<double>(rounds) * 2 * block;
  double r_bare = n / seconds(t_bare), r_lone = n / 2 / seconds(t_lone), r_eight = n / seconds(t_eight);
  fmt::print("bare write+fsync+rename+folder fsync loop: {:.0f} entries/s\n", r_bare);
  fmt::print("one appender:    {:.0f} entries/s = {:.2f}x the bare loop ({} folder syncs for {:.0f} entries)\n", r_lone,
             r_lone / r_bare, lone.syncs(), n / 2);
  fmt::print("eight appenders: {:.0f} entries/s = {:.2f}x the bare loop ({:.1f} entries per folder sync)\n", r_eight,
             r_eight / r_bare, n / static_cast<double>(eight.syncs()));
}
