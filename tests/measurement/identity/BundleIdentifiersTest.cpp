// Identifier fields and data controls stamped on a measurement bundle, read back from its encoding by the
// bundle's schema with protoc.
#include <gtest/gtest.h>

#include <sstream>

#include "IdentityTestSupport.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/identity/MSRBundleIdentifiers.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/dispatch/Simulation.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace idx = msr_bundle_index;

namespace {

// The top-level lines protoc prints for the bundle, nested messages folded to "name {...}".
std::vector<std::string> wireFields(const MSRPBMeasurementBundle& bundle) {
  // An absent or empty encoding gives an empty list, so a bundle with nothing stamped compares
  // equal to {}.
  const auto bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) return {};
  const auto decoded = testsupport::decodeMessage(std::string(bytes->begin(), bytes->end()),
                                                  testsupport::schema::kMeasurementBundle);
  // A decode failure becomes a single marker line, so the comparison fails visibly instead of
  // matching an empty expectation.
  if (!decoded) return {"<not a bundle>"};
  std::istringstream text(*decoded);
  std::vector<std::string> fields;
  std::string line;
  // depth counts the open nested blocks, and only lines read at depth 0 are kept. For example,
  // "user_attributes {", "  name: \"_id\"" and "}" yield the single entry "user_attributes {...}".
  int depth = 0;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    if (depth == 0) fields.push_back(line.back() == '{' ? line + "...}" : line);
    if (line.back() == '{') ++depth;
    // A closing line brings depth back to 0, so the next top-level field is recorded again.
    if (line.find('}') != std::string::npos) --depth;
  }
  return fields;
}

// A bundle that already carries the fields the stamping may clear.
std::shared_ptr<MSRPBMeasurementBundle> stampedEarlier() {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  // These three fields are set in advance so each case can show whether the stamping keeps,
  // replaces or clears them.
  NANOMessageSetString(*bundle, idx::kVendorDeviceID, std::string("OLDVENDOR"));
  NANOMessageSetString(*bundle, idx::kAppInstanceID, std::string("OLDAPPINSTANCE"));
  NANOMessageSetString(*bundle, idx::kConsentSignals, std::string("G1--"));
  return bundle;
}

// Only the consent status varies between cases; the other facts stay fixed so the outcome depends
// only on signals, status and gate.
MSRBundleIdentityFacts facts(std::uint64_t status) {
  MSRBundleIdentityFacts f;
  f.iOS14OrAbove = true;
  f.appleConsentStatus = status;
  f.hasLimitedAdTracking = true;
  f.limitedAdTracking = false;
  f.resettableDeviceID = "ADID";
  f.identifierForVendor = "VENDOR";
  f.appInstanceID = "APPINSTANCE";
  return f;
}

}  // namespace

TEST(MSRAddConsentAndIdentifiersToBundle, ConsentSignalsStatusAndGateDecideTheIdentifiers) {
  struct Case {
    std::optional<std::string> signals;
    std::uint64_t status;
    bool gate;
    std::vector<std::string> expected;
  };
  const std::string adid = "resettable_device_id: \"ADID\"", tracking = "limited_ad_tracking: false",
                    instance = "app_instance_id: \"OLDAPPINSTANCE\"", vendor = "vendor_device_id: \"OLDVENDOR\"";
  auto signals = [](const char* value) { return std::string("consent_signals: \"") + value + "\""; };
  auto status = [](int value) { return "apple_consent_status: " + std::to_string(value); };
  // Each expected list follows the order protoc prints the fields in, not the order the stamping
  // wrote them.
  const Case cases[] = {
      // Everything granted: the advertising ID replaces the vendor ID; the app instance ID stays as set.
      {"G111", 3, true, {adid, tracking, instance, signals("G111"), status(3)}},
      // Not authorised with the gate on: the vendor ID (already set) takes the advertising ID's place.
      {"G111", 2, true, {tracking, instance, vendor, signals("G111"), status(2)}},
      {"G111", 2, false, {adid, tracking, instance, signals("G111"), status(2)}},
      // Status 6 is not reported.
      {"G111", 6, true, {tracking, instance, vendor, signals("G111")}},
      // Ad storage denied: no advertising ID.
      {"G101", 3, false, {tracking, instance, vendor, signals("G101"), status(3)}},
      // Analytics storage denied: neither the vendor ID nor the app instance ID, though set earlier.
      {"G110", 2, true, {tracking, signals("G110"), status(2)}},
      {"G110", 3, false, {adid, tracking, signals("G110"), status(3)}},
      // Too short: no decision and the signals stay; empty clears them; none leaves them.
      {"G1", 3, false, {adid, tracking, instance, signals("G1--"), status(3)}},
      {"", 3, false, {adid, tracking, instance, status(3)}},
      {std::nullopt, 3, false, {adid, tracking, instance, signals("G1--"), status(3)}},
  };
  for (const auto& c : cases) {
    auto bundle = stampedEarlier();
    // The gate is the third argument. With status 2 it decides between the advertising ID (gate
    // off) and the vendor ID set earlier (gate on).
    MSRAddConsentAndIdentifiersToBundle(*bundle, c.signals, c.gate, facts(c.status));
    EXPECT_EQ(wireFields(*bundle), c.expected) << c.signals.value_or("(none)") << " status " << c.status
                                               << " gate " << c.gate;
  }

  // An empty bundle gets the app instance ID; without the module's support nothing of it is written.
  auto fresh = MSRPBMeasurementBundle::initWithMessageInfo();
  // These facts carry only the platform flag and an app instance ID, so no advertising ID,
  // tracking flag or consent status can be written.
  MSRBundleIdentityFacts none;
  none.iOS14OrAbove = true;
  none.appInstanceID = "APPINSTANCE";
  MSRAddConsentAndIdentifiersToBundle(*fresh, std::string("G1--"), true, none);
  EXPECT_EQ(wireFields(*fresh),
            (std::vector<std::string>{"app_instance_id: \"APPINSTANCE\"", "consent_signals: \"G1--\""}));
}

