/*
 * Stamps identity and consent fields onto a measurement bundle. fromIdentity takes a snapshot of
 * everything the stamping reads, and each overload taking an MSRIdentity builds such a snapshot
 * and forwards to its fact-based twin. MSRAddConsentAndIdentifiersToBundle writes the consent
 * string and the consent status, then keeps at most one device identifier, the resettable one
 * ahead of the vendor one, and drops whatever a denied storage type forbids.
 * MSRApplyDataControlsToBundle then removes or coarsens the fields the data controls name, and
 * records the control list on the bundle.
 */
#include "measurement/identity/MSRBundleIdentifiers.h"

#include <algorithm>

#include "measurement/identity/MSRIdentity.h"

namespace idx = msr_bundle_index;

MSRBundleIdentityFacts MSRBundleIdentityFacts::fromIdentity(MSRIdentity& identity) {
  MSRBundleIdentityFacts facts;
  facts.iOS14OrAbove = identity.iOS14OrAbove();
  facts.appleConsentStatus = identity.appleConsentStatus();
  facts.hasLimitedAdTracking = identity.hasLimitedAdTracking();
  facts.limitedAdTracking = identity.limitedAdTracking();
  facts.resettableDeviceID = identity.resettableDeviceID();
  facts.identifierForVendor = identity.identifierForVendor();
  facts.appInstanceID = identity.appInstanceID();
  facts.ephemeralAppInstanceID = identity.ephemeralAppInstanceID();
  return facts;
}

void MSRAddConsentAndIdentifiersToBundle(const MSRPBMeasurementBundle& bundle,
                                         const std::optional<std::string>& consentSignals, bool gateFlag,
                                         const MSRBundleIdentityFacts& identity) {
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  // Positions 2 and 3 are read, so at least four characters are needed: "G10-" marks ad storage
  // denied and leaves analytics storage not denied, since only '0' counts. A missing string, or
  // one of one to three characters, leaves the field as it is.
  if (consentSignals && consentSignals->size() >= 4) {
    NANOMessageSetString(bundle, idx::kConsentSignals, consentSignals);
    adStorageDenied = (*consentSignals)[2] == '0';
    analyticsStorageDenied = (*consentSignals)[3] == '0';
  } else if (consentSignals && consentSignals->empty()) {
    NANOMessageClearField(bundle, idx::kConsentSignals);
  }

  bool gated = false;
  // A status of 6, the snapshot's default, is never written. Any other status except 3 gates the
  // resettable ID when the flag is on, so status 2 with the flag on means the vendor ID is tried
  // instead.
  if (identity.iOS14OrAbove) {
    const std::uint64_t status = identity.appleConsentStatus;
    if (status != 6) NANOMessageSetInt32(bundle, idx::kAppleConsentStatus, static_cast<std::int32_t>(status));
    gated = status != 3 && gateFlag;
  }

  const bool advertisingIDUsable =
      identity.hasLimitedAdTracking && !gated && !adStorageDenied && identity.resettableDeviceID.has_value();
  // An ID already on the bundle is kept, and the other device ID is cleared, so at most one of the
  // two remains.
  if (advertisingIDUsable) {
    if (!NANOMessageHasField(bundle, idx::kResettableDeviceID)) {
      NANOMessageSetString(bundle, idx::kResettableDeviceID, identity.resettableDeviceID);
    }
    NANOMessageClearField(bundle, idx::kVendorDeviceID);
  } else if (!analyticsStorageDenied && identity.identifierForVendor) {
    if (!NANOMessageHasField(bundle, idx::kVendorDeviceID)) {
      NANOMessageSetString(bundle, idx::kVendorDeviceID, identity.identifierForVendor);
    }
    NANOMessageClearField(bundle, idx::kResettableDeviceID);
  } else {
    NANOMessageClearField(bundle, idx::kResettableDeviceID);
    NANOMessageClearField(bundle, idx::kVendorDeviceID);
  }

  // An empty ID is never written, and one already present is never overwritten.
  if (!analyticsStorageDenied && identity.appInstanceID && !identity.appInstanceID->empty() &&
      !NANOMessageHasField(bundle, idx::kAppInstanceID)) {
    NANOMessageSetString(bundle, idx::kAppInstanceID, identity.appInstanceID);
  }
  if (adStorageDenied) NANOMessageClearField(bundle, idx::kResettableDeviceID);
  // Also removes an app instance ID left on the bundle by earlier stamping, which the guard above
  // only refrains from adding.
  if (analyticsStorageDenied) {
    NANOMessageClearField(bundle, idx::kVendorDeviceID);
    NANOMessageClearField(bundle, idx::kAppInstanceID);
  }
  // The flag is written only when the platform reports having it, so otherwise a value stored
  // earlier stays.
  if (identity.hasLimitedAdTracking) NANOMessageSetBool(bundle, idx::kLimitedAdTracking, identity.limitedAdTracking);
}

