/*
 * Builds a fresh measurement bundle from one snapshot of app, device, consent and identity facts.
 * MSRRawEventMetadataFacts::current reads every fact at a single moment, and
 * MSRCreateRawEventMetadata then writes the facts field by field through the NANOMessage setters,
 * using the header's indices. Strings and optional facts are written only when present and
 * non-empty. Version parts are clamped to 32 bits, and the user attributes become one array field.
 */
#include "measurement/upload/MSRRawEventMetadata.h"

#include <algorithm>
#include <cstdint>

#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSREnvironmentInfo.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace {

// An absent string and an empty one both leave the field unset, so a reader cannot tell them
// apart; plain std::string facts also pass through here, wrapped in a temporary optional.
void setNonEmptyString(const MSRPBMeasurementBundle& bundle, std::int32_t index, const std::optional<std::string>& value) {
  if (value && !value->empty()) NANOMessageSetString(bundle, index, value);
}

// An absent part leaves the field unset; a part of 5000000000 is written as 2147483647, and one of
// -5000000000 as INT32_MIN.
void setInt32IfKnown(const MSRPBMeasurementBundle& bundle, std::int32_t index, const std::optional<std::int64_t>& value) {
  if (!value) return;
  // A version part beyond 32 bits is held at the bound rather than wrapped into a different number.
  NANOMessageSetInt32(bundle, index,
                      static_cast<std::int32_t>(std::clamp<std::int64_t>(*value, INT32_MIN, INT32_MAX)));
}

}  // namespace

// Each value is read once here, so a bundle built from these facts shows one moment even if the
// identity changes later; the library version is static, and the consent signals come from the
// process-wide settings rather than from the identity.
MSRRawEventMetadataFacts MSRRawEventMetadataFacts::current(MSRIdentity& identity, MSREnvironmentInfo& environment,
                                                           std::optional<std::string> sessionStitchingToken,
                                                           bool gateFlag) {
  MSRRawEventMetadataFacts facts;
  facts.appID = identity.appID();
  facts.isFromAppStore = identity.isFromAppStore();
  facts.appVersion = identity.appVersion();
  facts.appIDFromZEZ = identity.appIDFromZEZ();
  facts.appIDFromDaDav = identity.appIDFromDaDav();
  facts.libraryVersion = MSRIdentity::rovEravaruzodoLibraryVersion();
  facts.installationID = identity.dazozovaInstallationID();
  facts.sessionStitchingToken = std::move(sessionStitchingToken);
  facts.appVersionMajor = identity.appVersionMajor();
  facts.appVersionMinor = identity.appVersionMinor();
  facts.appVersionRelease = identity.appVersionRelease();
  facts.deviceModel = environment.deviceModel();
  facts.osVersion = environment.deviceOSVersion();
  facts.timeZoneOffsetMinutes = environment.timeZoneOffsetMinutes();
  facts.userDefaultLanguage = environment.userDefaultLanguage();
  facts.consentSignals = MSRConsentSettingsUtil::consentSignals();
  facts.gateFlag = gateFlag;
  facts.identity = MSRBundleIdentityFacts::fromIdentity(identity);
  return facts;
}

std::shared_ptr<MSRPBMeasurementBundle> MSRCreateRawEventMetadata(const MSRRawEventMetadataFacts& facts,
                                                                  const std::vector<MSRUserAttribute>& userAttributes) {
  namespace f = msr_bundle_field;
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  // A failed allocation yields null and nothing else is written.
  if (!bundle) return nullptr;
  NANOMessageSetInt32(*bundle, f::kProtocolVersion, 1);
  NANOMessageSetString(*bundle, f::kPlatform, std::string(kMSRMeasurementPlatform));
  setNonEmptyString(*bundle, f::kAppID, facts.appID);
  // Only a non-store install gets this fixed marker; store installs leave the field unset.
  if (!facts.isFromAppStore) NANOMessageSetString(*bundle, f::kInstallSource, std::string("manual_install"));
  setNonEmptyString(*bundle, f::kAppVersion, facts.appVersion);
  // At most one of the two app IDs is written: the ZEZ one wins whenever it is non-empty, and the
  // DaDav one is used only when the ZEZ one is absent or empty.
  if (facts.appIDFromZEZ && !facts.appIDFromZEZ->empty()) {
    NANOMessageSetString(*bundle, f::kZezAppID, facts.appIDFromZEZ);
  } else {
    setNonEmptyString(*bundle, f::kDaDavAppID, facts.appIDFromDaDav);
  }
  // Always written, the zero default included.
  NANOMessageSetInt64(*bundle, f::kZezVersion, facts.libraryVersion);
  setNonEmptyString(*bundle, f::kInstallationID, facts.installationID);
  setNonEmptyString(*bundle, f::kSessionStitchingToken, facts.sessionStitchingToken);
  setInt32IfKnown(*bundle, f::kAppVersionMajor, facts.appVersionMajor);
  setInt32IfKnown(*bundle, f::kAppVersionMinor, facts.appVersionMinor);
  setInt32IfKnown(*bundle, f::kAppVersionRelease, facts.appVersionRelease);
  MSRAddConsentAndIdentifiersToBundle(*bundle, facts.consentSignals, facts.gateFlag, facts.identity);
  setNonEmptyString(*bundle, f::kDeviceModel, facts.deviceModel);
  setNonEmptyString(*bundle, f::kOSVersion, facts.osVersion);
  // Written even when the offset is 0.
  NANOMessageSetInt32(*bundle, f::kTimeZoneOffsetMinutes, facts.timeZoneOffsetMinutes);
  setNonEmptyString(*bundle, f::kUserDefaultLanguage, facts.userDefaultLanguage);
  if (!userAttributes.empty()) {
    std::vector<std::shared_ptr<MSRPBUserAttribute>> protos;
    for (const MSRUserAttribute& attribute : userAttributes) {
      // Attributes whose conversion yields null are dropped; if every one fails, an empty array is
      // still set, because only an empty input list skips the field.
      if (auto proto = attribute.protoUserAttribute()) protos.push_back(std::move(proto));
    }
    NANOMessageSetArray(*bundle, f::kUserAttributes, protos);
  }
  return bundle;
}
