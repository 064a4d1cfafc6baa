#pragma once
// Sessions: a stretch of use that ends after a period without activity. The reporter keeps the session
// number and the time of the last session activity in the persisted state, decides when a session has
// expired, builds the session user properties, and (driven by the application's active, resign-active and
// screen-change notifications and its own engagement timer on the main queue) logs foreground session
// starts and engagement time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "measurement/engine/MSRMeasurementPeers.h"
#include "measurement/events/MSRUserAttribute.h"

class MSRAlarm;
class MSRMonitor;
class MSRPersistedConfig;
class MSRRemoteConfigSettings;

inline constexpr const char* kMSRSessionReporterEngagementTimerDidFire = "kMSRSessionReporterEngagementTimerDidFire";

struct MSRSessionReporterEnvironment {
  std::shared_ptr<MSRMeasurementFacade> facade;      // where session and engagement events go
  std::shared_ptr<MSRMeasurementAppState> appState;  // empty: the application counts as active
  std::function<MSRRemoteConfigSettings&()> settings;  // empty: the default configuration's
  // Runs when the engagement timer fires; empty: the notification of that name is posted on the default
  // notification centre.
  std::function<void()> engagementTimerDidFire;
  MSRMonitor* monitor = nullptr;
};

class MSRSessionReporter : public std::enable_shared_from_this<MSRSessionReporter> {
 public:
  static std::shared_ptr<MSRSessionReporter> make(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                  MSRSessionReporterEnvironment environment = {});
  ~MSRSessionReporter();

  // Any queue; the engagement alarm follows on the main queue, which owns it.
  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const { return reportingEnabled_; }
  double timeoutSessionInterval() const { return timeoutSessionInterval_; }
  // A negative interval is stored as 0 (logged, 33001).
  void setTimeoutSessionInterval(double seconds);

  bool isSessionExpired() const;
  bool shouldStartNewSession() const;
  // Moves the last activity to now unless the session has expired.
  bool extendSession();
  void updatePropertiesForNewSessionStart();
  std::optional<MSRUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
  std::optional<MSRUserAttribute> sessionNumberProperty() const;

  // Main-queue side.
  void logSessionStartEvent();
  void logUserEngagementEvent();
  std::int64_t logEngagementEventAndReturnTimeWithScreen(const MSRParameterInput* screen, bool isRedundant);
  void logAppBackgroundEvent(std::int64_t milliseconds);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const MSRParameterInput* screen);
  void handleScreenDidChangeFromScreen(const MSRParameterInput* previous, const MSRParameterInput& next);
  void rescheduleUserEngagementTimer();
  double incurredEngagementTime();
  std::int64_t cutFreerideEngagementTimeMillis();

  // Seconds since boot and since 1970 (the platform clock, which tests drive).
  static double currentUptime();
  static double currentClockTime();

  MSRSessionReporter(std::shared_ptr<MSRPersistedConfig> persistedConfig, MSRSessionReporterEnvironment environment);

 private:
  MSRMonitor& monitor() const;
  MSRRemoteConfigSettings& settings() const;
  bool isAppActive() const;
  void logInternalEvent(const char* name, const MSRParameters& parameters);

  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  MSRSessionReporterEnvironment environment_;
  std::shared_ptr<MSRAlarm> userEngagementTimer_;
  // Written on the main queue, read on the worker queue.
  std::atomic<double> engagementStartUptime_;
  std::atomic<double> freerideEngagementStartUptime_;
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> timeoutSessionInterval_;
};

// The session-start event "_s": "_sid" the timestamp in whole seconds, "_sno" the session number, "_aib" 1
// only when the session started in the background.
std::optional<MSREvent> MSRSessionStartEvent(std::int64_t sessionNumber, bool appInBackground, double timestamp);
