/*
 * Sets, removes and reads the analytics user properties. The setters check the name, the value and
 * the origin on the calling thread. A failed check logs an error event or a monitor line and stops
 * there. An accepted attribute is built at once and handed to the shared engine through
 * queueOperationWithBlock. An empty or null value turns a set into a removal. The name
 * "allow_personalized_ads" never becomes a property: it goes to the persisted config and drives
 * the "_npa" attribute. The two queries run their work on the operation queue and call back
 * asynchronously on a dispatch queue.
 */
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/events/MSRUserAttribute.h"

MSRInternalEventLogger MSRAnalyticsErrorEventLogger();
std::optional<platform::Value> MSRAnalyticsShouldDisableAdPersonalization();

namespace {

using platform::Value;

constexpr const char* kAllowPersonalizedAdsName = "allow_personalized_ads";
constexpr std::int64_t kUserPropertyNameLimit = 24;

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, "é" is 0xC3 0xA9: 0xA9 & 0xC0 is 0x80, so only the first byte counts and the result is
// 1.
std::size_t codePoints(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// Looks the engine up when the call runs. Before the engine exists this returns empty, and queued
// blocks that get empty drop their work without logging.
std::shared_ptr<MSRMeasurement> engineOrNull() {
  return MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
}

// The value is persisted even while collection is disabled; that case only adds a log line. The
// engine's "_npa" attribute is changed only while collection is enabled and an engine exists.
void setAllowPersonalizedAds(const std::optional<Value>& value) {
  MSRAnalytics::queueOperationWithBlock([value] {
    const bool enabled = MSRAnalytics::isCollectionEnabled();
    if (!enabled) {
      MSRAnalyticsMonitor().logWithLevel(7, 25033, "Personalized Ads property changed while Analytics is disabled");
    }
    // The stored value is reduced to a bool through boolValue. An absent value stores nullopt,
    // which clears the setting.
    MSRPersistedConfig::sharedInstance()->setAllowPersonalizedAds(
        value ? std::optional<Value>(Value(value->boolValue())) : std::nullopt);
    const auto engine = engineOrNull();
    if (!enabled || !engine) return;
    const auto setting = MSRAnalyticsShouldDisableAdPersonalization();
    // A setting that MSRValueFromObject converts is written as "_npa" with origin "auto". A
    // setting that fails conversion changes nothing, and no setting at all removes "_npa".
    if (setting) {
      if (auto npa = MSRValueFromObject(*setting)) {
        engine->setUserAttribute(MSRUserAttribute::make("auto", "_npa", *npa, MSRAnalyticsNow()));
      }
    } else {
      engine->removeUserAttribute(MSRUserAttribute::make("auto", "_npa", MSRValue(std::int64_t{0}), MSRAnalyticsNow()));
    }
  });
}

}  // namespace

// The checks run in a fixed order: the special name, then empty or null (which removes), then the
// public name, then the string type, then the value. An accepted string goes to
// setInternalUserProperty with origin "app", which checks the name again as an internal name.
void MSRAnalytics::setUserPropertyString(const std::optional<Value>& value, const std::string& name) {
  if (name == kAllowPersonalizedAdsName) {
    setAllowPersonalizedAds(value);
    return;
  }
  if (!value || value->isNull()) {
    removeUserAttributeForName(name);
    return;
  }
  MSRDataTypeValidator::FailureCode failure = 0;
  if (!MSRDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    // A name failure code of 4 is logged as error 15, and every other name failure as error 6.
    // Both carry the name and the limit of 24.
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), failure == 4 ? 15 : 6, &name, kUserPropertyNameLimit,
                                nullptr);
    return;
  }
  // Only strings pass this check. Numbers are set through setUserAttributeNumber instead.
  if (!value->string()) {
    MSRAnalyticsMonitor().logWithLevel(0, 25003, "User property must be NSString. Value", MSRMonitorContext(*value));
    return;
  }
  const MSRValue text(*value->string());
  if (MSRDataTypeValidator::isValidPublicUserAttributeValue(&text, &failure)) {
    setInternalUserProperty(value, name, "app");
  } else if (failure == 2) {
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), 7, &name, kUserPropertyNameLimit, &*value);
  }
}

// The internal name is checked first, then the origin, then empty or null. A removal with a bad
// name or origin is therefore refused too. The attribute's timestamp is taken here, on the
// caller's thread, so it is the time of the call and not the time the queued block runs.
void MSRAnalytics::setInternalUserProperty(const std::optional<Value>& value, const std::string& name,
                                           const std::string& origin) {
  MSRDataTypeValidator::FailureCode failure = 0;
  if (!MSRDataTypeValidator::isValidInternalUserAttributeName(name, &failure)) {
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), 6, &name, kUserPropertyNameLimit, nullptr);
    return;
  }
  // Length is counted in code points, not bytes. For example, "app" gives 3 and passes, an empty
  // origin gives 0 and fails, and 33 ASCII characters fail. Thirty-two two-byte characters (64
  // bytes) still pass.
  if (codePoints(origin) < 1 || codePoints(origin) > 32) {
    MSRAnalyticsMonitor().logWithLevel(2, 25005, "Unable to set user property. Origin is invalid. Origin, name",
                                       origin, name);
    return;
  }
  if (!value || value->isNull()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  const auto converted = MSRValueFromObject(*value);
  // A value that MSRValueFromObject cannot convert is dropped silently.
  if (!converted) return;
  if (MSRDataTypeValidator::isValidInternalUserAttributeValue(&*converted, name, &failure)) {
    auto attribute = MSRUserAttribute::make(origin, name, *converted, MSRAnalyticsNow());
    if (!attribute) return;
    queueOperationWithBlock([attribute] {
      if (auto engine = engineOrNull()) engine->setUserAttribute(attribute);
    });
  } else if (failure == 2) {
    // The error event gets the value as text: a string as it is, anything else through
    // stringValue.
    const Value text = converted->isString() ? converted->value() : Value(converted->value().stringValue());
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), 7, &name, kUserPropertyNameLimit, &text);
  }
}

