// The core diagnostics record on the wire: byte for byte what libprotobuf writes for the mirror message,
// and, after a real activation of the configured app, the one event in the transport's storage read by
// protoc with the mirror's schema. The app reaches the sender through what registerAllComponents() sets up.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiagnosticsTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "app-configuration/AppConfigurationTestSupport.h"
#include "components/RegisterAllComponents.h"
#include "app-configuration/DZOOptions.h"
#include "app-configuration/diagnostics/DZOCoreDiagnostics.h"
#include "icore_mirror.pb.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/BuildInfo.h"
#include "platform/dispatch/Simulation.h"
#include "platform/runtime/Runtime.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

using namespace diagnosticstest;
using google::protobuf::util::MessageDifferencer;
using platform::Value;

namespace {

// Two lowercase hex digits per byte, high nibble first: 0xff becomes "ff" and 0x80 becomes "80". A
// failed comparison then shows readable bytes.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The log's bytes are copied into a std::string so they compare directly with libprotobuf's
// SerializeAsString output.
std::string bytesOf(const DZOCoreDiagnosticsLog& log) {
  auto data = log.transportBytes();
  return std::string(data.begin(), data.end());
}

// Every field is set on both the wire-coder structure and the libprotobuf mirror, and the two
// encodings must match byte for byte.
TEST(CoreDiagnosticsWire, EveryFieldEncodesAsLibprotobufDoes) {
  // The length is given explicitly so the embedded NUL does not end the string. 0xff and 0x80 are
  // not valid UTF-8, which checks that a bytes field passes them through unchanged.
  const std::string binary("a\0\xff\x80z", 5);
  logs_proto_mobilesdk_ios_ICoreConfiguration ours{};
  ours.has_configuration_type = true;
  ours.configuration_type = 2;
  // 300 needs a two-byte varint, and 0 is still written as an element of a repeated field.
  const uint32_t installed[] = {18, 300, 0};
  DZOCoreConfigurationSetServices(ours, installed, 3);
  DZOCoreConfigurationSetBytes(ours.device_model, "Board 9000");
  DZOCoreConfigurationSetBytes(ours.app_id, "1:2:ios:ab");
  DZOCoreConfigurationSetBytes(ours.bundle_id, binary);
  ours.has_pod_name = true;
  ours.pod_name = 2;
  DZOCoreConfigurationSetBytes(ours.icore_version, "");  // present and empty: still written
  DZOCoreConfigurationSetBytes(ours.sdk_version, "9.6.0");
  ours.has_sdk_name = true;
  ours.sdk_name = 1;
  ours.has_app_count = true;
  ours.app_count = -1;  // ten bytes, as int32 is written
  DZOCoreConfigurationSetBytes(ours.os_version, "12.1");
  DZOCoreConfigurationSetBytes(ours.min_supported_ios_version, std::string(200, 'm'));  // two-byte length
  ours.has_use_default_app = true;
  ours.use_default_app = false;  // present although false
  ours.has_deployed_in_app_store = true;
  ours.deployed_in_app_store = true;
  ours.has_dynamic_framework_count = true;
  ours.dynamic_framework_count = 27;
  DZOCoreConfigurationSetBytes(ours.apple_framework_version, "-");
  ours.has_using_zip_file = true;
  ours.using_zip_file = false;
  ours.has_deployment_type = true;
  ours.deployment_type = 4;
  DZOCoreConfigurationSetBytes(ours.platform_info, "dzo-ios/9.6.0 os-version/12.1");
  ours.has_swizzling_enabled = true;
  ours.swizzling_enabled = true;
  ours.has_using_vdz = true;
  ours.using_vdz = true;

  // libprotobuf writes fields in field-number order whatever order the setters run in.
  icoremirror::ICoreConfiguration theirs;
  theirs.set_configuration_type(2);
  theirs.add_sdk_service_installed(18);
  theirs.add_sdk_service_installed(300);
  theirs.add_sdk_service_installed(0);
  theirs.set_device_model("Board 9000");
  theirs.set_app_id("1:2:ios:ab");
  theirs.set_bundle_id(binary);
  theirs.set_pod_name(2);
  theirs.set_icore_version("");
  theirs.set_sdk_version("9.6.0");
  theirs.set_sdk_name(1);
  theirs.set_app_count(-1);
  theirs.set_os_version("12.1");
  theirs.set_min_supported_ios_version(std::string(200, 'm'));
  theirs.set_use_default_app(false);
  theirs.set_deployed_in_app_store(true);
  theirs.set_dynamic_framework_count(27);
  theirs.set_apple_framework_version("-");
  theirs.set_using_zip_file(false);
  theirs.set_deployment_type(4);
  theirs.set_platform_info("dzo-ios/9.6.0 os-version/12.1");
  theirs.set_swizzling_enabled(true);
  theirs.set_using_vdz(true);

  DZOCoreDiagnosticsLog log(ours);
  EXPECT_EQ(ours.app_id, nullptr);  // the log took the blocks over
  const std::string expected = theirs.SerializeAsString();
  // Comparing hex strings makes a failure show where the bytes differ.
  EXPECT_EQ(hex(bytesOf(log)), hex(expected));

  icoremirror::ICoreConfiguration parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytesOf(log)));
  // The log's bytes are also parsed back, and MessageDifferencer compares them field by field;
  // ShortDebugString shows the parsed message on failure.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, theirs)) << parsed.ShortDebugString();

  // The wire coder reads libprotobuf's bytes back into a structure that encodes the same.
  DecodedConfiguration decoded(expected);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(text(decoded.message.bundle_id), binary);
  // Encoding the decoded structure again closes the round trip: libprotobuf bytes, wire decoder,
  // wire encoder, same bytes.
  DZOCoreDiagnosticsLog again(decoded.message);
  EXPECT_EQ(hex(bytesOf(again)), hex(expected));

  // A replaced message releases the old blocks and is what the log sends from then on.
  logs_proto_mobilesdk_ios_ICoreConfiguration small{};
  small.has_using_vdz = true;
  small.using_vdz = true;
  // small sets only using_vdz, so after setConfig every other field is absent from the output.
  log.setConfig(small);
  icoremirror::ICoreConfiguration smallTheirs;
  smallTheirs.set_using_vdz(true);
  EXPECT_EQ(hex(bytesOf(log)), hex(smallTheirs.SerializeAsString()));
}

