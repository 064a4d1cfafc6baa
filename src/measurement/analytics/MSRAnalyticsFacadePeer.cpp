/*
 * Adapts the analytics facade to the engine's MSRMeasurementFacade interface. A stateless
 * FacadePeer forwards each call to the matching MSRAnalytics static, converting between engine and
 * facade types where they differ. The file also works out the ad personalisation choice from
 * persisted configuration first and from the main bundle's info value second.
 */
#include "measurement/analytics/MSRAnalyticsFacadePeer.h"

#include "app-configuration/DZOBundleUtil.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/core/MSRPersistedConfig.h"

namespace {

using platform::Value;

constexpr const char* kDefaultAllowAdPersonalizationKey = "DUZEVA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

MSRParameterInput inputFromParameters(const MSRParameters& parameters) {
  MSRParameterInput input;
  for (const auto& [name, value] : parameters) input.emplace(name, MSRParameterObject(value));
  return input;
}

class FacadePeer final : public MSRMeasurementFacade {
 public:
  double loadTimestamp() override { return MSRAnalytics::loadTimestamp(); }
  // Engine events take the facade's internal path, so they get screen parameters and queueing like
  // any other internal event.
  void logInternalEvent(const std::string& origin, const std::string& name, const MSRParameters& parameters) override {
    MSRAnalytics::logInternalEventWithOrigin(origin, name, inputFromParameters(parameters));
  }
  void setInternalUserProperty(const std::string& name, const std::optional<Value>& value) override {
    // Properties set by the engine are recorded with origin auto.
    MSRAnalytics::setInternalUserProperty(value, name, "auto");
  }
  void notifyEventListeners(const MSREvent& event) override { MSRAnalytics::notifyEventListeners(event); }

  std::optional<bool> deferredAnalyticsCollection() override {
    const auto stored = MSRAnalytics::deferredAnalyticsCollection();
    // A stored value that is not a number reads as no setting. Setting none stores none.
    if (!stored || !stored->isNumber()) return std::nullopt;
    return stored->boolValue();
  }
  void setDeferredAnalyticsCollection(std::optional<bool> deferred) override {
    MSRAnalytics::setDeferredAnalyticsCollection(deferred ? std::optional<Value>(Value(*deferred)) : std::nullopt);
  }
  bool needFirstOpenAfterReset() override { return MSRAnalytics::needFirstOpenAfterReset(); }
  void removeNeedFirstOpenAfterReset() override { MSRAnalytics::removeNeedFirstOpenAfterReset(); }
  std::int64_t resetRetryCount() override { return MSRAnalytics::resetRetryCount(); }
  void setResetRetryCount(std::int64_t count) override { MSRAnalytics::setResetRetryCount(count); }
  std::optional<std::string> appInstanceIDAfterReset() override { return MSRAnalytics::appInstanceIDAfterReset(); }
  void clearAppInstanceIDAfterReset() override { MSRAnalytics::setAppInstanceIDAfterReset(std::nullopt); }
  bool deferredResetOnDeniedConsent() override { return MSRAnalytics::deferredResetOnDeniedConsent(); }
  void removeDeferredResetOnDeniedConsent() override { MSRAnalytics::removeDeferredResetOnDeniedConsent(); }
  void removeStartUpConsentSettings() override { MSRAnalytics::removeStartUpConsentSettings(); }
  Value::Dict consentSettings3P() override { return MSRAnalytics::consentSettings3P(); }
  Value::Dict consentSettings1PStart() override { return MSRAnalytics::consentSettings1PStart(); }
  void clearConsent() override { MSRAnalytics::clearConsent(); }
  void persistConsentSettings(const Value::Dict& settings, std::int64_t source) override {
    MSRAnalytics::persistConsentSettings(settings, source);
  }
  std::optional<Value> shouldDisableAdPersonalization() override { return MSRAnalyticsShouldDisableAdPersonalization(); }
};

}  // namespace

// The peer holds no state, so each call returns a fresh instance.
std::shared_ptr<MSRMeasurementFacade> MSRMakeAnalyticsFacadePeer() { return std::make_shared<FacadePeer>(); }

std::optional<Value> MSRAnalyticsShouldDisableAdPersonalization() {
  // The persisted choice wins over the bundle value, and both are inverted: allow true gives 0 and
  // allow false gives 1, so the result answers whether to disable.
  if (auto stored = MSRPersistedConfig::sharedInstance()->allowPersonalizedAds(); stored && stored->isNumber()) {
    return Value(std::int64_t{stored->boolValue() ? 0 : 1});
  }
  const auto bundle = DZOBundleUtil::mainBundle();
  const Value* fallback = bundle ? bundle->infoValue(kDefaultAllowAdPersonalizationKey) : nullptr;
  // With neither a persisted number nor the bundle key, there is no choice to report.
  if (!fallback) return std::nullopt;
  if (fallback->isNumber()) return Value(std::int64_t{fallback->boolValue() ? 0 : 1});
  return Value(false);
}
