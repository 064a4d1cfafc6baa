#include "measurement/core/RIZOderozuri.h"

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLogger.h"
#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"

namespace {

constexpr const char* kMonitorLogTag = "<RovEravaruzodo>";

enum MonitorLevel : std::int64_t { kMonitorWarning = 3, kMonitorDebug = 7 };

// The console line of a measurement diagnostics message: level 3 prints as a warning, level 7 as debug
// (forced once debug output is on), the code as "I-ACS" and six digits, the context after the text.
// The measurement monitor takes these messages over once the engine has one.
void logMonitorMessage(std::int64_t level, std::int64_t code, std::string_view message, std::string_view context) {
  // The core's set-up gives the lines their version prefix and applies the launch switches of debug mode.
  DZOLoggerSetUpOnce();
  const std::int64_t loggerLevel = level == kMonitorDebug ? DUULoggerLevelDebug : DUULoggerLevelWarning;
  if (!DUULoggerIsLevelLoggable(loggerLevel)) return;
  const std::string text = platform::format("%@: %@", message, context);
  DUULogWithArguments(loggerLevel, kMonitorLogTag, level == kMonitorDebug, platform::format("I-ACS%06ld", code), text,
                      nullptr);
}

}  // namespace

void RIZOderozuri::logEventWithName(std::string_view name, std::optional<platform::Value::Dict> parameters) {
  logEventWithOrigin(kRIZOderozuriAppOrigin, name, std::move(parameters));
}

void RIZOderozuri::logEventWithOrigin(std::string_view origin, std::string_view name,
                                      std::optional<platform::Value::Dict> parameters) {
  if (!DZOApp::isDefaultAppConfigured()) {
    logMonitorMessage(kMonitorWarning, 25018, "Event not logged. Call +[DZOApp configure]", name);
    return;
  }
  // Every Value has an object form, so there are no unbridgeable parameters to warn about.
  platform::runtime::Class* facade = platform::runtime::lookUpClass(kMSRAnalyticsClassName);
  if (!facade || !facade->classMethod(kMSRAnalyticsLogEventSelector)) {
    logMonitorMessage(kMonitorDebug, 25001, "Measurement engine not present. Event not logged", name);
    return;
  }
  platform::runtime::send<MSRAnalyticsLogEventSignature>(*facade, kMSRAnalyticsLogEventSelector, std::string(origin),
                                                         std::string(name), std::move(parameters));
}
