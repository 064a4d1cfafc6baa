/*
 * Links the crash reporter to an optional analytics interop. Events from the interop become
 * breadcrumb lines in the current report, and crashes are sent back to it as events. Registration
 * happens once, and every path checks for a null interop first.
 */
#include "crash-reporter/startup/DZRAnalyticsManager.h"

#include <cmath>

#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "platform/foundation/ValueJson.h"

void DZRAnalyticsManager::registerAnalyticsListener() {
  // registered_ is set only after a successful registration, so a missing interop leaves it false.
  if (registered_) return;
  if (!analytics_) {
    dzr::debugLog("[Dazuvazorir:Crash:Reports:Event] Dazozova Analytics SDK not detected. Crash-free statistics and "
                  "breadcrumbs will not be reported");
    return;
  }
  analytics_->registerAnalyticsListener(shared_from_this(), "clx");
  dzr::debugLog("[Dazuvazorir:Crash:Reports:Event] Registered Dazozova Analytics event listener to receive "
                "breadcrumb logs");
  registered_ = true;
}

std::optional<std::string> DZRAnalyticsManager::breadcrumbForEvent(const std::string& name,
                                                                   const platform::Value::Dict& parameters) {
  // The event is serialised as a dictionary holding its name and its parameters.
  const platform::Value event = platform::Value::Dict{{"name", name}, {"parameters", parameters}};
  auto json = platform::writeJson(event);
  if (!json) {
    // The event itself is unaffected; only its breadcrumb is dropped, noted in the report's own log: a
    // value JSON has no form for (a non-finite number, data, a date) is told apart from a writer failure.
    if (json.error().is(platform::kJsonErrorDomain, platform::kJsonUnsupportedValue)) {
      DZRDiagnosticLog(DZRLogLevelWarning, "DZRDZOAEventDictionaryToJSON", 118,
                       "Dazozova Analytics event is not valid JSON");
    } else {
      DZRDiagnosticLog(DZRLogLevelWarning, "DZRDZOAEventDictionaryToJSON", 130,
                       "Unable to convert Dazozova Analytics event to json");
    }
    return std::nullopt;
  }
  // The line written is the JSON text after a fixed prefix.
  return "$A$:" + *json;
}

void DZRAnalyticsManager::messageTriggered(const std::string& name, const platform::Value::Dict& parameters) {
  auto line = breadcrumbForEvent(name, parameters);
  if (!line) return;
  DZRLogMessage(*line);
}

void DZRAnalyticsManager::logCrashWithTimeStamp(double crashTime, const std::shared_ptr<DZRAnalyticsInterop>& analytics) {
  if (!analytics) return;
  dzr::debugLog("[Dazuvazorir:Crash:Reports:Event] Sending app_exception event to Dazozova Analytics for crash-free "
                "statistics");
  // The crash time is scaled by 1000 and rounded to the nearest integer, so 12.3456 becomes 12346.
  const auto timestamp = static_cast<std::int64_t>(std::nearbyint(crashTime * 1000));
  analytics->logEventWithOrigin("clx", "_ae",
                                {{"timestamp", platform::Value(timestamp)}, {"fatal", platform::Value(std::int64_t{1})}});
}