// A null ID removes "_id". It also removes "_lair", but only while the remote settings enable the
// last-advertising-ID-reset feature. A string ID goes through setInternalUserProperty, so "_id"
// passes only the internal-name check.
void MSRAnalytics::setUserID(const std::optional<Value>& userID) {
  if (!userID || userID->isNull()) {
    removeInternalUserAttributeForName("_id");
    if (MSRMeasurement::remoteConfig()->settings().lastAdvertisingIDResetFeatureEnabled()) {
      removeInternalUserAttributeForName("_lair");
    }
    return;
  }
  if (!userID->string()) {
    MSRAnalyticsMonitor().logWithLevel(0, 25004, "User ID must be NSString. User ID", MSRMonitorContext(*userID));
    return;
  }
  setInternalUserProperty(userID, "_id", "app");
}

// The name gets the same public check and error mapping as the string setter. A value that is not
// a number is ignored without logging. A double stays a double, and any other number is stored as
// an integer. The origin is "auto", not "app", and a number never triggers a removal.
void MSRAnalytics::setUserAttributeNumber(const Value& number, const std::string& name) {
  MSRDataTypeValidator::FailureCode failure = 0;
  if (!MSRDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), failure == 4 ? 15 : 6, &name, kUserPropertyNameLimit,
                                nullptr);
    return;
  }
  if (!number.isNumber()) return;
  auto attribute = MSRUserAttribute::make(
      "auto", name, number.isDouble() ? MSRValue(number.doubleValue()) : MSRValue(number.integerValue()),
      MSRAnalyticsNow());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (auto engine = engineOrNull()) engine->setUserAttribute(attribute);
  });
}

void MSRAnalytics::removeUserAttributeForName(const std::string& name) {
  MSRDataTypeValidator::FailureCode failure = 0;
  // An invalid public name is ignored silently, with no error event.
  if (MSRDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) removeInternalUserAttributeForName(name);
}

void MSRAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  queueOperationWithBlock([name] {
    if (auto engine = engineOrNull()) {
      // The attribute gets an empty origin, because it is built directly and so never meets the
      // origin check in setInternalUserProperty.
      engine->removeUserAttribute(MSRUserAttribute::make("", name, MSRValue(0.0), MSRAnalyticsNow()));
    }
  });
}

// Every check runs inside the queued block. A nil callback is only logged, and the callback is
// never called. A missing or invalid queue gets an empty dictionary on the main queue. A disabled
// or absent engine gets an empty dictionary on the given queue. In every case the callback runs
// asynchronously, never inside this call.
void MSRAnalytics::userPropertiesIncludingInternal(bool includeInternal,
                                                   std::optional<platform::dispatch::Queue> queue,
                                                   std::function<void(Value::Dict)> callback) {
  queueOperationWithBlock([includeInternal, queue, callback] {
    if (!callback) {
      MSRAnalyticsMonitor().logWithLevel(2, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue || !queue->valid()) {
      MSRAnalyticsMonitor().logWithLevel(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
      platform::dispatch::Queue::main().async([callback] { callback({}); });
      return;
    }
    const auto engine = engineOrNull();
    if (!isCollectionEnabled() || !engine) {
      MSRAnalyticsMonitor().logWithLevel(5, 25008,
                                         "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback({}); });
      return;
    }
    engine->userPropertiesIncludingInternal(includeInternal, [queue = *queue, callback](Value::Dict properties) {
      queue.async([callback, properties = std::move(properties)] { callback(properties); });
    });
  });
}

// Unlike userPropertiesIncludingInternal, the checks run on the caller's thread before anything is
// queued. Each failure logs a line and never calls the callback. The engine's count is delivered
// asynchronously on the given queue.
void MSRAnalytics::maxUserPropertiesForOrigin(const std::string& origin,
                                              std::optional<platform::dispatch::Queue> queue,
                                              std::function<void(std::int32_t)> callback) {
  auto& monitor = MSRAnalyticsMonitor();
  if (origin.empty()) {
    monitor.logWithLevel(2, 25009, "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue || !queue->valid()) {
    monitor.logWithLevel(2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
                         origin);
    return;
  }
  if (!callback) {
    monitor.logWithLevel(
        2, 25011, "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin",
        origin);
    return;
  }
  queueOperationWithBlock([origin, queue = *queue, callback] {
    MSRMeasurement::maxUserPropertiesForOrigin(origin, [queue, callback](std::int32_t count) {
      queue.async([callback, count] { callback(count); });
    });
  });
}
