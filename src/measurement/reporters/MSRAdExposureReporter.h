#pragma once
// Measures how long ad units are on screen and reports it as internal events of origin "am": "_xu" per ad
// unit and "_xa" for the time during which at least one ad unit was exposed. Ad code calls begin and end
// with an ad unit ID; the screen-view reporter tells it about screen changes and activation; the session
// engagement timer prompts periodic reports. Times are seconds since boot.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "measurement/events/MSRValue.h"
#include "measurement/reporters/MSRScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"

class MSRMonitor;
class MSRReporterEngineLinks;

inline constexpr const char* kMSRAdExposureReporterQueueLabel = "MSRAdExposureReporter";
// Posted by the session reporter when its engagement timer fires.
inline constexpr const char* kMSRAdExposureEngagementTimerNotification = "kMSRSessionReporterEngagementTimerDidFire";
inline constexpr std::size_t kMSRMaxTrackedAdUnits = 100;

class MSRAdExposureReporter : public std::enable_shared_from_this<MSRAdExposureReporter> {
 public:
  struct Dependencies {
    std::shared_ptr<MSRReporterEngineLinks> links;                   // empty: the engine's installed links
    MSRMonitor* monitor = nullptr;                                   // null: the process-wide monitor
    platform::notifications::NotificationCenter* center = nullptr;  // null: the default center
    // The screen-view reporter's answers; empty: the shared screen-view reporter's.
    std::function<bool()> isAppActive;
    std::function<MSRParameters()> currentScreenParameters;
  };

  // Made on first use; lives for the process.
  static std::shared_ptr<MSRAdExposureReporter> sharedInstance();
  // Observes the session engagement timer on the center.
  static std::shared_ptr<MSRAdExposureReporter> make(Dependencies dependencies);
  ~MSRAdExposureReporter();
  MSRAdExposureReporter(const MSRAdExposureReporter&) = delete;
  MSRAdExposureReporter& operator=(const MSRAdExposureReporter&) = delete;

  // Any thread; begin never waits.
  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);

  void handleScreenDidChangeFromScreen(const std::optional<MSRScreen>& previous, const MSRScreen& next);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::optional<MSRScreen>& screen);
  void handleEngagementTimer();
  // Reports every open exposure now and restarts their periods.
  void logExposureEventsWithScreenParameters(const MSRParameters& screenParameters);

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

  // Seconds since boot.
  static double currentTime();

 private:
  explicit MSRAdExposureReporter(Dependencies dependencies);
  bool isAppActive() const;
  MSRParameters currentScreenParameters() const;

  // On queue_ only.
  void updateStartTimesOnSerialQueue(double time);
  void logExposureEventsOnSerialQueue(double endTime, const MSRParameters& screenParameters);
  void logAdExposureEventOnSerialQueue(double endTime, const MSRParameters& screenParameters);
  void logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                           const MSRParameters& screenParameters);

  std::shared_ptr<MSRReporterEngineLinks> links_;
  MSRMonitor& monitor_;
  platform::notifications::NotificationCenter& center_;
  std::function<bool()> isAppActive_;
  std::function<MSRParameters()> currentScreenParameters_;
  platform::dispatch::Queue queue_;
  std::map<std::string, std::int32_t> adUnitCounts_;  // on queue_
  std::map<std::string, double> adUnitStartTimes_;    // on queue_
  double adExposureStartTime_ = 0;                    // on queue_
  std::atomic<bool> reportingEnabled_{true};
  platform::notifications::ObserverToken engagementObserver_;
};
