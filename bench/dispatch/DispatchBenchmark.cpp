// The dispatch layer against what a hand-written equivalent costs, measured in the same run:
//   - a serial queue (round trip: post and wait for the task; throughput: N posts, then wait for the
//     last) against a plain mutex + condition-variable queue drained by one thread;
//   - main-queue latency through GLib (a GMainLoop on its own thread, posts from the benchmark thread)
//     against g_idle_add and g_main_context_invoke of the same work.
// Every variant signals completion through the same Latch. Prints ratio ours / baseline at the end.
#include <benchmark/benchmark.h>

#include "Latch.h"
#include "RatioReporter.h"
#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace {

using namespace platform::dispatch;

using benchsupport::Latch;

// The baseline: one thread draining a mutex + condition-variable FIFO of std::function.
class PlainQueue {
 public:
  PlainQueue() : thread_([this] { run(); }) {}
  ~PlainQueue() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

constexpr int kBatch = 1000;

void BM_SerialRoundTrip_Dispatch(benchmark::State& state) {
  auto queue = Queue::serial("bench.roundtrip");
  Latch latch;
  for (auto _ : state) {
    queue.async([&] { latch.open(); });
    latch.waitAndClose();
  }
}

void BM_SerialRoundTrip_Baseline(benchmark::State& state) {
  PlainQueue queue;
  Latch latch;
  for (auto _ : state) {
    queue.post([&] { latch.open(); });
    latch.waitAndClose();
  }
}

void BM_SerialSync_Dispatch(benchmark::State& state) {
  auto queue = Queue::serial("bench.sync");
  int value = 0;
  for (auto _ : state) queue.sync([&] { ++value; });
  benchmark::DoNotOptimize(value);
}

void BM_SerialThroughput_Dispatch(benchmark::State& state) {
  auto queue = Queue::serial("bench.throughput");
  Latch latch;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i) queue.async([&] { ++counter; });
    queue.async([&] { latch.open(); });
    latch.waitAndClose();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(counter);
}

void BM_SerialThroughput_Baseline(benchmark::State& state) {
  PlainQueue queue;
  Latch latch;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i) queue.post([&] { ++counter; });
    queue.post([&] { latch.open(); });
    latch.waitAndClose();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  benchmark::DoNotOptimize(counter);
}

// A GMainLoop on the default context, on a thread of its own that is the main thread of the binding.
GMainContext* loopContext() {
  static GMainContext* context = [] {
    auto* ready = new Latch;
    std::thread([ready] {
      GMainContext* ctx = g_main_context_default();
      g_main_context_acquire(ctx);
      bindMainQueueToGLib(ctx);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      ready->open();
      g_main_loop_run(loop);
    }).detach();
    ready->waitAndClose();
    return g_main_context_default();
  }();
  return context;
}

gboolean openLatch(gpointer latch) {
  static_cast<Latch*>(latch)->open();
  return G_SOURCE_REMOVE;
}

void BM_MainQueueLatency_Dispatch(benchmark::State& state) {
  loopContext();
  Latch latch;
  for (auto _ : state) {
    Queue::main().async([&] { latch.open(); });
    latch.waitAndClose();
  }
}

void BM_MainQueueLatency_GIdleAdd(benchmark::State& state) {
  loopContext();
  Latch latch;
  for (auto _ : state) {
    g_idle_add(openLatch, &latch);
    latch.waitAndClose();
  }
}

void BM_MainQueueLatency_GMainContextInvoke(benchmark::State& state) {
  GMainContext* context = loopContext();
  Latch latch;
  for (auto _ : state) {
    g_main_context_invoke(context, openLatch, &latch);
    latch.waitAndClose();
  }
}

BENCHMARK(BM_SerialRoundTrip_Dispatch)->UseRealTime();
BENCHMARK(BM_SerialRoundTrip_Baseline)->UseRealTime();
BENCHMARK(BM_SerialSync_Dispatch)->UseRealTime();
BENCHMARK(BM_SerialThroughput_Dispatch)->UseRealTime();
BENCHMARK(BM_SerialThroughput_Baseline)->UseRealTime();
BENCHMARK(BM_MainQueueLatency_Dispatch)->UseRealTime();
BENCHMARK(BM_MainQueueLatency_GIdleAdd)->UseRealTime();
BENCHMARK(BM_MainQueueLatency_GMainContextInvoke)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv, "time per iteration",
                                     {{"BM_SerialRoundTrip_Dispatch", "BM_SerialRoundTrip_Baseline"},
                                      {"BM_SerialSync_Dispatch", "BM_SerialRoundTrip_Baseline"},
                                      {"BM_SerialThroughput_Dispatch", "BM_SerialThroughput_Baseline"},
                                      {"BM_MainQueueLatency_Dispatch", "BM_MainQueueLatency_GIdleAdd"},
                                      {"BM_MainQueueLatency_Dispatch", "BM_MainQueueLatency_GMainContextInvoke"}});
}
