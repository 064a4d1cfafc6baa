/*
 * Keeps the process-wide analytics collection switch. setAnalyticsCollectionEnabled can write the
 * choice to standard user defaults as the integer 1 or 2. It then always posts the set-enabled
 * notification through postNotificationName. That method wraps the value in a one-entry user info
 * keyed by the notification name and posts it with this object as the sender. Posting calls
 * shared_from_this, so the object must be owned by a shared_ptr, as the one from sharedInstance
 * is.
 */
#include "app-configuration/RIZOderozuriConfiguration.h"

#include <string>

#include "platform-utilities/DUUUserDefaults.h"
#include "platform/notifications/NotificationCenter.h"

namespace {
// These are the two integers stored under the measurement-enabled key: 1 for on and 2 for off.
constexpr std::int64_t kMeasurementEnabled = 1;
constexpr std::int64_t kMeasurementDisabled = 2;
}  // namespace

std::shared_ptr<RIZOderozuriConfiguration> RIZOderozuriConfiguration::sharedInstance() {
  // The heap-held shared_ptr is never destroyed, so the instance stays alive through static
  // destruction. A function-local static is initialised once, even when several threads call this
  // at the same time.
  static auto* shared = new std::shared_ptr<RIZOderozuriConfiguration>(std::make_shared<RIZOderozuriConfiguration>());
  return *shared;
}

void RIZOderozuriConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    auto defaults = DUUUserDefaults::standardUserDefaults();
    defaults->setInteger(enabled ? kMeasurementEnabled : kMeasurementDisabled, kRIZOderozuriMeasurementEnabledStateKey);
    defaults->synchronize();
  }
  // The notification is posted even when persistSetting is false, so observers learn of a change
  // that was not saved.
  postNotificationName(kRIZOderozuriConfigurationSetEnabledNotification, platform::Value(enabled));
}

void RIZOderozuriConfiguration::postNotificationName(std::string_view name, std::optional<platform::Value> value) {
  if (name.empty() || !value) return;
  platform::Value::Dict userInfo;
  userInfo.emplace(std::string(name), std::move(*value));
  // shared_from_this throws std::bad_weak_ptr when the object is not owned by a shared_ptr.
  platform::notifications::NotificationCenter::defaultCenter().post(std::string(name), shared_from_this(),
                                                                    std::move(userInfo));
}