TEST(MSRApplyDataControlsToBundle, WithheldCategoriesLeaveTheBundle) {
  auto makeBundle = [] {
    auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
    NANOMessageSetString(*bundle, idx::kOSVersion, std::string("14.2.1"));
    NANOMessageSetString(*bundle, idx::kDeviceModel, std::string("ThinkPad X1"));
    NANOMessageSetString(*bundle, idx::kAppInstanceID, std::string("APPINSTANCE"));
    NANOMessageSetString(*bundle, idx::kSessionStitchingToken, std::string("TOKEN"));
    std::vector<std::shared_ptr<MSRPBUserAttribute>> attributes;
    // Two attributes named "_id" and one named "plan" let the user_id case show that every "_id"
    // attribute is removed, not only the first.
    for (const char* name : {"_id", "plan", "_id"}) {
      auto attribute = MSRPBUserAttribute::initWithMessageInfo();
      NANOMessageSetString(*attribute, idx::kUserAttributeName, std::string(name));
      attributes.push_back(attribute);
    }
    NANOMessageSetArray(*bundle, idx::kUserAttributes, attributes);
    return bundle;
  };
  MSRBundleIdentityFacts identity;
  identity.ephemeralAppInstanceID = "EPHEMERAL";
  struct Case {
    std::vector<std::string> controls;
    std::vector<std::string> expected;
  };
  const std::string attribute = "user_attributes {...}", instance = "app_instance_id: \"APPINSTANCE\"",
                    token = "session_stitching_token: \"TOKEN\"", model = "device_model: \"ThinkPad X1\"";
  auto version = [](const char* value) { return std::string("os_version: \"") + value + "\""; };
  auto redacted = [](const char* name) { return std::string("redacted_fields: \"") + name + "\""; };
  // In these cases, "os_version" cuts the version before its first dot ("14.2.1" becomes "14"),
  // and "device_info" removes the model and truncates the version too. The third case also loses
  // the instance ID and token and gains the ephemeral ID. Every requested name, even an unknown
  // one, is listed in redacted_fields.
  const Case cases[] = {
      {{}, {attribute, attribute, attribute, version("14.2.1"), model, instance, token}},
      {{"os_version", "user_id"},
       {attribute, version("14"), model, instance, token, redacted("os_version"), redacted("user_id")}},
      {{"device_info", "app_instance_id", "enhanced_user_id"},
       {attribute, attribute, attribute, version("14"), redacted("device_info"), redacted("app_instance_id"),
        redacted("enhanced_user_id"), "ephemeral_app_instance_id: \"EPHEMERAL\""}},
      {{"device_model", "unknown"},
       {attribute, attribute, attribute, version("14.2.1"), instance, token, redacted("device_model"),
        redacted("unknown")}},
  };
  for (const auto& c : cases) {
    auto bundle = makeBundle();
    MSRApplyDataControlsToBundle(*bundle, c.controls, identity);
    // The failure message prints the control count, which is enough to tell the cases apart.
    EXPECT_EQ(wireFields(*bundle), c.expected) << c.controls.size();
  }
  // The attribute left by "user_id" is the one not named "_id".
  auto bundle = makeBundle();
  MSRApplyDataControlsToBundle(*bundle, {"user_id"}, identity);
  // The array is read directly because wireFields folds each attribute to "user_attributes {...}"
  // and hides its name.
  auto kept = NANOMessageGetArray<MSRPBUserAttribute>(*bundle, idx::kUserAttributes);
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_EQ(NANOMessageGetString(*kept->front(), idx::kUserAttributeName), "plan");
  // A version without a dot stays as it is.
  NANOMessageSetString(*bundle, idx::kOSVersion, std::string("12"));
  MSRApplyDataControlsToBundle(*bundle, {"os_version"}, identity);
  EXPECT_EQ(NANOMessageGetString(*bundle, idx::kOSVersion), "12");
}

