#pragma once
// The application's way into the measurement engine. Events are accepted only once the default app is
// configured; they then go to the analytics facade, the runtime class "MSRAnalytics", which validates,
// stores and uploads them on its own queues. The calls return at once and report nothing back.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr const char* kRIZOderozuriAppOrigin = "app";
inline constexpr const char* kMSRAnalyticsClassName = "MSRAnalytics";
inline constexpr const char* kMSRAnalyticsLogEventSelector = "logEventWithOrigin:name:parameters:";
// The facade's class method: origin, event name, parameters (absent when the event has none).
using MSRAnalyticsLogEventSignature = void(std::string, std::string, std::optional<platform::Value::Dict>);

class RIZOderozuri {
 public:
  static void logEventWithName(std::string_view name, std::optional<platform::Value::Dict> parameters);
  static void logEventWithOrigin(std::string_view origin, std::string_view name,
                                 std::optional<platform::Value::Dict> parameters);
};