void MSRAddConsentAndIdentifiersToBundle(const MSRPBMeasurementBundle& bundle,
                                         const std::optional<std::string>& consentSignals, bool gateFlag,
                                         MSRIdentity& identity) {
  MSRAddConsentAndIdentifiersToBundle(bundle, consentSignals, gateFlag, MSRBundleIdentityFacts::fromIdentity(identity));
}

void MSRApplyDataControlsToBundle(const MSRPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                  const MSRBundleIdentityFacts& identity) {
  // Matches whole category names exactly, with case counted.
  auto withheld = [&](std::string_view category) {
    return std::find(dataControls.begin(), dataControls.end(), category) != dataControls.end();
  };
  if (withheld("app_instance_id")) {
    NANOMessageClearField(bundle, idx::kAppInstanceID);
    NANOMessageSetString(bundle, idx::kEphemeralAppInstanceID, identity.ephemeralAppInstanceID);
  }
  if (withheld("user_id")) {
    auto attributes = NANOMessageGetArray<MSRPBUserAttribute>(bundle, idx::kUserAttributes);
    if (attributes) {
      const auto before = attributes->size();
      // Only attributes named exactly "_id" go, and the array is written back only when at least
      // one was removed.
      std::erase_if(*attributes, [](const std::shared_ptr<MSRPBUserAttribute>& attribute) {
        return NANOMessageGetString(*attribute, idx::kUserAttributeName) == std::optional<std::string>("_id");
      });
      if (attributes->size() != before) NANOMessageSetArray(bundle, idx::kUserAttributes, *attributes);
    }
  }
  if (withheld("os_version") || withheld("device_info")) {
    if (auto version = NANOMessageGetString(bundle, idx::kOSVersion)) {
      // Keeps the major version only, so "17.4.1" becomes "17"; a version with no dot is left
      // unchanged.
      if (auto dot = version->find('.'); dot != std::string::npos) {
        NANOMessageSetString(bundle, idx::kOSVersion, version->substr(0, dot));
      }
    }
  }
  if (withheld("device_model") || withheld("device_info")) NANOMessageClearField(bundle, idx::kDeviceModel);
  if (withheld("enhanced_user_id")) NANOMessageClearField(bundle, idx::kSessionStitchingToken);
  // The whole list is recorded, names this code does not act on included, whenever it is
  // non-empty.
  if (!dataControls.empty()) {
    platform::Value::Array names(dataControls.begin(), dataControls.end());
    NANOMessageSetArray(bundle, idx::kRedactedFields, names);
  }
}

void MSRApplyDataControlsToBundle(const MSRPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                  MSRIdentity& identity) {
  // Only the ephemeral app instance ID is read, and only when the app instance ID is withheld.
  MSRBundleIdentityFacts facts;
  // All other facts keep their defaults, because the fact-based overload reads nothing else.
  if (std::find(dataControls.begin(), dataControls.end(), "app_instance_id") != dataControls.end()) {
    facts.ephemeralAppInstanceID = identity.ephemeralAppInstanceID();
  }
  MSRApplyDataControlsToBundle(bundle, dataControls, facts);
}
