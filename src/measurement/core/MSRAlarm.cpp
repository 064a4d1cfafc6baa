/*
 * Runs one block once after a delay on a given queue. runAfterDelay cancels any pending run,
 * records the due time and starts a timer whose handler holds the alarm; cancel stops that timer
 * and clears the due time. A set due time is what cancel treats as pending.
 */
#include "measurement/core/MSRAlarm.h"

#include "measurement/core/MSRMonitor.h"
#include "platform/clock/Clock.h"

std::shared_ptr<MSRAlarm> MSRAlarm::make(platform::dispatch::Queue queue, std::string_view name,
                                         MSRMonitor* monitor) {
  return std::make_shared<MSRAlarm>(std::move(queue), name.empty() ? std::string("Timer") : std::string(name),
                                    monitor);
}

MSRAlarm::MSRAlarm(platform::dispatch::Queue queue, std::string name, MSRMonitor* monitor)
    : queue_(std::move(queue)), name_(std::move(name)), monitor_(monitor) {}

MSRAlarm::~MSRAlarm() { cancel(); }

MSRMonitor& MSRAlarm::monitor() const { return monitor_ ? *monitor_ : MSRMeasurementMonitor(); }

bool MSRAlarm::hasActiveTimer() const { return timer_ && !timer_->isCancelled(); }

void MSRAlarm::runAfterDelay(double delaySeconds, std::function<void()> block) {
  // An empty block is logged and dropped before cancel is reached, so a run already pending stays
  // scheduled.
  if (!block) {
    monitor().logWithLevel(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  cancel();
  scheduledTimestamp_ = platform::clock::wallTime() + delaySeconds;
  // The handler keeps the alarm alive until it has run or the timer is cancelled.
  auto self = shared_from_this();
  timer_ = platform::dispatch::Timer::make(
      queue_, platform::dispatch::Deadline::wallIn(delaySeconds), std::nullopt, 0,
      [self, block = std::move(block)]() mutable {
        // Taken out of the handler first: cancelling below releases the handler itself.
        auto alarm = std::move(self);
        auto run = std::move(block);
        alarm->monitor().logWithLevel(7, 2001, alarm->name_ + " fired");
        // Cancelling before running clears the due time, so the block may call runAfterDelay again
        // without this handler cancelling the new timer.
        alarm->cancel();
        run();
      });
  if (timer_) timer_->resume();
  monitor().logWithLevel(7, 2002, name_ + " scheduled to fire in approx. (s)", delaySeconds);
}

void MSRAlarm::cancel() {
  // With nothing pending, a repeated cancel returns here and logs nothing.
  if (!scheduledTimestamp_) return;
  monitor().logWithLevel(7, 2003, name_ + " canceled");
  if (hasActiveTimer()) {
    timer_->cancel();
  } else {
    monitor().logWithLevel(4, 2004, name_ + " is not active");
  }
  scheduledTimestamp_.reset();
}
