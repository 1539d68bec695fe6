// What cancellation costs where it sits on every path: a child context made and dropped per
// request, and a wait that a context can end, woken back and forth between two threads, beside
// the same ping-pong on a plain condition variable.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/pkg/core/context.hpp"

namespace {

using corvane::Context;
using namespace std::chrono_literals;

void BM_ChildContextPerRequest(benchmark::State& state) {
  Context parent = Context::background().with_cancel();
  for (auto _ : state) {
    Context c = parent.with_timeout(30s);
    benchmark::DoNotOptimize(c.err());
  }
}
BENCHMARK(BM_ChildContextPerRequest);

// Two threads hand a turn back and forth; `Wait` is how the waiting side blocks.
template <class CV, class Wait>
void pingPong(benchmark::State& state, Wait wait) {
  std::mutex mu;
  CV cv;
  long turn = 0;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(mu);
    for (long mine = 1;; mine += 2) {
      wait(lock, cv, [&] { return turn == mine || done; });
      if (done) return;
      turn++;
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    for (auto _ : state) {
      long want = turn + 2;
      turn++;
      cv.notify_all();
      wait(lock, cv, [&] { return turn == want; });
    }
    done = true;
    cv.notify_all();
  }
  other.join();
}

void BM_WaitPlainConditionVariable(benchmark::State& state) {
  pingPong<std::condition_variable>(state, [](auto& lock, auto& cv, auto pred) { cv.wait(lock, pred); });
}
BENCHMARK(BM_WaitPlainConditionVariable)->UseRealTime();

void BM_WaitThatAContextCanEnd(benchmark::State& state) {
  Context ctx = Context::background().with_cancel();
  pingPong<corvane::CondVar>(state, [&](auto& lock, auto& cv, auto pred) { ctx.wait(lock, cv, pred); });
}
BENCHMARK(BM_WaitThatAContextCanEnd)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
