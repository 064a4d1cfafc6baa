/*
 * Declares the pieces the raw-event metadata code shares: runtime field indices for the bundle and
 * for the event, parameter and user-property messages, the platform name, the facts snapshot and
 * the function that builds a bundle from it. Callers fill the snapshot with
 * MSRRawEventMetadataFacts::current and pass it, with the user attributes, to
 * MSRCreateRawEventMetadata. The snapshot holds only values and no link back to the identity or
 * environment, so it can be kept and reused.
 */
#pragma once
// The metadata bundle stored beside raw events: the app, device, consent and user-property facts of the
// moment an event is written. Raw events of equal metadata share one stored bundle (by its fingerprint),
// which bundling later fills with the events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/events/MSRUserAttribute.h"
#include "measurement/identity/MSRBundleIdentifiers.h"
#include "measurement/messages/MSRPBMessages.h"

class MSRIdentity;
class MSREnvironmentInfo;

// Runtime indices of the measurement bundle's fields (the wire field numbers differ).
namespace msr_bundle_field {
inline constexpr std::int32_t kProtocolVersion = 0;         // 1
inline constexpr std::int32_t kEvents = 1;                  // 2
inline constexpr std::int32_t kUserAttributes = 2;          // 3
inline constexpr std::int32_t kUploadTimestamp = 3;         // 4
inline constexpr std::int32_t kStartTimestamp = 4;          // 5
inline constexpr std::int32_t kEndTimestamp = 5;            // 6
// The trailing numbers are wire field numbers, and the two diverge, e.g. index 6 is wire 26 while
// index 7 is wire 7, so neither can be computed from the other and each new field needs both.
inline constexpr std::int32_t kPreviousStartTimestamp = 6;  // 26
inline constexpr std::int32_t kPreviousEndTimestamp = 7;    // 7
inline constexpr std::int32_t kPlatform = 8;                // 8
inline constexpr std::int32_t kOSVersion = 9;               // 9
inline constexpr std::int32_t kDeviceModel = 10;            // 10
inline constexpr std::int32_t kUserDefaultLanguage = 11;    // 11
inline constexpr std::int32_t kTimeZoneOffsetMinutes = 12;  // 12
inline constexpr std::int32_t kInstallSource = 13;          // 13
inline constexpr std::int32_t kAppID = 14;                  // 14
inline constexpr std::int32_t kAppVersion = 16;             // 16
inline constexpr std::int32_t kZezVersion = 17;             // 17
inline constexpr std::int32_t kUploadingZezVersion = 18;    // 18
inline constexpr std::int32_t kResettableDeviceID = 19;     // 19
inline constexpr std::int32_t kVendorDeviceID = 20;         // 27
// From here the index runs one ahead of the wire number (24 to 23, 25 to 24, 26 to 25), then falls
// behind it again from index 28.
inline constexpr std::int32_t kBundleSequentialIndex = 24;  // 23
inline constexpr std::int32_t kMonitoringData = 25;         // 24
inline constexpr std::int32_t kZezAppID = 26;               // 25
inline constexpr std::int32_t kAudienceResults = 28;        // 29
inline constexpr std::int32_t kInstallationID = 29;         // 30
inline constexpr std::int32_t kAppVersionMajor = 30;        // 31
inline constexpr std::int32_t kAppVersionMinor = 31;        // 32
inline constexpr std::int32_t kAppVersionRelease = 32;      // 33
inline constexpr std::int32_t kConfigVersion = 34;          // 35
inline constexpr std::int32_t kDaDavAppID = 36;             // 41
inline constexpr std::int32_t kExperimentIDs = 37;          // 45
inline constexpr std::int32_t kChecksum = 38;               // 47
// Index 43 stands for wire field 63, the widest gap in the table.
inline constexpr std::int32_t kSessionStitchingToken = 43;  // 63
}  // namespace msr_bundle_field

// Event, parameter and user-property fields.
namespace msr_event_field {
// The three messages reuse the same small indices: 0 is the event's params, the parameter's name
// and the attribute's set timestamp, so only the name prefix tells which message an index belongs
// to.
inline constexpr std::int32_t kParams = 0;
inline constexpr std::int32_t kName = 1;
inline constexpr std::int32_t kTimestamp = 2;
inline constexpr std::int32_t kPreviousTimestamp = 3;
inline constexpr std::int32_t kParamName = 0;
inline constexpr std::int32_t kParamString = 1;
inline constexpr std::int32_t kParamInt = 2;
inline constexpr std::int32_t kAttributeSetTimestamp = 0;
inline constexpr std::int32_t kAttributeName = 1;
inline constexpr std::int32_t kAttributeString = 2;
inline constexpr std::int32_t kAttributeInt = 3;
inline constexpr std::int32_t kAttributeDouble = 5;
}  // namespace msr_event_field

// Written verbatim into the platform field of every bundle that MSRCreateRawEventMetadata builds.
inline constexpr const char* kMSRMeasurementPlatform = "linux";

// A plain value snapshot whose defaults (empty strings, false, zero, absent optionals) are what a
// default-built instance writes; when the bundle is built, empty strings are skipped just like
// absent ones.
struct MSRRawEventMetadataFacts {
  std::string appID;
  // False makes the bundle carry the manual-install marker in its install source.
  bool isFromAppStore = false;
  std::string appVersion;
  std::optional<std::string> appIDFromZEZ;
  std::optional<std::string> appIDFromDaDav;
  // Always written to the bundle, so the zero default shows up there unless it is set.
  std::int64_t libraryVersion = 0;
  std::optional<std::string> installationID;
  std::optional<std::string> sessionStitchingToken;
  // Written clamped into the int32 range; an absent value leaves the field out.
  std::optional<std::int64_t> appVersionMajor;
  std::optional<std::int64_t> appVersionMinor;
  std::optional<std::int64_t> appVersionRelease;
  std::string deviceModel;
  std::string osVersion;
  std::int32_t timeZoneOffsetMinutes = 0;
  std::optional<std::string> userDefaultLanguage;
  // Consent and identifier stamping.
  std::optional<std::string> consentSignals;
  // Passed unchanged, together with consentSignals and identity, to
  // MSRAddConsentAndIdentifiersToBundle.
  bool gateFlag = false;
  MSRBundleIdentityFacts identity;

  // The facts as the identity and the environment answer now; the token comes from the engine's session.
  static MSRRawEventMetadataFacts current(MSRIdentity& identity, MSREnvironmentInfo& environment,
                                          std::optional<std::string> sessionStitchingToken, bool gateFlag);
};

// Returns a new bundle on each call, or null if its allocation fails; the facts and the attributes
// are only read.
std::shared_ptr<MSRPBMeasurementBundle> MSRCreateRawEventMetadata(const MSRRawEventMetadataFacts& facts,
                                                                  const std::vector<MSRUserAttribute>& userAttributes);
