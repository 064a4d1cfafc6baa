#pragma once
// Delayed actions ordered by deadline, for the timer thread and for the simulation. Monotonic and wall
// deadlines sit in two heaps because a jump of the wall clock reorders them against each other; a wall
// deadline is compared with the wall clock each time it is looked at. Not thread-safe: the owner locks.
#include <cstdint>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch::detail {

class DeadlineHeap {
 public:
  // Deadlines that never come (forever) are not stored: answers 0 for them.
  std::uint64_t add(const Deadline& deadline, Task action);
  // The action, if it was still waiting (so the caller can destroy it outside its lock).
  Task remove(std::uint64_t id);

  // The earliest deadline as a monotonic time, given both clocks now.
  std::optional<double> next(double monotonicNow, double wallNow);
  // Removes and answers the actions that are due, earliest first (ties in the order they were added).
  std::vector<Task> takeDue(double monotonicNow, double wallNow);
  // Removes the earliest action, due or not, with its deadline as a monotonic time.
  std::optional<std::pair<double, Task>> takeNext(double monotonicNow, double wallNow);
  bool hasWallDeadlines();
  std::size_t size() const { return actions_.size(); }
  // Every waiting action, for a simulation that ends.
  std::vector<Task> takeAll();

 private:
  struct Entry {
    double at;
    std::uint64_t id;
    bool operator>(const Entry& o) const { return at != o.at ? at > o.at : id > o.id; }
  };
  using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;
  struct Earliest {
    Heap* heap;
    double when;  // as a monotonic time
  };
  std::optional<Earliest> earliest(double monotonicNow, double wallNow);
  Task take(Heap& heap);

  Heap monotonic_;
  Heap wall_;
  std::unordered_map<std::uint64_t, Task> actions_;
  std::uint64_t nextId_ = 1;
};

}  // namespace platform::dispatch::detail
