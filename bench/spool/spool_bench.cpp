// Durable appends: the spool at an empty folder and at a full 50,000-entry backlog, beside a
// bare write + fsync + rename loop in the same kind of folder.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using corvane::json::Json;
using corvane::spool::Spool;
using corvane::testutil::TempDir;

constexpr int kBacklog = 50000;

// A visit-sized payload: identity, times and an embedding of 128 numbers.
const Json& payload() {
  static const Json p = [] {
    Json j{{"type", "person.seen"}, {"camera_id", "cam-1"}, {"identity", "id-0123456789"}, {"similarity", 0.91}};
    std::vector<double> emb(128);
    for (std::size_t i = 0; i < emb.size(); i++) emb[i] = 0.001 * static_cast<double>(i) - 0.05;
    j["embedding"] = emb;
    return j;
  }();
  return p;
}

const std::string& payloadText() {
  static const std::string text = corvane::json::dump(payload());
  return text;
}

std::unique_ptr<Spool> openOrDie(const std::string& dir, int limit) {
  auto s = Spool::Open(dir, limit);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    std::abort();
  }
  return std::move(*s);
}

// The bare loop; with `dirSync` it also syncs the folder after the rename, which is the least
// a durable append must do.
void bareLoop(benchmark::State& state, bool dirSync) {
  TempDir tmp;
  const std::string& data = payloadText();
  int dfd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t i = 0;
  for (auto _ : state) {
    i++;
    std::string tmpName = fmt::format("{}/.{:020}.tmp", tmp.path(), i);
    std::string name = fmt::format("{}/{:020}.evt", tmp.path(), i);
    int fd = open(tmpName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fsync(fd) != 0 ||
        close(fd) != 0 || rename(tmpName.c_str(), name.c_str()) != 0 || (dirSync && fsync(dfd) != 0)) {
      state.SkipWithError("bare loop failed");
      break;
    }
  }
  close(dfd);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareWriteFsyncRename(benchmark::State& state) { bareLoop(state, false); }
BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_BareWriteFsyncRenameSyncDir(benchmark::State& state) { bareLoop(state, true); }
BENCHMARK(BM_BareWriteFsyncRenameSyncDir)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_AppendEmpty(benchmark::State& state) {
  TempDir tmp;
  auto s = openOrDie(tmp.path(), kBacklog);
  for (auto _ : state) {
    if (!s->Append("cv/acme.shop1/visit", payload())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEmpty)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// The backlog folder is made once: entries written plainly (no sync), then reused by every
// run; at the limit each append also removes the oldest entry, as during a long outage.
const std::string& backlogDir() {
  static TempDir dir;
  static bool made = false;
  if (!made) {
    std::string text;
    for (std::uint64_t i = 1; i <= kBacklog; i++) {
      text = fmt::format(R"({{"seq":{},"topic":"cv/acme.shop1/visit","created":"2026-01-02T03:04:05Z","payload":{}}})", i,
                         payloadText());
      corvane::testutil::write_text(dir.file(corvane::spool::entryName(i)), text);
    }
    made = true;
  }
  return dir.path();
}

void BM_AppendBacklog50k(benchmark::State& state) {
  auto s = openOrDie(backlogDir(), kBacklog);
  if (s->Len() != kBacklog) state.SkipWithError("backlog not in place");
  for (auto _ : state) {
    if (!s->Append("cv/acme.shop1/visit", payload())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["backlog"] = static_cast<double>(s->Len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendBacklog50k)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// Reading entries back as the pump does, 8 at a time from the oldest on.
void BM_PeekBacklog50k(benchmark::State& state) {
  auto s = openOrDie(backlogDir(), kBacklog);
  std::uint64_t after = 0;
  for (auto _ : state) {
    auto got = s->PeekAfter(after, 8);
    if (!got || got->size() != 8) {
      state.SkipWithError("peek failed");
      break;
    }
    after = got->back().Seq % 40000;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PeekBacklog50k)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);

// What each append would cost if it listed the folder: one listing of the backlog.
void BM_ListBacklog50k(benchmark::State& state) {
  const std::string& dir = backlogDir();
  for (auto _ : state) {
    auto s = openOrDie(dir, kBacklog);  // Open lists the folder once
    benchmark::DoNotOptimize(s->Len());
  }
}
BENCHMARK(BM_ListBacklog50k)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
