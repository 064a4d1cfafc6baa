/*
 * Records the latest outcome of a request to the installations service and works out how long the
 * next request must wait. Each registerEvent replaces the stored event data and counts how many
 * events of the same kind came in a row. isNextRequestAllowed compares the time since that event
 * with the interval that was computed when the event was stored. Recoverable failures wait
 * exponentially longer up to a cap, unrecoverable failures wait a fixed 86400 seconds, and success
 * waits nothing. A mutex guards the stored event, so both calls may come from different threads.
 */
#include "installations/DZOInstallationsBackoffController.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/clock/Clock.h"

// The interval is computed once, here, so the stored event keeps the random fraction it drew.
DZOInstallationsBackoffEventData::DZOInstallationsBackoffEventData(std::int64_t eventType, double lastEventDate,
                                                                   std::int64_t eventCount,
                                                                   const RandomFraction& randomFraction)
    : eventType_(eventType),
      lastEventDate_(lastEventDate),
      eventCount_(eventCount),
      backoffTimeInterval_(backoffTimeIntervalWithEvent(eventType, eventCount, randomFraction)) {}

double DZOInstallationsBackoffEventData::backoffTimeIntervalWithEvent(std::int64_t eventType, std::int64_t eventCount,
                                                                      const RandomFraction& randomFraction) {
  // Success and any unknown event type give 0, so the next request is allowed at once.
  switch (eventType) {
    case DZOInstallationsBackoffEventRecoverableFailure:
      return recoverableErrorBackoffTimeForAttemptNumber(eventCount, randomFraction);
    case DZOInstallationsBackoffEventUnrecoverableFailure:
      return kDZOInstallationsUnrecoverableBackoff;
    default:
      return 0;
  }
}

// Worked example: attempt 3 with a fraction of 0.25 waits 8.25 seconds, and attempt 11 waits 2048
// plus the fraction, which the cap cuts to 1800. registerEvent counts from 1, so the first
// recoverable failure waits between 2 and 2.999 seconds.
double DZOInstallationsBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(
    std::int64_t attempt, const RandomFraction& randomFraction) {
  // 2^11 already exceeds the cap; clamping the exponent keeps long failure runs finite.
  const double exponential = std::pow(2.0, static_cast<double>(std::clamp<std::int64_t>(attempt, 0, 62)));
  return std::min(exponential + randomFraction(), kDZOInstallationsMaxRecoverableBackoff);
}

double DZOInstallationsBackoffEventData::randomMilliseconds() {
  // Each thread has one generator, seeded once, so concurrent callers share no generator state.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<double>(generator() % 1000) / 1000.0;
}

DZOInstallationsBackoffController::DZOInstallationsBackoffController()
    : DZOInstallationsBackoffController([] { return platform::clock::wallTime(); }) {}

DZOInstallationsBackoffController::DZOInstallationsBackoffController(
    CurrentDateProvider currentDateProvider, DZOInstallationsBackoffEventData::RandomFraction randomFraction)
    : currentDateProvider_(std::move(currentDateProvider)), randomFraction_(std::move(randomFraction)) {}

bool DZOInstallationsBackoffController::isNextRequestAllowed() {
  std::lock_guard lock(mutex_);
  if (!lastEventData_) return true;
  // If the clock moves backwards, elapsed is negative and requests stay refused until time passes
  // the interval again.
  const double elapsed = currentDateProvider_() - lastEventData_->lastEventDate();
  return elapsed >= lastEventData_->backoffTimeInterval();
}

void DZOInstallationsBackoffController::registerEvent(std::int64_t event) {
  std::lock_guard lock(mutex_);
  // Only a repeat of the same event type adds one to the count; any other type restarts at 1. For
  // example, recoverable, recoverable, success, recoverable gives counts 1, 2, 1, 1.
  const std::int64_t count =
      lastEventData_ && lastEventData_->eventType() == event ? lastEventData_->eventCount() + 1 : 1;
  lastEventData_.emplace(event, currentDateProvider_(), count, randomFraction_);
}

std::optional<DZOInstallationsBackoffEventData> DZOInstallationsBackoffController::lastEventData() const {
  // The caller gets a copy taken under the lock, not a view that later events could change.
  std::lock_guard lock(mutex_);
  return lastEventData_;
}
