#pragma once
// Which device and user identifiers a measurement bundle may carry: the identifier fields under the
// consent signals and the tracking authorisation, and the configuration's data controls (data categories
// to withhold) just before upload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/MSRPBMessages.h"

class MSRIdentity;

// What the stamping reads of the identity.
struct MSRBundleIdentityFacts {
  bool iOS14OrAbove = false;
  std::uint64_t appleConsentStatus = 6;
  bool hasLimitedAdTracking = false;
  bool limitedAdTracking = false;
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> identifierForVendor;
  std::optional<std::string> appInstanceID;
  std::optional<std::string> ephemeralAppInstanceID;

  static MSRBundleIdentityFacts fromIdentity(MSRIdentity& identity);
};

// Runtime indices of the bundle fields stamped here (the wire field numbers differ).
namespace msr_bundle_index {
inline constexpr std::int32_t kUserAttributes = 2;       // field 3
inline constexpr std::int32_t kOSVersion = 9;            // field 9
inline constexpr std::int32_t kDeviceModel = 10;         // field 10
inline constexpr std::int32_t kResettableDeviceID = 19;  // field 19
inline constexpr std::int32_t kVendorDeviceID = 20;      // field 27
inline constexpr std::int32_t kLimitedAdTracking = 21;   // field 20
inline constexpr std::int32_t kAppInstanceID = 22;       // field 21
inline constexpr std::int32_t kConsentSignals = 40;      // field 52
inline constexpr std::int32_t kAppleConsentStatus = 41;  // field 53
inline constexpr std::int32_t kSessionStitchingToken = 43;  // field 63
inline constexpr std::int32_t kRedactedFields = 44;         // field 64
inline constexpr std::int32_t kEphemeralAppInstanceID = 45;  // field 65
inline constexpr std::int32_t kUserAttributeName = 1;        // UserAttribute field 2
}  // namespace msr_bundle_index

// Empty consent signals leave field 52 alone; "" clears it. The gate flag is the configuration's
// "measurement.attmas_gate".
void MSRAddConsentAndIdentifiersToBundle(const MSRPBMeasurementBundle& bundle,
                                         const std::optional<std::string>& consentSignals, bool gateFlag,
                                         const MSRBundleIdentityFacts& identity);
void MSRAddConsentAndIdentifiersToBundle(const MSRPBMeasurementBundle& bundle,
                                         const std::optional<std::string>& consentSignals, bool gateFlag,
                                         MSRIdentity& identity);

void MSRApplyDataControlsToBundle(const MSRPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                  const MSRBundleIdentityFacts& identity);
void MSRApplyDataControlsToBundle(const MSRPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                  MSRIdentity& identity);