// Wraps a value in double quotes as text format prints strings. Nothing is escaped, so it only
// fits values without quotes, backslashes or control characters.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(CoreDiagnosticsWire, OneActivationStoresOneEventThatProtocReads) {
  testsupport::TempXdg xdg;
  // Traced into the record: DTSDKBuild "22A" gives apple_framework_version "-22A",
  // MinimumOSVersion gives "11.0", and the disabled proxy gives swizzling_enabled false.
  appconfigtest::FixtureBundle fixture(Value::Dict{{"DTSDKBuild", "22A"},
                                                   {"MinimumOSVersion", "11.0"},
                                                   {"DazozovaAppDelegateProxyEnabled", false}});
  fixture.install();
  platform::dispatch::Simulation simulation;
  // The components have to be registered before DZOApp::configure, since that is how the app
  // reaches the diagnostics sender.
  registerAllComponents();
  // The lookup keeps the class from being registered twice. With it present, the record lists
  // exactly one installed service, 18.
  if (!platform::runtime::lookUpClass("RIZOderozuri")) {  // the one product of the table this program can have
    platform::runtime::ClassDefinition measurement;
    measurement.name = "RIZOderozuri";
    platform::runtime::registerClass(std::move(measurement));
  }
  DZOApp::configure();
  auto& center = platform::notifications::NotificationCenter::defaultCenter();

  DZOApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  // With data collection off, an activation stores nothing.
  center.post(kDZOApplicationDidBecomeActiveNotification);
  simulation.runUntilIdle();
  EXPECT_TRUE(storedEvents(kDZOCoreDiagnosticsTarget).empty());

  DZOApp::defaultApp()->setDataCollectionDefaultEnabled(true);
  center.post(kDZOApplicationDidBecomeActiveNotification);
  simulation.runUntilIdle();
  auto events = storedEvents(kDZOCoreDiagnosticsTarget);
  // After collection is turned back on, one activation must give exactly one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->mappingID(), "137");
  EXPECT_EQ(events[0]->target(), 1001);
  EXPECT_EQ(events[0]->qosTier(), kVDZCOREventQoSTelemetry);
  ASSERT_TRUE(events[0]->clockSnapshot());

  // The whole text is compared at once, so any extra, missing or differently valued field fails
  // the test.
  const auto decoded = testsupport::decodeMessage(payload(*events[0]), testsupport::schema::kCoreDiagnostics);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "configuration_type: 1\n"
                      "sdk_service_installed: 18\n"
                      "device_model: " + quoted(DUUAppEnvironmentUtil::deviceModel()) + "\n"
                      "app_id: " + quoted(appconfigtest::kValidAppID) + "\n"
                      "bundle_id: " + quoted(APP_BUNDLE_ID) + "\n"
                      "pod_name: 2\n"
                      "icore_version: \"90600000\"\n"
                      "sdk_name: 1\n"
                      "app_count: 1\n"
                      "os_version: " + quoted(DUUAppEnvironmentUtil::systemVersion()) + "\n"
                      "min_supported_ios_version: \"11.0\"\n"
                      "use_default_app: true\n"
                      "deployed_in_app_store: false\n"
                      "apple_framework_version: \"-22A\"\n"
                      "using_zip_file: false\n"
                      "deployment_type: 4\n"
                      "platform_info: " + quoted(DZOApp::dazozovaUserAgent()) + "\n"
                      "swizzling_enabled: false\n"
                      "using_vdz: true\n");
  // The user agent names every registered library, the analytics connector among them.
  const auto userAgent = testsupport::stringFields(*decoded, "platform_info");
  // platform_info must occur once before its text is searched.
  ASSERT_EQ(userAgent.size(), 1u) << *decoded;
  EXPECT_NE(userAgent[0].find("dzo-analytics/9.6.0"), std::string::npos) << *decoded;
}

}  // namespace
