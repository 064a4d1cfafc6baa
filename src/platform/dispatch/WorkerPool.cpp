#include "platform/dispatch/WorkerPool.h"

#include <sys/resource.h>

#include <chrono>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/ThreadLabelsWriter.h"

namespace platform::dispatch::detail {
namespace {

// Idle workers wait on a stack and the most recently idle one is woken first: its cache and its CPU
// are still warm, and the others reach their idle time-out and end.
class WorkerPool {
 public:
  WorkerPool(const char* idleName, int nice) : idleName_(idleName), nice_(nice) {}

  void post(Job job) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->woken = true;
        worker->wake.notify_one();
      } else if (workers_.size() < kMaxWorkersPerPool) {
        startWorkerLocked();
      }
      finished.swap(finished_);
    }
    for (auto& t : finished) t.join();
  }

  void joinAll() {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      for (Worker* w : idle_) w->wake.notify_one();
      allStopped_.wait(lock, [&] { return workers_.empty(); });
      finished.swap(finished_);
      stopping_ = false;
    }
    for (auto& t : finished) t.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    bool woken = false;
  };

  void startWorkerLocked() {
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->thread = std::thread([this, worker] { workerMain(worker); });
  }

  void workerMain(Worker* self) {
    markPoolWorker(idleName_);
    if (nice_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        // While a simulation exists every queue runs on its thread, also work queued here before it began.
        if (auto sim = simulationActive() ? activeSimulation() : nullptr) {
          sim->enqueue(std::move(job));
          lock.lock();
          continue;
        }
        if (job.run()) {
          // A drain after a full batch goes behind the waiting jobs; this worker takes the next one.
          lock.lock();
          jobs_.push_back(std::move(job));
          continue;
        }
        job = Job{};  // the task's captures die outside the pool's lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      self->woken = false;
      idle_.push_back(self);
      const bool woken = self->wake.wait_for(lock, std::chrono::duration<double>(kIdleExitSeconds),
                                             [&] { return self->woken || stopping_; });
      if (!self->woken) {
        std::erase(idle_, self);
        if (!woken && jobs_.empty()) break;  // idle for too long
      }
    }
    // A thread cannot join itself: the next post (or joinAll) joins it.
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (&*it == self) {
        finished_.push_back(std::move(it->thread));
        workers_.erase(it);
        break;
      }
    }
    if (workers_.empty()) allStopped_.notify_all();
  }

  const char* const idleName_;
  const int nice_;
  std::mutex mutex_;
  std::condition_variable allStopped_;
  std::deque<Job> jobs_;
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;
  std::vector<std::thread> finished_;
  bool stopping_ = false;
};

WorkerPool& pool(QoS qos) {
  static auto* pools = new WorkerPool[4]{
      {"pool.background", 10}, {"pool.utility", 0}, {"pool.default", 0}, {"pool.userinit", 0}};
  return pools[static_cast<int>(qos)];
}

}  // namespace

void postToPool(QoS qos, Job job) { pool(qos).post(std::move(job)); }

void joinPoolWorkers() {
  for (QoS qos : {QoS::Background, QoS::Utility, QoS::Default, QoS::UserInitiated}) pool(qos).joinAll();
}

}  // namespace platform::dispatch::detail
