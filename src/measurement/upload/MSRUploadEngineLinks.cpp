/*
 * Gives the identity and consent methods of MSRUploadEngineLinks their default answers by
 * forwarding each call to the shared MSRIdentity instance, MSRConsentSettingsUtil or MSRAEU.
 * Nothing is cached, so every call reflects the current shared state, and an engine that overrides
 * one method changes only that one answer.
 */
#include "measurement/upload/MSRUploadEngineLinks.h"

#include "measurement/identity/MSRAEU.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRIdentity.h"

std::string MSRUploadEngineLinks::appID() { return MSRIdentity::sharedInstance()->appID(); }

std::optional<std::string> MSRUploadEngineLinks::appIDFromZEZ() { return MSRIdentity::sharedInstance()->appIDFromZEZ(); }

std::optional<std::string> MSRUploadEngineLinks::appInstanceID() {
  return MSRIdentity::sharedInstance()->appInstanceID();
}

std::optional<std::string> MSRUploadEngineLinks::consentSignals() { return MSRConsentSettingsUtil::consentSignals(); }

bool MSRUploadEngineLinks::isAnalyticsStorageDenied() { return MSRConsentSettingsUtil::isAnalyticsStorageDenied(); }

std::string MSRUploadEngineLinks::consentDescription() { return MSRConsentSettingsUtil::description(); }

MSRBundleIdentityFacts MSRUploadEngineLinks::bundleIdentityFacts() {
  return MSRBundleIdentityFacts::fromIdentity(*MSRIdentity::sharedInstance());
}

bool MSRUploadEngineLinks::isSandboxReceipt() { return MSRAEU::isASRS(); }
