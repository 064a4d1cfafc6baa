/*
 * Builds the facade's shared state and its queues, and supplies the queue primitives.
 * dispatchAsyncOnSerialQueue runs work on the serial queue directly. queueOperationWithBlock
 * instead holds work in the suspended operation queue, which forwards it to the serial queue in
 * order only after unsuspendOperationQueue. The file also converts between parameter inputs and
 * plain dictionaries.
 */
#include "measurement/analytics/MSRAnalyticsState.h"

#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/engine/MSRMeasurement.h"
#include "platform/clock/Clock.h"

using platform::dispatch::Queue;

// loadTimestamp starts as the time the state is first built, until setLoadTimestamp replaces it.
MSRAnalyticsState::MSRAnalyticsState()
    : loadTimestamp(platform::clock::wallTime()),
      serialQueue(Queue::serialTargeting(kMSRAnalyticsQueueLabel, Queue::global(platform::dispatch::QoS::Background))),
      operationQueue(Queue::serial(kMSRAnalyticsOperationQueueLabel)),
      timestampQueue(Queue::serial(kMSRAnalyticsTimestampQueueLabel)),
      defaults(std::make_shared<MSRUserDefaults>(kMSRAnalyticsSuiteName)) {
  // Work that needs the engine waits here until start-up releases it.
  operationQueue.suspend();
}

MSRAnalyticsState& MSRAnalyticsSharedState() {
  // The state is heap-allocated and never deleted, so no destructor runs at exit, and static
  // initialization makes the first call thread-safe.
  static auto* state = new MSRAnalyticsState();
  return *state;
}

MSRMonitor& MSRAnalyticsMonitor() { return MSRMeasurement::monitor(); }

double MSRAnalyticsNow() { return platform::clock::wallTime(); }

const Queue& MSRAnalytics::queue() { return MSRAnalyticsSharedState().serialQueue; }

void MSRAnalytics::dispatchAsyncOnSerialQueue(Block block) {
  if (!block) return;
  queue().async(std::move(block));
}

void MSRAnalytics::queueOperationWithBlock(Block block) {
  if (!block) return;
  auto& state = MSRAnalyticsSharedState();
  // Once start-up has been refused nothing will ever release the queue; holding calls would only grow it.
  if (state.startRefused.load()) {
    // The exchange makes the warning appear once, however many calls are dropped.
    if (!state.refusedCallLogged.exchange(true)) {
      MSRAnalyticsMonitor().logWithLevel(4, 25060, "Analytics did not start. Calls that need it are dropped");
    }
    return;
  }
  // The forwarding hop keeps the operation queue's order: held blocks reach the serial queue in
  // the order they were queued.
  state.operationQueue.async([block = std::move(block)]() mutable { dispatchAsyncOnSerialQueue(std::move(block)); });
}

void MSRAnalytics::unsuspendOperationQueue() {
  auto& state = MSRAnalyticsSharedState();
  if (state.operationQueueReleased.exchange(true)) return;  // resuming twice would unbalance the queue
  state.operationQueue.resume();
}

bool MSRAnalytics::isCurrentQueueSerialQueue() {
  const auto label = Queue::currentLabel();
  // Detection is by label, so any queue carrying the same label counts as the serial queue.
  return label && *label == kMSRAnalyticsQueueLabel;
}

double MSRAnalytics::loadTimestamp() {
  auto& state = MSRAnalyticsSharedState();
  std::lock_guard lock(state.loadTimestampLock);
  return state.loadTimestamp;
}

void MSRAnalytics::setLoadTimestamp(double timestamp) {
  auto& state = MSRAnalyticsSharedState();
  std::lock_guard lock(state.loadTimestampLock);
  state.loadTimestamp = timestamp;
}

MSRParameterInput MSRParameterInputFromDict(const platform::Value::Dict& dict) {
  MSRParameterInput input;
  for (const auto& [key, value] : dict) input.emplace(key, MSRParameterObject(value));
  return input;
}

platform::Value::Dict MSRDictFromParameterInput(const MSRParameterInput& input) {
  platform::Value::Dict dict;
  for (const auto& [key, object] : input) {
    // Each entry is either a plain value or an MSRValue, and MSRValue entries are unwrapped so the
    // dictionary holds plain values only.
    if (const auto* plain = std::get_if<platform::Value>(&object)) {
      dict.emplace(key, *plain);
    } else {
      dict.emplace(key, std::get<MSRValue>(object).value());
    }
  }
  return dict;
}
