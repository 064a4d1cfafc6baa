#pragma once
// The simulation backend behind Simulation.h: one FIFO of ready jobs and one heap of alarms, run on the
// thread that made the Simulation against a virtual clock. Other threads may still post (the jobs wait
// for the simulation's thread) and wake a simulation that waits for them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DeadlineHeap.h"
#include "platform/dispatch/QueueImpl.h"

namespace platform::dispatch::detail {

class SimulationState {
 public:
  SimulationState(double startWallTime, std::uint64_t epoch);
  ~SimulationState();

  std::uint64_t epoch() const { return epoch_; }
  std::int64_t threadTid() const { return tid_; }

  // Any thread.
  void enqueue(Job job);
  std::uint64_t addAlarm(const Deadline& deadline, Task action);
  void cancelAlarm(std::uint64_t id);
  void poke();
  std::size_t pendingJobs() const;
  std::size_t pendingAlarms() const;

  // The simulation's thread only.
  std::size_t runUntilIdle();
  void advanceTo(double monotonicTime);
  bool runNextAlarm();
  // A wait: runs the simulation until ready() answers true (then true) or the deadline passes in virtual
  // time (then false). With nothing left to run and no deadline it waits for another thread.
  bool pump(const std::function<bool()>& ready, const Deadline& deadline);
  void setWallTime(double secondsSince1970);
  // Drops every job and alarm (the simulation ends).
  void discardAll();

 private:
  bool step();  // fires due alarms or runs one job; false when neither was possible
  // Moves the clock to the earliest alarm and fires it, when that alarm is due by `limit`.
  bool fireNextAlarm(double limit);
  void moveClockTo(double monotonicTime);
  double effectiveDeadline(const Deadline& deadline) const;

  const std::uint64_t epoch_;
  const std::int64_t tid_;
  mutable std::mutex mutex_;
  std::condition_variable external_;
  std::uint64_t events_ = 0;
  std::deque<Job> ready_;
  DeadlineHeap alarms_;
};

// The running simulation, if any. The fast checks below read one atomic.
std::shared_ptr<SimulationState> activeSimulation();
bool simulationActive();
bool onSimulationThread();
// Wakes a simulation that waits for another thread; nothing when none runs.
void notifySimulation();

}  // namespace platform::dispatch::detail
