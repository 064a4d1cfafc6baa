#pragma once
// An elastic pool of worker threads per QoS. A worker is started whenever a job arrives and no worker is
// idle (up to kMaxWorkersPerPool), and an idle worker ends after kIdleExitSeconds. A fixed-size pool
// would deadlock as soon as its tasks block on work queued behind them. Background workers run at nice
// 10, the others at the process's own priority, whichever thread's post started them.
#include "platform/dispatch/QueueImpl.h"

namespace platform::dispatch::detail {

inline constexpr int kMaxWorkersPerPool = 64;
inline constexpr double kIdleExitSeconds = 10.0;

void postToPool(QoS qos, Job job);

// For its lifetime, the calling thread runs at least at the priority of `qos`'s workers, if it can: it
// already does (its nice value is not above theirs), or it was raised to theirs and is put back at the
// end. A thread may raise its own priority only where the system lets it (privileged, or RLIMIT_NICE);
// elsewhere `reached()` is false and a task of a queue of that QoS is better left to that pool's workers.
class PriorityOfQueue {
 public:
  explicit PriorityOfQueue(QoS qos);
  ~PriorityOfQueue();
  PriorityOfQueue(const PriorityOfQueue&) = delete;
  PriorityOfQueue& operator=(const PriorityOfQueue&) = delete;

  bool reached() const { return reached_; }

 private:
  bool reached_ = false;
  bool raised_ = false;
  int previousNice_ = 0;
};

// Lets the workers of every pool finish the queued jobs, then joins them.
void joinPoolWorkers();

}  // namespace platform::dispatch::detail
