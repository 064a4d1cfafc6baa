/*
 * Runs a handler on a given queue when a monotonic or wall deadline comes, once or repeating,
 * using alarms from detail::scheduleAlarm, which the timer thread or a running simulation fires. A
 * timer starts suspended, so nothing is armed until the caller's first resume balances that. Every
 * state change happens under one mutex, and a generation counter ties each pending alarm and
 * queued firing to the schedule it was made for. Alarm and queue callbacks hold only a weak
 * pointer, so a firing for a destroyed timer does nothing.
 */
#include <cmath>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Alarms.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {
namespace {

// A missing, zero or negative interval makes the timer one-shot, e.g. 0 or -1 both give nullopt.
std::optional<Seconds> period(std::optional<Seconds> interval) {
  if (interval && *interval > 0) return interval;
  return std::nullopt;
}

// A firing goes through two steps: the alarm comes due (timer thread or simulation), then the handler
// runs on the target queue. Both steps check the generation, which cancel and reschedule move on, so a
// firing that is already on its way still finds out that it must not run.
class TimerImpl final : public Timer {
 public:
  TimerImpl(Queue queue, Deadline first, std::optional<Seconds> interval, UniqueFunction<void()> handler)
      : queue_(std::move(queue)),
        next_(first),
        interval_(period(interval)),
        handler_(std::make_shared<UniqueFunction<void()>>(std::move(handler))) {}

  ~TimerImpl() override { detail::cancelAlarm(alarm_); }

  void resume() override {
    std::lock_guard lock(mutex_);
    PLATFORM_PRECONDITION(suspendCount_ > 0, "Timer::resume without a matching suspend");
    // Nested suspends need as many resumes, and a cancelled timer stays unarmed.
    if (--suspendCount_ > 0 || cancelled_) return;
    // A deadline that passed while suspended is delivered once, before the next deadline is armed.
    if (missedWhileSuspended_) {
      missedWhileSuspended_ = false;
      queueFiringLocked();
    }
    armLocked();
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    if (suspendCount_++ == 0) disarmLocked();
  }

  void cancel() override {
    std::shared_ptr<UniqueFunction<void()>> handler;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Moving the generation makes alarms and queued firings already on their way return without
    // running.
    ++generation_;
    disarmLocked();
    handler = std::move(handler_);
  }

  bool isCancelled() const override {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void reschedule(Deadline first, std::optional<Seconds> interval) override {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    ++generation_;
    disarmLocked();
    next_ = first;
    interval_ = period(interval);
    // Cleared here because the firing queued earlier now sees a stale generation, and runHandler
    // resets the flag only for a matching generation.
    firingQueued_ = false;
    missedWhileSuspended_ = false;
    if (suspendCount_ == 0) armLocked();
  }

 private:
  void armLocked() {
    // A set token means an alarm is already pending; a deadline at HUGE_VAL is never armed.
    if (alarm_ || cancelled_ || suspendCount_ > 0 || next_.at == HUGE_VAL) return;
    std::weak_ptr<Timer> weak = weak_from_this();
    alarm_ = detail::scheduleAlarm(next_, [weak, generation = generation_] {
      if (auto self = weak.lock()) static_cast<TimerImpl&>(*self).fired(generation);
    });
  }

  void disarmLocked() {
    detail::cancelAlarm(alarm_);
    alarm_ = {};
  }

  void fired(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || cancelled_) return;
    alarm_ = {};
    if (interval_) {
      const double now = next_.kind == Deadline::Kind::Wall ? clock::wallTime() : clock::monotonicTime();
      // Skips every missed period. With next at 10, interval 2 and now 15.5, missed is 2 and next
      // becomes 16; on time (now 10) it becomes 12.
      const double missed = std::floor((now - next_.at) / *interval_);
      next_.at += (missed > 0 ? missed + 1 : 1) * *interval_;
      // Guards against rounding or a clock jump leaving the new deadline at or before now.
      if (next_.at <= now) next_.at = now + *interval_;
      armLocked();
    } else {
      next_ = Deadline::forever();
    }
    // A repeating timer is re-armed before this check, but armLocked does nothing while suspended.
    if (suspendCount_ > 0) {
      missedWhileSuspended_ = true;
      return;
    }
    queueFiringLocked();
  }

  void queueFiringLocked() {
    if (firingQueued_) return;  // merges with the firing that waits or runs
    firingQueued_ = true;
    std::weak_ptr<Timer> weak = weak_from_this();
    queue_.async([weak, generation = generation_] {
      if (auto self = weak.lock()) static_cast<TimerImpl&>(*self).runHandler(generation);
    });
  }

  void runHandler(std::uint64_t generation) {
    std::shared_ptr<UniqueFunction<void()>> handler;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || cancelled_) return;
      // Suspended after the firing was queued: it turns into a missed firing that resume delivers.
      if (suspendCount_ > 0) {
        firingQueued_ = false;
        missedWhileSuspended_ = true;
        return;
      }
      handler = handler_;
    }
    (*handler)();
    std::lock_guard lock(mutex_);
    if (generation == generation_) firingQueued_ = false;
  }

  const Queue queue_;
  mutable std::mutex mutex_;
  Deadline next_;
  std::optional<Seconds> interval_;
  std::shared_ptr<UniqueFunction<void()>> handler_;
  detail::AlarmToken alarm_;
  std::uint64_t generation_ = 0;
  int suspendCount_ = 1;  // made suspended
  bool cancelled_ = false;
  bool firingQueued_ = false;
  bool missedWhileSuspended_ = false;
};

}  // namespace

std::shared_ptr<Timer> Timer::make(Queue queue, Deadline first, std::optional<Seconds> repeatInterval,
                                   Seconds /*leeway*/, UniqueFunction<void()> handler) {
  PLATFORM_PRECONDITION(queue.valid() && handler, "Timer::make needs a queue and a handler");
  return std::make_shared<TimerImpl>(std::move(queue), first, repeatInterval, std::move(handler));
}

}  // namespace platform::dispatch
