// What a promise costs over the bare dispatch task doing the same work: a chain of then steps, and many
// independent promises. Prints the ratio promise / raw dispatch for each pair at the end.
#include <benchmark/benchmark.h>

#include "RatioReporter.h"

#include <cstdio>
#include <string>
#include <vector>

#include "promises/DZPPromise.h"

namespace {

using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

constexpr int kChainLength = 1000;
constexpr int kIndependent = 100000;

const Queue& benchQueue() {
  static const auto* queue = new Queue(Queue::serial("com.duzeva.DZPPromises.bench"));
  return *queue;
}

void BM_ThenChain1000_Promises(benchmark::State& state) {
  const Queue& queue = benchQueue();
  for (auto _ : state) {
    auto root = DZPPromise<int>::pendingPromise();
    DZPPromise<int> tail = root;
    for (int i = 0; i < kChainLength; ++i) tail = tail.then(queue, [](int value) { return value + 1; });
    Semaphore done(0);
    tail.observe(
        queue,
        [done](int value) {
          benchmark::DoNotOptimize(value);
          done.signal();
        },
        [](const platform::Error&) {});
    root.fulfill(0);
    done.wait();
  }
}

// Each step carries the value and where to report the end. The semaphore is reached through a pointer:
// copied into every step, it would add reference-count updates per step that the chain does not pay.
void rawStep(const Queue& queue, int remaining, int value, const Semaphore* done) {
  queue.async([&queue, remaining, value, done] {
    if (remaining == 0) {
      benchmark::DoNotOptimize(value);
      done->signal();
    } else {
      rawStep(queue, remaining - 1, value + 1, done);
    }
  });
}

void BM_ThenChain1000_RawDispatch(benchmark::State& state) {
  const Queue& queue = benchQueue();
  for (auto _ : state) {
    Semaphore done(0);
    rawStep(queue, kChainLength, 0, &done);
    done.wait();
  }
}

void BM_Independent100k_Promises(benchmark::State& state) {
  const Queue& queue = benchQueue();
  for (auto _ : state) {
    long sum = 0;
    for (int i = 0; i < kIndependent; ++i) DZPPromise<void>::run(queue, [&sum, i] { sum += i; });
    DZPPromiseCore::dispatchGroup().wait();
    benchmark::DoNotOptimize(sum);
  }
}

void BM_Independent100k_RawDispatch(benchmark::State& state) {
  const Queue& queue = benchQueue();
  for (auto _ : state) {
    long sum = 0;
    Group group;
    for (int i = 0; i < kIndependent; ++i) queue.async(group, [&sum, i] { sum += i; });
    group.wait();
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(BM_ThenChain1000_Promises)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ThenChain1000_RawDispatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Independent100k_Promises)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Independent100k_RawDispatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv, "promises against the same work as raw dispatch tasks",
                                     {{"BM_ThenChain1000_Promises", "BM_ThenChain1000_RawDispatch"},
                                      {"BM_Independent100k_Promises", "BM_Independent100k_RawDispatch"}});
}
