#pragma once
// Deterministic dispatch for tests: while a Simulation exists, every queue (the main queue included) runs
// on the thread that made it, in a fixed order, against a virtual clock that also answers
// platform::clock. Waits (Semaphore, Group, sync, OperationQueue) on that thread run the simulation
// instead of blocking; a wait whose deadline passes in virtual time answers false.
// Make it at the start of a test case, before the test's queues get work; only one may exist at a time.
// Work still pending when it is destroyed is dropped. Other threads may post meanwhile: their work waits
// for the simulation's thread, and a wait with nothing left to run sleeps until another thread posts.
#include <cstddef>
#include <memory>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch {

class Simulation {
 public:
  explicit Simulation(double startWallTime = 1'700'000'000.0);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Runs every task that is ready now, including the tasks they post; answers how many ran.
  std::size_t runUntilIdle();
  // Moves the virtual clock forward, firing timers and delayed work in deadline order as it goes.
  void advance(Seconds by);
  void advanceTo(double monotonicTime);
  // Advances to the next deadline and runs what becomes ready; false when nothing is scheduled.
  bool runNextTimer();

  double now() const;        // virtual monotonic time
  double wallNow() const;    // virtual wall time
  void setWallTime(double secondsSince1970);  // a jump of the wall clock (wall deadlines follow it)
  // Units of work ready to run now (a serial queue's backlog counts once), and delayed work waiting.
  std::size_t pendingTasks() const;
  std::size_t pendingTimers() const;

  static Simulation* current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::dispatch