// A real identity is built from a persisted config in a temporary XDG home under a simulated
// dispatcher, once without the fake platform module and once with it.
TEST(MSRAddConsentAndIdentifiersToBundle, ReadsARealIdentityWithAndWithoutAModule) {
  platform::dispatch::Simulation simulation;
  testsupport::TempXdg xdg;
  auto config = MSRPersistedConfig::make("com.duzeva.zez.measurement.test");
  auto module = std::make_shared<identitytest::FakePlatformSupport>();
  // The fake module reports "ADID" with status 3; the advertising fields and the consent status
  // are expected only when the module is passed in.
  module->set("ADID", 3);
  for (bool withModule : {false, true}) {
    MSRIdentityEnvironment environment;
    // Passing nullptr gives the default support without a module, which leaves only the app
    // instance ID and the signals.
    environment.identitySupport = MSRDefaultIdentitySupport::make(withModule ? module : nullptr);
    auto identity = MSRIdentity::make(config, environment);
    auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
    MSRAddConsentAndIdentifiersToBundle(*bundle, std::string("G111"), true, *identity);
    // The expected app instance ID is read back from the config, so the stamped ID must be the
    // persisted one.
    const std::string appInstance = "app_instance_id: \"" + *config->appInstanceID() + "\"";
    const auto expected =
        withModule ? std::vector<std::string>{"resettable_device_id: \"ADID\"", "limited_ad_tracking: false",
                                              appInstance, "consent_signals: \"G111\"", "apple_consent_status: 3"}
                   : std::vector<std::string>{appInstance, "consent_signals: \"G111\""};
    EXPECT_EQ(wireFields(*bundle), expected) << withModule;
  }
}

// IDs drawn in real runs whose bytes also parse as a protobuf message: in a bundle, and in the batch that
// carries it, they read back as the strings they are, in their own fields.
TEST(MSRAddConsentAndIdentifiersToBundle, IDsWhoseBytesParseAsAMessageReadBackAsStrings) {
  const std::string appInstanceID = "0DAF8F86D2814F5C8C2F0856CCD5E7B6";
  const std::string installationID = "e0_4-puHJ0jPnaYNgAmpTR";
  MSRBundleIdentityFacts identity;
  identity.iOS14OrAbove = true;
  identity.appInstanceID = appInstanceID;
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRAddConsentAndIdentifiersToBundle(*bundle, std::string("G111"), true, identity);
  // The installation ID is set directly after stamping; protoc prints it between the app instance
  // ID and the consent signals.
  NANOMessageSetString(*bundle, msr_bundle_field::kInstallationID, installationID);
  EXPECT_EQ(wireFields(*bundle), (std::vector<std::string>{"app_instance_id: \"" + appInstanceID + "\"",
                                                            "dazozova_installation_id: \"" + installationID + "\"",
                                                            "consent_signals: \"G111\""}));

  auto batch = MSRPBMeasurementBatch::initWithMessageInfo();
  // The same bundle goes into the batch twice, so both repeated entries are checked to decode as
  // the same strings.
  NANOMessageSetArray(*batch, 0, std::vector<std::shared_ptr<MSRPBMeasurementBundle>>{bundle, bundle});
  const auto bytes = batch->protoBuffer();
  ASSERT_TRUE(bytes);
  const auto text = testsupport::decodeMessage(std::string(bytes->begin(), bytes->end()),
                                               testsupport::schema::kMeasurementBatch);
  ASSERT_TRUE(text);
  // stringFields collects every occurrence of the named field in the decoded text, one per bundle
  // here.
  EXPECT_EQ(testsupport::stringFields(*text, "app_instance_id"),
            (std::vector<std::string>{appInstanceID, appInstanceID}));
  EXPECT_EQ(testsupport::stringFields(*text, "dazozova_installation_id"),
            (std::vector<std::string>{installationID, installationID}));
}
