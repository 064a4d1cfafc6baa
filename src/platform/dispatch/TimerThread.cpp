#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/dispatch/Alarms.h"
#include "platform/dispatch/DeadlineHeap.h"
#include "platform/dispatch/SimulationState.h"

namespace platform::dispatch::detail {
namespace {

double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One thread sleeps until the earliest deadline. It reads the real clocks directly: platform::clock may
// answer a simulation's virtual time, whose alarms never come here. While a wall deadline waits, the
// thread wakes at least once a second to notice jumps of the wall clock.
class TimerThread {
 public:
  std::uint64_t add(const Deadline& deadline, Task action) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = heap_.add(deadline, std::move(action));
    if (id == 0) return 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_one();
    return id;
  }

  void cancel(std::uint64_t id) {
    Task action;
    std::lock_guard lock(mutex_);
    action = heap_.remove(id);
    // `action` dies after the lock is released (declared first).
  }

  void join() {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_one();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const double mono = readClock(CLOCK_MONOTONIC);
      const double wall = readClock(CLOCK_REALTIME);
      auto due = heap_.takeDue(mono, wall);
      if (!due.empty()) {
        lock.unlock();
        for (auto& action : due) action();
        due.clear();
        lock.lock();
        continue;
      }
      auto next = heap_.next(mono, wall);
      if (!next) {
        changed_.wait(lock);
        continue;
      }
      double sleep = *next - mono;
      if (heap_.hasWallDeadlines() && sleep > 1.0) sleep = 1.0;
      if (sleep > 3600.0) sleep = 3600.0;
      changed_.wait_for(lock, std::chrono::duration<double>(sleep));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  DeadlineHeap heap_;
  std::thread thread_;
  bool stopping_ = false;
};

TimerThread& timerThread() {
  static auto* t = new TimerThread;
  return *t;
}

}  // namespace

AlarmToken scheduleAlarm(const Deadline& deadline, Task action) {
  if (auto sim = activeSimulation()) return AlarmToken{sim->addAlarm(deadline, std::move(action)), sim->epoch()};
  return AlarmToken{timerThread().add(deadline, std::move(action)), 0};
}

void cancelAlarm(AlarmToken token) {
  if (!token) return;
  if (token.simulation == 0) {
    timerThread().cancel(token.id);
  } else if (auto sim = activeSimulation(); sim && sim->epoch() == token.simulation) {
    sim->cancelAlarm(token.id);
  }
}

void joinTimerThread() { timerThread().join(); }

}  // namespace platform::dispatch::detail
