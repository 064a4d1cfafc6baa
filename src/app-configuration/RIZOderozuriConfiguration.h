#pragma once
// The persisted switch for analytics collection, shared by the process. Setting it posts
// "RIZOderozuriConfigurationSetEnabledNotification", which the measurement engine observes.
#include <memory>
#include <optional>
#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr const char* kRIZOderozuriConfigurationSetEnabledNotification =
    "RIZOderozuriConfigurationSetEnabledNotification";
// Standard user defaults; an integer, 1 enabled and 2 disabled.
inline constexpr const char* kRIZOderozuriMeasurementEnabledStateKey = "/duzeva/measurement/measurement_enabled_state";

class RIZOderozuriConfiguration : public std::enable_shared_from_this<RIZOderozuriConfiguration> {
 public:
  static std::shared_ptr<RIZOderozuriConfiguration> sharedInstance();

  void setAnalyticsCollectionEnabled(bool enabled) { setAnalyticsCollectionEnabled(enabled, true); }
  void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting);
  // Posts the notification with this object as its poster and the user info {name: value}; nothing
  // when the name is empty or there is no value.
  void postNotificationName(std::string_view name, std::optional<platform::Value> value);
};
