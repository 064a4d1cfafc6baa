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

// Lets the workers of every pool finish the queued jobs, then joins them.
void joinPoolWorkers();

}  // namespace platform::dispatch::detail
