/*
 * Runs queue work and timers on one thread against a virtual clock. A Simulation installs one
 * SimulationState in the registry and sets gActive, so submit and the queues route jobs into it
 * instead of the worker pool or main binding. The state keeps a FIFO of jobs and a set of alarms;
 * step runs due alarms or one job, and runUntilIdle, advanceTo, runNextAlarm and pump combine step
 * with fireNextAlarm, which moves the clock to the next alarm before running it. events_ counts
 * each enqueue, alarm and poke, so a blocked pump wakes when another thread adds something. Only
 * one Simulation exists at a time.
 */
#include "platform/dispatch/Simulation.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/ThreadLabelsWriter.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {
namespace detail {
namespace {

// The virtual clock lives for the whole process: other threads may still read it while a simulation
// ends.
class VirtualClock final : public clock::TimeSource {
 public:
  // Wall time is an offset from monotonic time, so moving monotonic time moves wall time equally:
  // after reset(1000, 5000), setMonotonic(1003) makes wall 5003.
  double wall() const override { return monotonic_.load() + wallOffset_.load(); }
  double monotonic() const override { return monotonic_.load(); }
  void reset(double monotonic, double wall) {
    monotonic_.store(monotonic);
    wallOffset_.store(wall - monotonic);
  }
  void setMonotonic(double t) { monotonic_.store(t); }
  // Only the offset changes, so monotonic time and monotonic deadlines stay put.
  void setWall(double t) { wallOffset_.store(t - monotonic_.load()); }

 private:
  std::atomic<double> monotonic_{0};
  std::atomic<double> wallOffset_{0};
};

VirtualClock& virtualClock() {
  static auto* c = new VirtualClock;
  return *c;
}

// Virtual monotonic time starts here, far from 0 so that "0 = never" sentinels stay distinct.
constexpr double kStartMonotonic = 1000.0;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<SimulationState> active;
  Simulation* object = nullptr;
  std::uint64_t epochs = 0;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}
// gActive lets hot paths test for a simulation without taking the registry mutex.
std::atomic<bool> gActive{false};
std::atomic<std::int64_t> gActiveTid{0};

}  // namespace

std::shared_ptr<SimulationState> activeSimulation() {
  if (!gActive.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(registry().mutex);
  return registry().active;
}

bool simulationActive() { return gActive.load(std::memory_order_acquire); }

bool onSimulationThread() {
  return gActive.load(std::memory_order_acquire) && gActiveTid.load(std::memory_order_relaxed) == currentTid();
}

void notifySimulation() {
  if (auto sim = activeSimulation()) sim->poke();
}

// Each new simulation restarts the process-wide virtual clock at kStartMonotonic and the given
// wall time.
SimulationState::SimulationState(double startWallTime, std::uint64_t epoch) : epoch_(epoch), tid_(currentTid()) {
  virtualClock().reset(kStartMonotonic, startWallTime);
}

SimulationState::~SimulationState() { discardAll(); }

void SimulationState::enqueue(Job job) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(job));
  ++events_;
  external_.notify_all();
}

std::uint64_t SimulationState::addAlarm(const Deadline& deadline, Task action) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = alarms_.add(deadline, std::move(action));
  ++events_;
  external_.notify_all();
  return id;
}

void SimulationState::cancelAlarm(std::uint64_t id) {
  Task action;
  std::lock_guard lock(mutex_);
  // action is declared before the lock, so the removed action is destroyed after the lock is
  // released; its destructor may then post without blocking on mutex_.
  action = alarms_.remove(id);
}

void SimulationState::poke() {
  std::lock_guard lock(mutex_);
  ++events_;
  external_.notify_all();
}

std::size_t SimulationState::pendingJobs() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t SimulationState::pendingAlarms() const {
  std::lock_guard lock(mutex_);
  return alarms_.size();
}

