/*
 * Runs one block once after a wall-clock delay on a dispatch queue. A generation counter, guarded
 * by the mutex, decides which armed run is current: runAfterDelay and cancel both bump it, and a
 * firing timer whose captured generation no longer matches does nothing.
 */
#include "measurement/experiments/MSREAlarm.h"

#include "platform/clock/Clock.h"

MSREDispatchAlarm::MSREDispatchAlarm(platform::dispatch::Queue queue, std::string name)
    : queue_(std::move(queue)), name_(std::move(name)) {}

MSREDispatchAlarm::~MSREDispatchAlarm() {
  if (timer_) timer_->cancel();
}

void MSREDispatchAlarm::runAfterDelay(double seconds, std::function<void()> block) {
  std::shared_ptr<platform::dispatch::Timer> old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    old = std::move(timer_);
    generation = ++generation_;
    block_ = std::move(block);
    scheduled_ = platform::clock::wallTime() + seconds;
  }
  if (old) old->cancel();
  // The alarm must be owned by a shared_ptr, or this weak pointer is empty and the block never
  // runs; an alarm destroyed before the deadline also drops its run.
  std::weak_ptr<MSREDispatchAlarm> weak = weak_from_this();
  auto timer = platform::dispatch::Timer::make(queue_, platform::dispatch::Deadline::wallIn(seconds), std::nullopt, 0,
                                               [weak, generation] {
                                                 if (auto self = weak.lock()) self->fire(generation);
                                               });
  {
    std::lock_guard lock(mutex_);
    // If a later runAfterDelay or cancel ran between the two locks, its own timer is kept; this
    // timer still resumes, but fire rejects its stale generation.
    if (generation_ == generation) timer_ = timer;
  }
  timer->resume();
}

void MSREDispatchAlarm::fire(std::uint64_t generation) {
  std::function<void()> block;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;  // replaced or cancelled meanwhile
    block = std::move(block_);
    block_ = nullptr;
    scheduled_.reset();
    timer_.reset();
  }
  // The block runs after the lock is released, so it may rearm or cancel the alarm.
  if (block) block();
}

void MSREDispatchAlarm::cancel() {
  std::shared_ptr<platform::dispatch::Timer> old;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    old = std::move(timer_);
    block_ = nullptr;
    scheduled_.reset();
  }
  if (old) old->cancel();
}

std::optional<double> MSREDispatchAlarm::scheduledTimestamp() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}
