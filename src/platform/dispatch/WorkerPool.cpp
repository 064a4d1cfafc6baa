#include "platform/dispatch/WorkerPool.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/ThreadLabelsWriter.h"

namespace platform::dispatch::detail {
namespace {

// Background workers run at this nice value; the other pools at the nice value of the thread that first
// used the pools (the process's own priority).
constexpr int kBackgroundNice = 10;

thread_local bool tNiceKnown = false;
thread_local int tNice = 0;

int readThreadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
  return errno == 0 ? nice : 0;
}

// The calling thread's nice value, read once per thread: nothing here changes a thread's priority
// except a worker at its start, which records what it set.
int threadNice() {
  if (!tNiceKnown) {
    tNice = readThreadNice();
    tNiceKnown = true;
  }
  return tNice;
}

class WorkerPool;
// Hands the start of a worker to the thread kept for that (see WorkerStarter).
void requestWorkerStart(WorkerPool& pool);

// Idle workers wait on a stack and the most recently idle one is woken first: its cache and its CPU
// are still warm, and the others reach their idle time-out and end.
class WorkerPool {
 public:
  WorkerPool(const char* idleName, int nice) : idleName_(idleName), nice_(nice) {}

  void post(Job job) {
    std::vector<std::thread> finished;
    bool delegateStart = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->woken = true;
        worker->wake.notify_one();
      } else if (workers_.size() < kMaxWorkersPerPool) {
        // A new thread inherits its creator's nice value, and an unprivileged thread can never lower it
        // again: a thread below this pool's priority leaves the start to one that is not.
        if (threadNice() <= nice_) {
          startWorkerLocked();
        } else {
          delegateStart = true;
        }
      }
      finished.swap(finished_);
    }
    if (delegateStart) requestWorkerStart(*this);
    for (auto& t : finished) t.join();
  }

  // A start handed over by post: still needed unless a worker became idle or the jobs ran meanwhile.
  void startRequestedWorker() {
    std::lock_guard lock(mutex_);
    if (!jobs_.empty() && idle_.empty() && workers_.size() < kMaxWorkersPerPool) startWorkerLocked();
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
    // Started by a thread at the pool's priority or above: lowering is all that may be needed.
    if (threadNice() < nice_) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice_);
      tNice = readThreadNice();
    }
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

// One thread, made together with the pools by the first thread that uses them and so at the process's
// own priority, starts the workers that a thread of lower priority (a background worker, or a thread
// one made) would otherwise create at its own.
class WorkerStarter {
 public:
  WorkerStarter() {
    std::thread([this] { run(); }).detach();
  }

  void request(WorkerPool& pool) {
    std::lock_guard lock(mutex_);
    requests_.push_back(&pool);
    changed_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    pthread_setname_np(pthread_self(), "pool.starter");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !requests_.empty(); });
      WorkerPool* pool = requests_.front();
      requests_.pop_front();
      lock.unlock();
      pool->startRequestedWorker();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WorkerPool*> requests_;
};

struct Pools {
  explicit Pools(int baseNice)
      : pools{{"pool.background", std::max(baseNice, kBackgroundNice)},
              {"pool.utility", baseNice},
              {"pool.default", baseNice},
              {"pool.userinit", baseNice}} {}
  WorkerPool pools[4];
  WorkerStarter starter;
};

Pools& pools() {
  static auto* all = new Pools(threadNice());
  return *all;
}

WorkerPool& pool(QoS qos) { return pools().pools[static_cast<int>(qos)]; }

void requestWorkerStart(WorkerPool& pool) { pools().starter.request(pool); }

}  // namespace

void postToPool(QoS qos, Job job) { pool(qos).post(std::move(job)); }

void joinPoolWorkers() {
  for (QoS qos : {QoS::Background, QoS::Utility, QoS::Default, QoS::UserInitiated}) pool(qos).joinAll();
}

}  // namespace platform::dispatch::detail