bool SimulationState::step() {
  const auto& clock = virtualClock();
  std::vector<Task> due;
  Job job;
  {
    std::lock_guard lock(mutex_);
    // All alarms already due run in one step, before any further job.
    due = alarms_.takeDue(clock.monotonic(), clock.wall());
    if (due.empty()) {
      if (ready_.empty()) return false;
      job = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  if (!due.empty()) {
    // Actions run outside the lock, so they may post or add alarms.
    for (auto& action : due) action();
    return true;
  }
  // A drain that stopped after a full batch goes to the back, behind jobs queued meanwhile.
  if (job.run()) enqueue(std::move(job));
  return true;
}

void SimulationState::moveClockTo(double monotonicTime) {
  // The clock never moves back: an earlier time is ignored.
  if (monotonicTime > virtualClock().monotonic()) virtualClock().setMonotonic(monotonicTime);
}

double SimulationState::effectiveDeadline(const Deadline& deadline) const {
  if (deadline.at == HUGE_VAL) return HUGE_VAL;
  if (deadline.kind == Deadline::Kind::Monotonic) return deadline.at;
  // A wall deadline maps by its distance from wall now: at monotonic 1000 and wall 5000, wall 5003
  // becomes 1003.
  return virtualClock().monotonic() + (deadline.at - virtualClock().wall());
}

std::size_t SimulationState::runUntilIdle() {
  const std::size_t before = tasksRunOnThisThread();
  while (step()) {
  }
  // The result is the rise in this thread's task count across the loop.
  return tasksRunOnThisThread() - before;
}

bool SimulationState::fireNextAlarm(double limit) {
  double when = 0;
  Task action;
  {
    std::lock_guard lock(mutex_);
    const auto& clock = virtualClock();
    auto next = alarms_.next(clock.monotonic(), clock.wall());
    // Alarms after limit stay pending.
    if (!next || *next > limit) return false;
    auto taken = alarms_.takeNext(clock.monotonic(), clock.wall());
    when = taken->first;
    action = std::move(taken->second);
  }
  // The clock moves before the action runs, so the action sees its own fire time as now.
  moveClockTo(when);
  action();
  return true;
}

void SimulationState::advanceTo(double monotonicTime) {
  // Example: at 1000 with alarms at 1002 and 1010, advanceTo(1005) fires the 1002 alarm with the
  // clock at 1002, runs what it posted, then sets the clock to 1005, leaving the 1010 alarm
  // pending.
  do {
    while (step()) {
    }
  } while (fireNextAlarm(monotonicTime));
  moveClockTo(monotonicTime);
  while (step()) {
  }
}

bool SimulationState::runNextAlarm() {
  while (step()) {
  }
  if (!fireNextAlarm(HUGE_VAL)) return false;
  while (step()) {
  }
  return true;
}

bool SimulationState::pump(const std::function<bool()>& ready, const Deadline& deadline) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // events_ is read before ready() is checked, so an event arriving after that check changes
      // the count and the wait below returns at once.
      seen = events_;
    }
    if (ready()) return true;
    if (step()) continue;
    const double limit = effectiveDeadline(deadline);
    if (fireNextAlarm(limit)) continue;
    // With a finite deadline and no alarm due before it, virtual time jumps to the deadline and
    // ready() gives the final answer.
    if (limit != HUGE_VAL) {
      moveClockTo(limit);
      return ready();
    }
    // Nothing here can make progress: only another thread can (a post, a signal, an alarm).
    std::unique_lock lock(mutex_);
    external_.wait(lock, [&] { return events_ != seen; });
  }
}

void SimulationState::setWallTime(double secondsSince1970) {
  virtualClock().setWall(secondsSince1970);
  poke();
}

void SimulationState::discardAll() {
  // Dropping work may post more (destructors of captured state); those posts land here again until the
  // simulation is uninstalled, so repeat until nothing is left.
  for (int round = 0; round < 100; ++round) {
    std::deque<Job> jobs;
    std::vector<Task> alarms;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(ready_);
      alarms = alarms_.takeAll();
    }
    if (jobs.empty() && alarms.empty()) return;
    // Drain jobs abandon their queues; tasks and alarm actions are destroyed when jobs and alarms
    // leave scope at the end of the round, outside the lock.
    for (auto& job : jobs) job.abandon();
  }
}

}  // namespace detail

namespace {
void requireSimulationThread() {
  PLATFORM_PRECONDITION(detail::onSimulationThread(),
                        "a Simulation is driven from the thread that made it");
}
}  // namespace

struct Simulation::State {
  std::shared_ptr<detail::SimulationState> core;
};

Simulation::Simulation(double startWallTime) : state_(std::make_unique<State>()) {
  auto& r = detail::registry();
  {
    std::lock_guard lock(r.mutex);
    PLATFORM_PRECONDITION(!r.active, "only one Simulation may exist at a time");
    state_->core = std::make_shared<detail::SimulationState>(startWallTime, ++r.epochs);
    r.active = state_->core;
    r.object = this;
    detail::gActiveTid.store(detail::currentTid(), std::memory_order_relaxed);
    // gActive is stored last, with release, so a thread that sees it true also sees gActiveTid.
    detail::gActive.store(true, std::memory_order_release);
  }
  clock::setTimeSource(&detail::virtualClock());
  // Called after installation, so the main queue's pending work is enqueued into this simulation.
  detail::mainQueueImpl()->adoptIntoSimulation();
}

Simulation::~Simulation() {
  auto& r = detail::registry();
  {
    std::lock_guard lock(r.mutex);
    // gActive is cleared first, so work posted while discardAll drops jobs goes to the pool or
    // main binding instead of this simulation.
    detail::gActive.store(false, std::memory_order_release);
    r.active.reset();
    r.object = nullptr;
  }
  clock::setTimeSource(nullptr);
  // Copies of core may still be held by callers of activeSimulation, so the remaining work is
  // discarded now rather than when the last copy goes.
  state_->core->discardAll();
}

std::size_t Simulation::runUntilIdle() {
  requireSimulationThread();
  detail::LoopFrame loop;
  return state_->core->runUntilIdle();
}

// A zero or negative step leaves the time unchanged but still runs ready work and alarms already
// due.
void Simulation::advance(Seconds by) { advanceTo(now() + (by > 0 ? by : 0)); }

void Simulation::advanceTo(double monotonicTime) {
  requireSimulationThread();
  detail::LoopFrame loop;
  state_->core->advanceTo(monotonicTime);
}

bool Simulation::runNextTimer() {
  requireSimulationThread();
  detail::LoopFrame loop;
  return state_->core->runNextAlarm();
}

double Simulation::now() const { return detail::virtualClock().monotonic(); }
double Simulation::wallNow() const { return detail::virtualClock().wall(); }
void Simulation::setWallTime(double secondsSince1970) { state_->core->setWallTime(secondsSince1970); }
std::size_t Simulation::pendingTasks() const { return state_->core->pendingJobs(); }
std::size_t Simulation::pendingTimers() const { return state_->core->pendingAlarms(); }

// Null when no Simulation exists.
Simulation* Simulation::current() {
  std::lock_guard lock(detail::registry().mutex);
  return detail::registry().object;
}

}  // namespace platform::dispatch
