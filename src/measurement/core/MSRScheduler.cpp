#include "measurement/core/MSRScheduler.h"

#include "measurement/core/MSRMonitor.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"

namespace {

MSRMonitorException monitorException(const platform::NamedException& exception) {
  return MSRMonitorException{exception.name(), exception.reason(), {}};
}

}  // namespace

MSRScheduler::MSRScheduler(std::string_view workerQueueLabel, MSRMonitor* monitor)
    : workerQueue_(platform::dispatch::Queue::serial(std::string(workerQueueLabel), platform::dispatch::QoS::Background)),
      monitor_(monitor) {}

MSRMonitor& MSRScheduler::monitor() const { return monitor_ ? *monitor_ : MSRMeasurementMonitor(); }

void MSRScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block) {
  if (!block) {
    monitor().logWithLevel(1, 30005,
                           platform::format("Nil block dispatched asynchronously on worker queue. Block ID=%@.", blockID));
    return;
  }
  MSRMonitor* monitor = &this->monitor();
  workerQueue_.async([monitor, id = std::string(blockID), block = std::move(block)] {
    try {
      block();
    } catch (const platform::NamedException& exception) {
      monitor->logWithLevel(1, 30000, platform::format("Exception on worker queue. Block ID=%@. Exception", id),
                            monitorException(exception));
    }
  });
}

void MSRScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block) {
  if (!block) {
    monitor().logWithLevel(1, 30002,
                           platform::format("Nil block dispatched synchronously on worker queue. Block ID=%@.", blockID));
    return;
  }
  bool completed = false;
  auto run = [&] {
    try {
      block();
      completed = true;
    } catch (const platform::NamedException& exception) {
      monitor().logWithLevel(
          1, 30003,
          platform::format("Exception on worker queue when processing sync block. Block ID=%@. Exception", blockID),
          monitorException(exception));
    }
  };
  // Waiting for the worker queue from a block on it would wait forever: such a block runs in place.
  if (workerQueue_.isCurrent()) {
    run();
  } else {
    workerQueue_.sync(run);
  }
  if (!completed) monitor().logWithLevel(4, 30004, platform::format("Synchronous task failed. Block ID=%@", blockID));
}

bool MSRScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName, MSRMonitor* monitor) {
  // On the main thread, work runs on the main queue; asking for the queue also keeps the check true where
  // every queue shares one thread (the dispatch simulation), instead of complaining about all of them.
  if (!platform::dispatch::Queue::main().isCurrent()) return true;
  const std::string name = methodName.empty() ? "<empty method name>" : std::string(methodName);
  (monitor ? *monitor : MSRMeasurementMonitor())
      .logWithLevel(1, 30001, platform::format("Method %@ should execute on background thread", name));
  return false;
}
