// The guarded dictionary against a plain map behind a mutex (the baseline), one thread and four.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform-utilities/DUUMutableDictionary.h"

namespace {

// Builds the 256 keys "request-0" to "request-255" once; the vector is never freed, so the
// reference stays valid.
const std::vector<std::string>& keys() {
  static const auto* k = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < 256; ++i) v->push_back("request-" + std::to_string(i));
    return v;
  }();
  return *k;
}

// Every operation takes the same mutex, so readers wait on writers and on each other.
class MutexMap {
 public:
  // Returns a copy of the stored value, or nullopt when the key is absent.
  std::optional<std::int64_t> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::int64_t value, const std::string& key) {
    std::lock_guard lock(mutex_);
    // Inserts the key when absent and overwrites the value when present.
    map_[key] = value;
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Removing a key that is not there does nothing.
    map_.erase(key);
  }

 private:
  std::mutex mutex_;
  // std::less<> is a transparent comparator, so find also accepts types comparable to std::string
  // without building one.
  std::map<std::string, std::int64_t, std::less<>> map_;
};

// Three reads, one write and one removal per round, over 256 keys.
template <class Read, class Write, class Remove>
void mixedRound(std::size_t& i, Read read, Write write, Remove remove) {
  const auto& k = keys();
  // With one thread in steady state, round i writes key i and reads it back, while keys i + 1 and
  // i + 7 were removed 127 and 121 rounds earlier, so one read hits and two miss; i = 0 writes key
  // 0 and removes key 128.
  write(static_cast<std::int64_t>(i), k[i % k.size()]);
  benchmark::DoNotOptimize(read(k[(i + 1) % k.size()]));
  benchmark::DoNotOptimize(read(k[(i + 7) % k.size()]));
  benchmark::DoNotOptimize(read(k[i % k.size()]));
  remove(k[(i + 128) % k.size()]);
  // i is never wrapped; every use reduces it modulo the key count.
  ++i;
}

// The one dictionary is shared by all threads and by every repetition of both registrations, so
// entries left by one run are still there for the next; it is never freed.
DUUMutableDictionary<std::string, std::int64_t>* sharedDictionary() {
  static auto* d = new DUUMutableDictionary<std::string, std::int64_t>;
  return d;
}
MutexMap* sharedMutexMap() {
  static auto* m = new MutexMap;
  return m;
}

void BM_Dictionary_DUU(benchmark::State& state) {
  auto* d = sharedDictionary();
  // Starting offsets of 31 per thread put thread 1 at key 31 and thread 3 at key 93, so the four
  // threads begin on different keys but cross each other's ranges as they advance.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    mixedRound(
        i, [&](const std::string& key) { return d->objectForKey(key); },
        [&](std::int64_t v, const std::string& key) { d->setObject(v, key); },
        [&](const std::string& key) { d->removeObjectForKey(key); });
  }
  // Each round is five operations: one write, three reads and one removal.
  state.SetItemsProcessed(state.iterations() * 5);
}
void BM_Dictionary_MutexMapBaseline(benchmark::State& state) {
  auto* m = sharedMutexMap();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    mixedRound(
        i, [&](const std::string& key) { return m->get(key); },
        [&](std::int64_t v, const std::string& key) { m->set(v, key); },
        [&](const std::string& key) { m->remove(key); });
  }
  state.SetItemsProcessed(state.iterations() * 5);
}

// One name per thread count, so that the ratios pair the runs of the same count.
BENCHMARK(BM_Dictionary_DUU)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Dictionary_MutexMapBaseline)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// The same function under a separate name, so that its 4-thread results pair by name with the
// baseline's 4-thread run.
BENCHMARK(BM_Dictionary_DUU)
    ->Name("BM_Dictionary_DUU_4Threads")
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Dictionary_MutexMapBaseline)
    ->Name("BM_Dictionary_MutexMapBaseline_4Threads")
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
