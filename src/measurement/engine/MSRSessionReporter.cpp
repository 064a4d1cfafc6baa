/*
 * Tracks sessions and engagement time for the application. The constructor reads the default
 * timeout, starts both engagement clocks at the current uptime and creates the engagement alarm on
 * the main queue. The active, resign-active and screen-change handlers then reset, report or cut
 * those clocks, and each reported engagement re-arms the alarm so it fires again after the
 * configured interval. Session expiry compares wall-clock time with the last activity time kept in
 * the persisted config, which session starts and engagement events move forward. Events and user
 * properties go out through the environment's facade and are dropped when it is empty.
 */
#include "measurement/engine/MSRSessionReporter.h"

#include <algorithm>
#include <cmath>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"

namespace {
// Caps the engagement one event can report: 5000 s since the last reset is sent as 3600 s, so
// "_et" carries 3600000.
constexpr double kMaxEngagementPerEventSeconds = 3600.0;

// Converts screen parameters to measurement values and skips any entry MSRValueFromObject refuses.
// A null screen yields an empty map, so engagement events without a screen carry only their own
// keys.
MSRParameters parametersOf(const MSRParameterInput* screen) {
  MSRParameters parameters;
  if (!screen) return parameters;
  for (const auto& [name, object] : *screen) {
    if (auto value = MSRValueFromObject(object)) parameters.emplace(name, std::move(*value));
  }
  return parameters;
}
}  // namespace

// Returns null without a persisted config, since expiry checks and session numbering dereference
// it unconditionally. The callbacks use weak_from_this, which needs the reporter held by a
// shared_ptr, and this provides one.
std::shared_ptr<MSRSessionReporter> MSRSessionReporter::make(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                             MSRSessionReporterEnvironment environment) {
  if (!persistedConfig) return nullptr;
  return std::make_shared<MSRSessionReporter>(std::move(persistedConfig), std::move(environment));
}

MSRSessionReporter::MSRSessionReporter(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                       MSRSessionReporterEnvironment environment)
    : persistedConfig_(std::move(persistedConfig)), environment_(std::move(environment)) {
  // The timeout starts at the remote default until setTimeoutSessionInterval replaces it.
  timeoutSessionInterval_ = settings().sessionDefaultTimeoutInterval();
  // Both clocks share one reading, so the first engagement is measured from construction whether
  // or not efficient reporting is on.
  const double now = currentUptime();
  engagementStartUptime_ = now;
  freerideEngagementStartUptime_ = now;
  // The alarm is created but not armed. It is first scheduled by becoming active, by enabling
  // reporting while active, or by logging engagement.
  userEngagementTimer_ = MSRAlarm::make(platform::dispatch::Queue::main(), "Engagement timer", environment_.monitor);
}

MSRSessionReporter::~MSRSessionReporter() {
  // The alarm is the main queue's: a reporter dropped elsewhere (a reset on the worker queue) has it
  // cancelled there.
  if (!userEngagementTimer_) return;
  // On the main thread it is cancelled directly. Otherwise the lambda captures its own reference
  // to the alarm, keeping it alive after this reporter is gone until the cancel runs.
  if (platform::dispatch::Queue::isMainThread()) {
    userEngagementTimer_->cancel();
  } else {
    platform::dispatch::Queue::main().async([timer = userEngagementTimer_] { timer->cancel(); });
  }
}

MSRMonitor& MSRSessionReporter::monitor() const {
  return environment_.monitor ? *environment_.monitor : MSRMeasurementMonitor();
}

// The settings are looked up on every call, so a supplied accessor or the shared default
// configuration is always read fresh.
MSRRemoteConfigSettings& MSRSessionReporter::settings() const {
  return environment_.settings ? environment_.settings() : MSRRemoteConfig::defaultInstance()->settings();
}

bool MSRSessionReporter::isAppActive() const {
  return !environment_.appState || environment_.appState->isAppActive();
}

double MSRSessionReporter::currentUptime() { return platform::clock::timeSinceBoot(); }
double MSRSessionReporter::currentClockTime() { return platform::clock::wallTime(); }

void MSRSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_ = enabled;
  // Collection is switched on the worker queue; the alarm is touched only on the main queue, where the
  // activation and the timer itself use it. The latest switch wins.
  std::weak_ptr<MSRSessionReporter> weak = weak_from_this();
  // The lambda reads reportingEnabled_ when it runs rather than capturing `enabled`, so every
  // queued copy acts on the value current at that moment.
  auto apply = [weak] {
    auto reporter = weak.lock();
    // The reporter may be destroyed before the main queue gets to this; then there is nothing to
    // do.
    if (!reporter) return;
    if (!reporter->reportingEnabled_) {
      reporter->userEngagementTimer_->cancel();
    } else if (reporter->isAppActive() && !reporter->userEngagementTimer_->scheduledTimestamp()) {
      reporter->rescheduleUserEngagementTimer();
    }
  };
  if (platform::dispatch::Queue::isMainThread()) {
    apply();
  } else {
    platform::dispatch::Queue::main().async(std::move(apply));
  }
}

void MSRSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    monitor().logWithLevel(3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  timeoutSessionInterval_ = seconds;
}

// The session is expired when the wall-clock distance from the last activity exceeds the timeout,
// in either direction. With a 1800 s timeout, a last activity 1801 s in the past or 1801 s in the
// future both count as expired; exactly 1800 s does not.
bool MSRSessionReporter::isSessionExpired() const {
  return std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) > timeoutSessionInterval_;
}

// An inactive application never starts a session here, however long the gap.
bool MSRSessionReporter::shouldStartNewSession() const { return isAppActive() && isSessionExpired(); }

// Once expired, it returns false and leaves the stored time alone, so the stale time stays until a
// session start refreshes it.
bool MSRSessionReporter::extendSession() {
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

// The session number saturates at INT64_MAX instead of wrapping. The activity time is reset so the
// new session is not immediately expired.
void MSRSessionReporter::updatePropertiesForNewSessionStart() {
  const std::int64_t number = persistedConfig_->sessionNumber();
  persistedConfig_->setSessionNumber(number == INT64_MAX ? number : number + 1);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<MSRUserAttribute> MSRSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
  // The session ID is the timestamp truncated toward zero to whole seconds, so 1234.9 gives 1234.
  // The attribute itself keeps the untruncated timestamp.
  return MSRUserAttribute::make("auto", "_sid", MSRValue(static_cast<std::int64_t>(std::trunc(timestamp))), timestamp);
}

std::optional<MSRUserAttribute> MSRSessionReporter::sessionNumberProperty() const {
  return MSRUserAttribute::make("auto", "_sno", MSRValue(persistedConfig_->sessionNumber()), currentClockTime());
}

void MSRSessionReporter::logInternalEvent(const char* name, const MSRParameters& parameters) {
  if (environment_.facade) environment_.facade->logInternalEvent("auto", name, parameters);
}

// An inactive application gets a monitor message. Disabled reporting returns silently, before the
// session number is bumped.
void MSRSessionReporter::logSessionStartEvent() {
  if (!isAppActive()) {
    monitor().logWithLevel(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (!reportingEnabled_) return;
  updatePropertiesForNewSessionStart();
  // The start time in whole seconds, the same rule sessionIDPropertyWithTimestamp uses.
  const auto sessionID = static_cast<std::int64_t>(std::trunc(currentClockTime()));
  // This is read after the increment above, so the user properties and the "_s" event both carry
  // the new number.
  const std::int64_t sessionNumber = persistedConfig_->sessionNumber();
  if (environment_.facade) {
    environment_.facade->setInternalUserProperty("_sid", platform::Value(sessionID));
    environment_.facade->setInternalUserProperty("_sno", platform::Value(sessionNumber));
  }
  logInternalEvent("_s", {{"_sid", MSRValue(sessionID)}, {"_sno", MSRValue(sessionNumber)}});
}

// The timer path passes no screen parameters and is never redundant, so under efficient reporting
// it also restarts the freeride clock.
void MSRSessionReporter::logUserEngagementEvent() { logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

// Returns the reported milliseconds, or 0 when inactive or when reporting is off. With reporting
// off, the clocks, the activity time and the alarm are still reset, so time spent disabled is
// never reported later.
std::int64_t MSRSessionReporter::logEngagementEventAndReturnTimeWithScreen(const MSRParameterInput* screen,
                                                                           bool isRedundant) {
  if (!isAppActive()) {
    monitor().logWithLevel(7, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  std::int64_t milliseconds = 0;
  const bool efficient = settings().efficientEngagementReportingEnabled();
  if (reportingEnabled_) {
    // For example, 1.2345 s gives 1234 ms after truncation, and 7200 s is capped to 3600000 ms.
    const double seconds = std::min(incurredEngagementTime(), kMaxEngagementPerEventSeconds);
    milliseconds = static_cast<std::int64_t>(seconds * 1000);
    MSRParameters parameters = parametersOf(screen);
    // Screen parameters go in first, so "_et" and "_fr" overwrite any screen entry of the same
    // name.
    parameters.insert_or_assign("_et", MSRValue(milliseconds));
    if (isRedundant && efficient) parameters.insert_or_assign("_fr", MSRValue(std::int64_t{1}));
    logInternalEvent("_e", parameters);
  }
  const double now = currentUptime();
  engagementStartUptime_ = now;
  // A redundant event leaves the freeride clock running, so the next non-redundant report or cut
  // still counts the time this event covered.
  if (!isRedundant && efficient) freerideEngagementStartUptime_ = now;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return milliseconds;
}

void MSRSessionReporter::logAppBackgroundEvent(std::int64_t milliseconds) {
  if (!reportingEnabled_ || !settings().appBackgroundedEventEnabled()) return;
  if (!isAppActive()) {
    monitor().logWithLevel(7, 33008, "App backgrounded event not logged. Application is not active");
    return;
  }
  MSRParameters parameters;
  // Only a positive time is attached, and only under efficient reporting. A 0 from a path that
  // measured nothing gives a bare "_ab" event.
  if (milliseconds >= 1 && settings().efficientEngagementReportingEnabled()) {
    parameters.emplace("_et", MSRValue(milliseconds));
  }
  logInternalEvent("_ab", parameters);
}

// Both clocks restart before the session check, so time spent inactive is never reported as
// engagement.
void MSRSessionReporter::handleAppDidBecomeActive() {
  const double now = currentUptime();
  engagementStartUptime_ = now;
  freerideEngagementStartUptime_ = now;
  rescheduleUserEngagementTimer();
  // The old session properties are cleared before logSessionStartEvent sets fresh ones.
  if (shouldStartNewSession() && reportingEnabled_) {
    if (environment_.facade) {
      environment_.facade->setInternalUserProperty("_sid", std::nullopt);
      environment_.facade->setInternalUserProperty("_sno", std::nullopt);
    }
    logSessionStartEvent();
  }
}

// With backgrounded events and redundant-engagement removal both on, no "_e" is logged: the
// freeride time is cut and travels in "_ab". Otherwise "_e" is logged, and it is marked redundant
// whenever backgrounded events are enabled.
void MSRSessionReporter::handleAppWillResignActiveWithScreen(const MSRParameterInput* screen) {
  const bool backgrounded = settings().appBackgroundedEventEnabled();
  std::int64_t milliseconds = 0;
  if (backgrounded && settings().redundantEngagementRemovalEnabled()) {
    milliseconds = cutFreerideEngagementTimeMillis();
  } else {
    milliseconds = logEngagementEventAndReturnTimeWithScreen(screen, backgrounded);
  }
  logAppBackgroundEvent(milliseconds);
  // Cancelling comes last because the engagement logging above re-arms the alarm.
  userEngagementTimer_->cancel();
}

void MSRSessionReporter::handleScreenDidChangeFromScreen(const MSRParameterInput* previous, const MSRParameterInput&) {
  // With no previous screen, or under one second of engagement, nothing is reported and the clocks
  // keep running.
  if (!previous || incurredEngagementTime() < 1.0) return;
  const bool efficient = settings().efficientEngagementReportingEnabled();
  // Under efficient reporting with removal on, screen changes report nothing and the freeride
  // clock keeps accumulating for the cut at resign.
  if (efficient && settings().redundantEngagementRemovalEnabled()) return;
  // Under efficient reporting the event is marked redundant, which leaves the freeride clock
  // running.
  logEngagementEventAndReturnTimeWithScreen(previous, efficient);
}

// The callback holds only a weak reference, so a pending alarm does not keep the reporter alive.
// Firing logs engagement, and that call schedules the next run, so the alarm repeats.
void MSRSessionReporter::rescheduleUserEngagementTimer() {
  std::weak_ptr<MSRSessionReporter> weak = weak_from_this();
  userEngagementTimer_->runAfterDelay(settings().sessionEventUserEngagementInterval(), [weak] {
    auto reporter = weak.lock();
    if (!reporter) return;
    if (reporter->environment_.engagementTimerDidFire) {
      reporter->environment_.engagementTimerDidFire();
    } else {
      platform::notifications::NotificationCenter::defaultCenter().post(kMSRSessionReporterEngagementTimerDidFire);
    }
    reporter->logUserEngagementEvent();
  });
}

// Measures from the freeride clock under efficient reporting, and otherwise from the last
// engagement reset. A start later than now is logged and treated as 0.
double MSRSessionReporter::incurredEngagementTime() {
  const double start = settings().efficientEngagementReportingEnabled() ? freerideEngagementStartUptime_.load()
                                                                         : engagementStartUptime_.load();
  const double incurred = currentUptime() - start;
  if (incurred < 0) {
    monitor().logWithLevel(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0.0;
  }
  return incurred;
}

// Reads and restarts the freeride clock without logging. When efficient reporting is off it
// returns 0 and leaves the clock alone. For example, 2.5 s since the last restart gives 2500.
std::int64_t MSRSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!settings().efficientEngagementReportingEnabled()) return 0;
  const double incurred = incurredEngagementTime();
  freerideEngagementStartUptime_ = currentUptime();
  return static_cast<std::int64_t>(incurred * 1000);
}

// Reads no reporter state, unlike logSessionStartEvent: the caller supplies the number and time,
// and the ID is the timestamp truncated to whole seconds.
std::optional<MSREvent> MSRSessionStartEvent(std::int64_t sessionNumber, bool appInBackground, double timestamp) {
  MSRParameterInput parameters{{"_sid", MSRValue(static_cast<std::int64_t>(std::trunc(timestamp)))},
                               {"_sno", MSRValue(sessionNumber)}};
  if (appInBackground) parameters.emplace("_aib", MSRValue(std::int64_t{1}));
  return MSREvent::make("auto", false, "_s", timestamp, 0, parameters);
}
