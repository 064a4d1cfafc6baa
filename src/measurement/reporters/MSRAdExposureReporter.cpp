/*
 * Counts nested begin and end calls per ad unit on a serial queue and turns the open periods into
 * "_xu" and "_xa" events through the engine links. Begin posts its work asynchronously, while end
 * and every report run synchronously on the same queue, so the counts and start times are touched
 * only there. A report ends every open period at one time and restarts them all at that time; the
 * engagement notification, screen changes and resignation all lead to it. Each event needs
 * reporting enabled, an active app and at least 1000 ms.
 */
#include "measurement/reporters/MSRAdExposureReporter.h"

#include <cmath>

#include "measurement/core/MSRMonitor.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "measurement/reporters/MSRReporterQueues.h"
#include "measurement/reporters/MSRScreenViewReporter.h"
#include "platform/clock/Clock.h"

namespace {

constexpr const char* kAdExposureOrigin = "am";

// (end - start) in whole milliseconds, truncated toward zero and held within the 64-bit range.
std::int64_t durationMillis(double end, double start) {
  // Example: end 12.3456 s and start 10.0 s give 2345.6 ms, which truncates to 2345. NaN gives 0,
  // and values out of range saturate.
  const double millis = std::trunc((end - start) * 1000.0);
  if (std::isnan(millis)) return 0;
  // 2^63 does not fit in int64, hence the >= test; -2^63 does fit, hence the < test.
  if (millis >= 0x1p63) return INT64_MAX;
  if (millis < -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(millis);
}

}  // namespace

std::shared_ptr<MSRAdExposureReporter> MSRAdExposureReporter::sharedInstance() {
  // Never freed, so the shared reporter and its observer last for the whole process.
  static auto* shared = new std::shared_ptr<MSRAdExposureReporter>(make({}));
  return *shared;
}

std::shared_ptr<MSRAdExposureReporter> MSRAdExposureReporter::make(Dependencies dependencies) {
  std::shared_ptr<MSRAdExposureReporter> reporter(new MSRAdExposureReporter(std::move(dependencies)));
  // The observer holds only a weak reference, so it does not keep the reporter alive; a
  // notification that arrives after destruction does nothing.
  std::weak_ptr<MSRAdExposureReporter> weak = reporter;
  reporter->engagementObserver_ =
      reporter->center_.addObserver(kMSRAdExposureEngagementTimerNotification, nullptr, [weak](const auto&) {
        if (auto self = weak.lock()) self->handleEngagementTimer();
      });
  return reporter;
}

// The overall period starts at construction, and begin replaces that start when the first ad unit
// opens.
MSRAdExposureReporter::MSRAdExposureReporter(Dependencies dependencies)
    : links_(dependencies.links ? std::move(dependencies.links) : MSRReporterLinks()),
      monitor_(dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor()),
      center_(dependencies.center ? *dependencies.center
                                  : platform::notifications::NotificationCenter::defaultCenter()),
      isAppActive_(std::move(dependencies.isAppActive)),
      currentScreenParameters_(std::move(dependencies.currentScreenParameters)),
      queue_(platform::dispatch::Queue::serial(kMSRAdExposureReporterQueueLabel)),
      adExposureStartTime_(currentTime()) {}

MSRAdExposureReporter::~MSRAdExposureReporter() { center_.removeObserver(engagementObserver_); }

// The boot-time clock cannot fail and does not follow changes of the wall clock, so exposure durations
// stay right when the user sets the time.
double MSRAdExposureReporter::currentTime() { return platform::clock::timeSinceBoot(); }

bool MSRAdExposureReporter::isAppActive() const {
  // An empty function falls back to the shared screen-view reporter on every call, not just once.
  return isAppActive_ ? isAppActive_() : MSRScreenViewReporter::sharedInstance()->isAppActive();
}

MSRParameters MSRAdExposureReporter::currentScreenParameters() const {
  return currentScreenParameters_ ? currentScreenParameters_() : MSRScreenViewReporter::sharedInstance()->screenParameters();
}

void MSRAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor_.logWithLevel(5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time is read on the caller's thread before queuing, so queue delay does not shorten the
  // exposure.
  const double time = currentTime();
  std::weak_ptr<MSRAdExposureReporter> weak = weak_from_this();
  queue_.async([weak, adUnitID, time] {
    auto self = weak.lock();
    if (!self) return;
    // The limit counts distinct open units. Once 100 are open, even a repeated begin for a unit
    // already tracked is refused.
    if (self->adUnitCounts_.size() >= kMSRMaxTrackedAdUnits) {
      self->monitor_.logWithLevel(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // The overall period starts with the first open unit. A unit keeps its first start time across
    // nested begins.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
    if (!self->adUnitCounts_.contains(adUnitID)) self->adUnitStartTimes_[adUnitID] = time;
    self->adUnitCounts_[adUnitID] += 1;
  });
}

void MSRAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor_.logWithLevel(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  // Screen parameters are read on the caller's thread, before the queue is entered.
  const MSRParameters screenParameters = currentScreenParameters();
  // Synchronous, so the end is recorded by the time the call returns; capturing by reference works
  // only because the block finishes before this frame does.
  MSRRunSyncOnQueue(queue_, [&] {
    auto it = adUnitCounts_.find(adUnitID);
    if (it == adUnitCounts_.end()) {
      monitor_.logWithLevel(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // With nested begins, only the last end reports. Example: begin, begin, end leaves a count of
    // 1 and logs nothing.
    if (it->second >= 2) {
      it->second -= 1;
      return;
    }
    // Logged before the start time is erased, because logging reads it.
    logAdUnitExposureEventOnSerialQueue(adUnitID, time, screenParameters);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    // When the last unit closes, the overall event is logged and its start reset, so the next
    // period is measured from this time.
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueue(time, screenParameters);
      adExposureStartTime_ = time;
    }
  });
}

void MSRAdExposureReporter::logExposureEventsWithScreenParameters(const MSRParameters& screenParameters) {
  const double time = currentTime();
  MSRRunSyncOnQueue(queue_, [&] { logExposureEventsOnSerialQueue(time, screenParameters); });
}

void MSRAdExposureReporter::handleScreenDidChangeFromScreen(const std::optional<MSRScreen>& previous,
                                                            const MSRScreen&) {
  // With no previous screen, nothing is reported.
  if (!previous) return;
  logExposureEventsWithScreenParameters(MSRScreenParametersForScreen(*previous, &monitor_));
}

void MSRAdExposureReporter::handleEngagementTimer() { logExposureEventsWithScreenParameters(currentScreenParameters()); }

void MSRAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  // Activation reports nothing; it restarts every open period, so time spent inactive is not
  // counted.
  MSRRunSyncOnQueue(queue_, [&] { updateStartTimesOnSerialQueue(time); });
}

void MSRAdExposureReporter::handleAppWillResignActiveWithScreen(const std::optional<MSRScreen>& screen) {
  MSRParameters screenParameters;
  if (screen) screenParameters = MSRScreenParametersForScreen(*screen, &monitor_);
  // Parameters that come out empty, including when there is no screen, fall back to the current
  // screen's.
  if (screenParameters.empty()) screenParameters = currentScreenParameters();
  logExposureEventsWithScreenParameters(screenParameters);
}

void MSRAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With nothing open, the overall start is left for begin to set.
  if (adUnitCounts_.empty()) return;
  for (auto& [id, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void MSRAdExposureReporter::logExposureEventsOnSerialQueue(double endTime, const MSRParameters& screenParameters) {
  // Every open unit is reported, then the overall period, and then all restart at endTime. Counts
  // are kept, so the next report measures from this time.
  for (const auto& [id, count] : adUnitCounts_) logAdUnitExposureEventOnSerialQueue(id, endTime, screenParameters);
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueue(endTime, screenParameters);
  updateStartTimesOnSerialQueue(endTime);
}

void MSRAdExposureReporter::logAdExposureEventOnSerialQueue(double endTime, const MSRParameters& screenParameters) {
  // A skipped event does not stop the caller from restarting or erasing the period, so the skipped
  // time is dropped, not carried into a later report.
  if (!reportingEnabled_.load()) {
    monitor_.logWithLevel(5, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!isAppActive()) {
    monitor_.logWithLevel(8, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  const std::int64_t duration = durationMillis(endTime, adExposureStartTime_);
  // 999 ms or less is not reported, so 1000 ms is the shortest exposure that is.
  if (duration <= 999) {
    monitor_.logWithLevel(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  MSRParameters parameters = screenParameters;
  // insert_or_assign lets the duration replace any screen parameter that has the same key.
  parameters.insert_or_assign("_xt", MSRValue(duration));
  links_->logInternalEvent(kAdExposureOrigin, "_xa", std::nullopt, parameters);
}

void MSRAdExposureReporter::logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                                                const MSRParameters& screenParameters) {
  if (!reportingEnabled_.load()) {
    monitor_.logWithLevel(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    monitor_.logWithLevel(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!isAppActive()) {
    monitor_.logWithLevel(8, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // A unit without a start time gets a duration of 0 and is never reported.
  const std::int64_t duration = durationMillis(endTime, start == adUnitStartTimes_.end() ? endTime : start->second);
  if (duration <= 999) {
    monitor_.logWithLevel(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  MSRParameters parameters = screenParameters;
  parameters.insert_or_assign("_ai", MSRValue(adUnitID));
  parameters.insert_or_assign("_xt", MSRValue(duration));
  links_->logInternalEvent(kAdExposureOrigin, "_xu", std::nullopt, parameters);
}
