#pragma once
// Keeps the screen the application last reported and turns each reported screen view (the public event
// "screen_view", diverted here by the analytics entry) into the internal event "_vs". It also tells the
// session reporter and the ad-exposure reporter about screen changes and application activation, which it
// learns from the application's notifications. There is no automatic screen reporting on this platform.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSRValue.h"
#include "measurement/reporters/MSRScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"

class MSRAdExposureReporter;
class MSRMonitor;
class MSRReporterEngineLinks;

inline constexpr const char* kMSRScreenViewReporterQueueLabel = "MSRScreenViewReporter";
inline constexpr const char* kMSRApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kMSRApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr const char* kMSRWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";

class MSRScreenViewReporter : public std::enable_shared_from_this<MSRScreenViewReporter> {
 public:
  struct Dependencies {
    std::shared_ptr<MSRReporterEngineLinks> links;  // empty: the engine's installed links
    MSRMonitor* monitor = nullptr;                  // null: the process-wide monitor
    platform::notifications::NotificationCenter* center = nullptr;  // null: the default center
    // The ad-exposure reporter to tell; empty: the shared one.
    std::function<std::shared_ptr<MSRAdExposureReporter>()> adExposureReporter;
  };

  // Made on first use; lives for the process.
  static std::shared_ptr<MSRScreenViewReporter> sharedInstance();
  // Subscribes to the application notifications of the center.
  static std::shared_ptr<MSRScreenViewReporter> make(Dependencies dependencies);
  ~MSRScreenViewReporter();
  MSRScreenViewReporter(const MSRScreenViewReporter&) = delete;
  MSRScreenViewReporter& operator=(const MSRScreenViewReporter&) = delete;

  bool isAppActive() const { return appActive_.load(); }
  // A reported screen view (the application's "screen_view" parameters and the time of the report); any
  // thread.
  void trackScreenWithParameters(const MSRParameterInput& parameters, double timestamp);
  // The current screen's "_si", "_sc", "_sn"; empty before any screen or while inactive. Any thread.
  MSRParameters screenParameters();
  // Refused: screen reporting by name is disabled on this platform (31000).
  void setScreenName(const std::string& screenName, const std::string& screenClass);

  // Tells the ad-exposure reporter and the session reporter of the change, then runs `then`: after the
  // session reporter has handled it (on the main queue, later), or at once when it is not told.
  void postScreenDidChangeNotification(const std::optional<MSRScreen>& previous, const MSRScreen& next,
                                       std::function<void()> then);
  void logViewScreenEvent(const std::optional<MSRScreen>& previous, const std::optional<MSRScreen>& next,
                          const std::optional<MSRParameters>& parameters);
  std::int64_t incrementScreenInstanceID();

  void handleWindowDidResign();
  void handleApplicationDidBecomeActive();
  void handleApplicationWillResignActive();

 private:
  explicit MSRScreenViewReporter(Dependencies dependencies);
  void subscribe();
  // Inactive only after the application was active once and then stopped being active.
  bool isInactive() const { return !appActive_.load() && appHasBeenInitialized_.load(); }
  std::shared_ptr<MSRAdExposureReporter> adExposureReporter() const;

  std::shared_ptr<MSRReporterEngineLinks> links_;
  MSRMonitor& monitor_;
  platform::notifications::NotificationCenter& center_;
  std::function<std::shared_ptr<MSRAdExposureReporter>()> adExposureReporter_;
  platform::dispatch::Queue queue_;
  std::optional<MSRScreen> currentScreen_;  // on queue_
  std::atomic<bool> appActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  std::atomic<std::int64_t> currentScreenInstanceID_;
  std::vector<platform::notifications::ObserverToken> observers_;
};
