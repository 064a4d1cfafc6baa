// Identifier fields and data controls stamped on a measurement bundle, read back from its encoding with
// protoc --decode_raw.
#include <gtest/gtest.h>

#include <sstream>

#include "IdentityTestSupport.h"
#include "MessagesTestSupport.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/identity/MSRBundleIdentifiers.h"
#include "measurement/identity/MSRIdentity.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace idx = msr_bundle_index;

namespace {

// The top-level lines protoc prints for the bundle, nested messages folded to "N {...}".
std::vector<std::string> wireFields(const MSRPBMeasurementBundle& bundle) {
  const auto bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) return {};
  std::istringstream text(msgtest::decodeRaw(*bytes));
  std::vector<std::string> fields;
  std::string line;
  int depth = 0;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    if (depth == 0) fields.push_back(line.back() == '{' ? line + "...}" : line);
    if (line.back() == '{') ++depth;
    if (line.find('}') != std::string::npos) --depth;
  }
  return fields;
}

// A bundle that already carries the fields the stamping may clear.
std::shared_ptr<MSRPBMeasurementBundle> stampedEarlier() {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  NANOMessageSetString(*bundle, idx::kVendorDeviceID, std::string("OLDVENDOR"));
  NANOMessageSetString(*bundle, idx::kAppInstanceID, std::string("OLDAPPINSTANCE"));
  NANOMessageSetString(*bundle, idx::kConsentSignals, std::string("G1--"));
  return bundle;
}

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
  const Case cases[] = {
      // Everything granted: the advertising ID replaces the vendor ID; the app instance ID stays as set.
      {"G111", 3, true,
       {"19: \"ADID\"", "20: 0", "21: \"OLDAPPINSTANCE\"", "52: \"G111\"", "53: 3"}},
      // Not authorised with the gate on: the vendor ID (already set) takes the advertising ID's place.
      {"G111", 2, true, {"20: 0", "21: \"OLDAPPINSTANCE\"", "27: \"OLDVENDOR\"", "52: \"G111\"", "53: 2"}},
      {"G111", 2, false, {"19: \"ADID\"", "20: 0", "21: \"OLDAPPINSTANCE\"", "52: \"G111\"", "53: 2"}},
      // Status 6 is not reported.
      {"G111", 6, true, {"20: 0", "21: \"OLDAPPINSTANCE\"", "27: \"OLDVENDOR\"", "52: \"G111\""}},
      // Ad storage denied: no advertising ID.
      {"G101", 3, false, {"20: 0", "21: \"OLDAPPINSTANCE\"", "27: \"OLDVENDOR\"", "52: \"G101\"", "53: 3"}},
      // Analytics storage denied: neither the vendor ID nor the app instance ID, though set earlier.
      {"G110", 2, true, {"20: 0", "52: \"G110\"", "53: 2"}},
      {"G110", 3, false, {"19: \"ADID\"", "20: 0", "52: \"G110\"", "53: 3"}},
      // Too short: no decision and field 52 stays; empty clears it; none leaves it.
      {"G1", 3, false, {"19: \"ADID\"", "20: 0", "21: \"OLDAPPINSTANCE\"", "52: \"G1--\"", "53: 3"}},
      {"", 3, false, {"19: \"ADID\"", "20: 0", "21: \"OLDAPPINSTANCE\"", "53: 3"}},
      {std::nullopt, 3, false, {"19: \"ADID\"", "20: 0", "21: \"OLDAPPINSTANCE\"", "52: \"G1--\"", "53: 3"}},
  };
  for (const auto& c : cases) {
    auto bundle = stampedEarlier();
    MSRAddConsentAndIdentifiersToBundle(*bundle, c.signals, c.gate, facts(c.status));
    EXPECT_EQ(wireFields(*bundle), c.expected) << c.signals.value_or("(none)") << " status " << c.status
                                               << " gate " << c.gate;
  }

  // An empty bundle gets the app instance ID; without the module's support nothing of it is written.
  auto fresh = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRBundleIdentityFacts none;
  none.iOS14OrAbove = true;
  none.appInstanceID = "APPINSTANCE";
  MSRAddConsentAndIdentifiersToBundle(*fresh, std::string("G1--"), true, none);
  EXPECT_EQ(wireFields(*fresh), (std::vector<std::string>{"21: \"APPINSTANCE\"", "52: \"G1--\""}));
}

