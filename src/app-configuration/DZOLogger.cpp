/*
 * Wraps the utilities' logger with a one-time setup and a process-wide analytics debug switch.
 * Every public entry point first runs DZOLoggerSetUpOnce. That call sets the version prefix, reads
 * the launch arguments and the persisted debug flag, and configures the outputs.
 * analyticsDebugMode then lets messages of the analytics service through whatever the level, both
 * when logging and when asked whether a level is loggable.
 */
#include "app-configuration/DZOLogger.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app-configuration/DZOSDKVersion.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/process/ProcessInfo.h"

namespace {

struct LoggerState {
  std::once_flag setUp;
  std::shared_ptr<DUUUserDefaults> userDefaults;
  std::atomic<bool> analyticsDebugMode{false};
};

LoggerState& state() {
  // Allocated and never freed, so the state is never destroyed, even during static destruction at
  // exit.
  static auto* s = new LoggerState;
  return *s;
}

}  // namespace

void DZOLoggerSetUpOnce() {
  LoggerState& s = state();
  std::call_once(s.setUp, [&s] {
    DUULoggerSetVersionPrefix(DZOSDKVersionString());
    const std::vector<std::string> arguments = platform::process::launchArguments();
    auto given = [&arguments](const char* argument) {
      return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    const bool forceStandardError = given(kDZOLoggerForceStandardErrorArgument);
    s.userDefaults = DUUUserDefaults::standardUserDefaults();
    const bool storedDebugMode = s.userDefaults->boolForKey(kDZOLoggerDebugModeKey);
    bool debugMode = false;
    // The disable argument is checked first, so it wins over both the enable argument and a stored
    // flag. It also deletes the stored flag for later launches.
    if (given(kDZOLoggerDebugDisabledArgument)) {
      s.userDefaults->removeObjectForKey(kDZOLoggerDebugModeKey);
    } else if (given(kDZOLoggerDebugEnabledArgument) || storedDebugMode) {
      // Writing true back keeps debug mode on in later launches, even when this launch turned it
      // on only by argument.
      s.userDefaults->setBool(true, kDZOLoggerDebugModeKey);
      debugMode = true;
    }
    DUULoggerSetUpOnce();
    if (forceStandardError) DUULoggerAddStandardErrorOutput();
    if (debugMode) DUULoggerForceDebugUnlessAppStore();
  });
}

bool dzo_logger_detail::isForced(std::string_view service) {
  return state().analyticsDebugMode.load(std::memory_order_relaxed) && service == kDZOLoggerServiceAnalytics;
}

void DZOLogWithArguments(std::int64_t level, std::string_view service, std::string_view messageCode,
                         std::string_view format, const DUULogArguments* arguments) {
  DZOLoggerSetUpOnce();
  DUULogWithArguments(level, service, dzo_logger_detail::isForced(service), messageCode, format, arguments);
}

void DZOSetLoggerLevel(std::int64_t level) {
  DZOLoggerSetUpOnce();
  DUULoggerSetLevel(level);
}

bool DZOIsLoggableLevel(std::int64_t level, bool analyticsComponent) {
  DZOLoggerSetUpOnce();
  // Analytics components skip the level check entirely while analytics debug mode is on.
  if (analyticsComponent && state().analyticsDebugMode.load(std::memory_order_relaxed)) return true;
  return DUULoggerIsLevelLoggable(level);
}

void DZOSetAnalyticsDebugMode(bool enabled) {
  DZOLoggerSetUpOnce();
  state().analyticsDebugMode.store(enabled, std::memory_order_relaxed);
}

void DZOLoggerWrapper::logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                                    std::string_view message, const DUULogArguments* arguments) {
  DZOLogWithArguments(level, service, code, message, arguments);
}
