/*
 * Each action lives in a map keyed by id, and its deadline in one of two min-heaps. Removing
 * erases only the map entry, so stale heap entries are popped lazily whenever the earliest entry
 * is sought. Wall deadlines are converted to monotonic time each time they are compared, so the
 * answer follows jumps of the wall clock.
 */
#include "platform/dispatch/DeadlineHeap.h"

#include <cmath>

namespace platform::dispatch::detail {

std::uint64_t DeadlineHeap::add(const Deadline& deadline, Task action) {
  // NaN and infinite deadlines are refused; ids start at 1, so 0 always means "not stored".
  if (std::isnan(deadline.at) || deadline.at == HUGE_VAL) return 0;
  const std::uint64_t id = nextId_++;
  (deadline.kind == Deadline::Kind::Wall ? wall_ : monotonic_).push(Entry{deadline.at, id});
  actions_.emplace(id, std::move(action));
  return id;
}

Task DeadlineHeap::remove(std::uint64_t id) {
  auto it = actions_.find(id);
  if (it == actions_.end()) return {};
  Task action = std::move(it->second);
  actions_.erase(it);
  return action;
}

std::optional<DeadlineHeap::Earliest> DeadlineHeap::earliest(double monotonicNow, double wallNow) {
  for (Heap* heap : {&monotonic_, &wall_}) {
    while (!heap->empty() && !actions_.count(heap->top().id)) heap->pop();  // removed ones
  }
  std::optional<Earliest> best;
  if (!monotonic_.empty()) best = Earliest{&monotonic_, monotonic_.top().at};
  if (!wall_.empty()) {
    // Example: a wall deadline at 1000 with wall now 990 and monotonic now 50 gives when = 60.
    const double when = monotonicNow + (wall_.top().at - wallNow);
    // On equal times the smaller id, the earlier add, wins, matching the order within one heap;
    // monotonic_ is non-empty here whenever best is set.
    if (!best || when < best->when || (when == best->when && wall_.top().id < monotonic_.top().id)) {
      best = Earliest{&wall_, when};
    }
  }
  return best;
}

Task DeadlineHeap::take(Heap& heap) {
  const std::uint64_t id = heap.top().id;
  heap.pop();
  return remove(id);
}

std::optional<double> DeadlineHeap::next(double monotonicNow, double wallNow) {
  if (auto e = earliest(monotonicNow, wallNow)) return e->when;
  return std::nullopt;
}

std::vector<Task> DeadlineHeap::takeDue(double monotonicNow, double wallNow) {
  std::vector<Task> due;
  for (auto e = earliest(monotonicNow, wallNow); e && e->when <= monotonicNow; e = earliest(monotonicNow, wallNow)) {
    due.push_back(take(*e->heap));
  }
  return due;
}

std::optional<std::pair<double, Task>> DeadlineHeap::takeNext(double monotonicNow, double wallNow) {
  auto e = earliest(monotonicNow, wallNow);
  if (!e) return std::nullopt;
  return std::make_pair(e->when, take(*e->heap));
}

bool DeadlineHeap::hasWallDeadlines() {
  // The clock values do not matter: the call only pops removed entries so that emptiness reflects
  // live wall deadlines.
  earliest(0, 0);
  return !wall_.empty();
}

std::vector<Task> DeadlineHeap::takeAll() {
  std::vector<Task> all;
  for (auto& [id, action] : actions_) all.push_back(std::move(action));
  actions_.clear();
  monotonic_ = Heap();
  wall_ = Heap();
  return all;
}

}  // namespace platform::dispatch::detail