TEST(MSRApplyDataControlsToBundle, WithheldCategoriesLeaveTheBundle) {
  auto makeBundle = [] {
    auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
    NANOMessageSetString(*bundle, idx::kOSVersion, std::string("14.2.1"));
    NANOMessageSetString(*bundle, idx::kDeviceModel, std::string("ThinkPad X1"));
    NANOMessageSetString(*bundle, idx::kAppInstanceID, std::string("APPINSTANCE"));
    NANOMessageSetString(*bundle, idx::kSessionStitchingToken, std::string("TOKEN"));
    std::vector<std::shared_ptr<MSRPBUserAttribute>> attributes;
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
  const Case cases[] = {
      {{},
       {"3 {...}", "3 {...}", "3 {...}", "9: \"14.2.1\"", "10: \"ThinkPad X1\"", "21: \"APPINSTANCE\"",
        "63: \"TOKEN\""}},
      {{"os_version", "user_id"},
       {"3 {...}", "9: \"14\"", "10: \"ThinkPad X1\"", "21: \"APPINSTANCE\"", "63: \"TOKEN\"", "64: \"os_version\"",
        "64: \"user_id\""}},
      {{"device_info", "app_instance_id", "enhanced_user_id"},
       {"3 {...}", "3 {...}", "3 {...}", "9: \"14\"", "64: \"device_info\"", "64: \"app_instance_id\"",
        "64: \"enhanced_user_id\"", "65: \"EPHEMERAL\""}},
      {{"device_model", "unknown"},
       {"3 {...}", "3 {...}", "3 {...}", "9: \"14.2.1\"", "21: \"APPINSTANCE\"", "63: \"TOKEN\"",
        "64: \"device_model\"", "64: \"unknown\""}},
  };
  for (const auto& c : cases) {
    auto bundle = makeBundle();
    MSRApplyDataControlsToBundle(*bundle, c.controls, identity);
    EXPECT_EQ(wireFields(*bundle), c.expected) << c.controls.size();
  }
  // The attribute left by "user_id" is the one not named "_id".
  auto bundle = makeBundle();
  MSRApplyDataControlsToBundle(*bundle, {"user_id"}, identity);
  auto kept = NANOMessageGetArray<MSRPBUserAttribute>(*bundle, idx::kUserAttributes);
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_EQ(NANOMessageGetString(*kept->front(), idx::kUserAttributeName), "plan");
  // A version without a dot stays as it is.
  NANOMessageSetString(*bundle, idx::kOSVersion, std::string("12"));
  MSRApplyDataControlsToBundle(*bundle, {"os_version"}, identity);
  EXPECT_EQ(NANOMessageGetString(*bundle, idx::kOSVersion), "12");
}

TEST(MSRAddConsentAndIdentifiersToBundle, ReadsARealIdentityWithAndWithoutAModule) {
  platform::dispatch::Simulation simulation;
  testsupport::TempXdg xdg;
  auto config = MSRPersistedConfig::make("com.duzeva.zez.measurement.test");
  auto module = std::make_shared<identitytest::FakePlatformSupport>();
  module->set("ADID", 3);
  for (bool withModule : {false, true}) {
    MSRIdentityEnvironment environment;
    environment.identitySupport = MSRDefaultIdentitySupport::make(withModule ? module : nullptr);
    auto identity = MSRIdentity::make(config, environment);
    auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
    MSRAddConsentAndIdentifiersToBundle(*bundle, std::string("G111"), true, *identity);
    const std::string appInstance = "21: \"" + *config->appInstanceID() + "\"";
    const auto expected = withModule
                              ? std::vector<std::string>{"19: \"ADID\"", "20: 0", appInstance, "52: \"G111\"", "53: 3"}
                              : std::vector<std::string>{appInstance, "52: \"G111\""};
    EXPECT_EQ(wireFields(*bundle), expected) << withModule;
  }
}
