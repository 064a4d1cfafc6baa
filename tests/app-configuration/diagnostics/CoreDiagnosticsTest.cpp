// The core diagnostics record: what a data bag turns into, the defaults of the bag, and the daily
// heartbeat mark on events that really go through the transport into its storage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DiagnosticsTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "VudavoDizuVuzorored/protobuf/TableLayoutCheck.h"
#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZODiagnosticsData.h"
#include "app-configuration/diagnostics/DZOCoreDiagnostics.h"
#include "platform/dispatch/Simulation.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"

using namespace diagnosticstest;
using platform::Value;

namespace {

// Registers a runtime class that has only a name and no other definition fields set, so a lookup
// of installed services by class name finds it.
void registerEmptyClass(const char* name) {
  platform::runtime::ClassDefinition definition;
  definition.name = name;
  platform::runtime::registerClass(std::move(definition));
}

// Treats the repeated sdk_service_installed pointer and its count as a range and copies it into a
// vector, so one EXPECT_EQ can compare it; a count of zero gives an empty vector.
std::vector<uint32_t> services(const logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  return {config.sdk_service_installed, config.sdk_service_installed + config.sdk_service_installed_count};
}

// The test expects pb_first_misplaced_field to return zero for the message's field table.
TEST(CoreDiagnostics, MessageTableMatchesItsStructure) {
  EXPECT_EQ(pb_first_misplaced_field(logs_proto_mobilesdk_ios_ICoreConfiguration_fields), 0u);
}

// Each row turns one bag into a configuration and checks the fields the bag decides. It then
// checks the fields that must come out the same for every bag.
TEST(CoreDiagnostics, BagEntriesBecomeMessageFields) {
  testsupport::TempXdg xdg;
  // The empty Info.plist dictionary is why apple_framework_version comes out "-" and
  // min_supported_ios_version is absent. In the wire test, DTSDKBuild "22A" and MinimumOSVersion
  // "11.0" give "-22A" and "11.0". install() has to run before configurationForObjects reads the
  // bundle.
  appconfigtest::FixtureBundle fixture(Value::Dict{});  // an Info.plist without build or proxy entries
  fixture.install();
  std::vector<std::string> console;
  // Every console line goes into the vector, so each row can count the messages its bag causes.
  VDZCORSetConsoleSinkForTesting([&](const std::string& line) { console.push_back(line); });

  // std::nullopt in a row means the has_ flag must be false. appCountMissingLogged says whether
  // exactly one missing-app-count line is expected.
  struct Row {
    const char* name;
    Value::Dict bag;
    std::optional<uint32_t> configurationType;
    std::optional<uint32_t> sdkName;
    std::string appID;  // "(absent)" when not sent
    std::string sdkVersion;
    int32_t appCount;
    bool appCountMissingLogged;
  };
  // The rows show these mappings. "Storage" gives sdk_name 16, and an unknown name still sets
  // sdk_name, to 0. Configuration type 3 is not sent, and an empty app ID is not sent. 5000000000
  // does not fit in an int32 and comes out as INT32_MAX. Only the empty bag, which has no count,
  // logs a line, and it gets app_count 0.
  const Row rows[] = {
      {"empty bag", {}, std::nullopt, std::nullopt, "(absent)", "(absent)", 0, true},
      {"type 1, named product",
       {{kDZOCDConfigurationTypeKey, 1}, {kDZOCDSdkNameKey, "Storage"}, {kDZOCDllAppsCountKey, 3},
        {kDZOCDSdkVersionKey, "1.2"}},
       1, 16, "(absent)", "1.2", 3, false},
      {"type 2, unknown product", {{kDZOCDConfigurationTypeKey, 2}, {kDZOCDSdkNameKey, "Nope"}, {kDZOCDllAppsCountKey, 1}},
       2, 0, "(absent)", "(absent)", 1, false},
      {"type 3 left out, empty app ID left out",
       {{kDZOCDConfigurationTypeKey, 3}, {kDZOCDDuzevaAppIDKey, ""}, {kDZOCDllAppsCountKey, 1}},
       std::nullopt, std::nullopt, "(absent)", "(absent)", 1, false},
      {"collection on, app ID", {{kDZOCDIsDataCollectionDefaultEnabledKey, true}, {kDZOCDDuzevaAppIDKey, "1:2:ios:f"},
                                 {kDZOCDllAppsCountKey, 5000000000LL}},
       std::nullopt, std::nullopt, "1:2:ios:f", "(absent)", INT32_MAX, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The console is cleared on each pass, so the count checked below belongs to this row alone.
    console.clear();
    auto config = DZOCoreDiagnostics::configurationForObjects(row.bag);
    // An ASSERT inside the loop returns from the whole test body, so a null result skips the
    // remaining rows.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->has_configuration_type ? std::optional(config->configuration_type) : std::nullopt,
              row.configurationType);
    EXPECT_EQ(config->has_sdk_name ? std::optional(config->sdk_name) : std::nullopt, row.sdkName);
    EXPECT_EQ(text(config->app_id), row.appID);
    EXPECT_EQ(text(config->sdk_version), row.sdkVersion);
    // has_app_count is set even when the bag has no count; the empty-bag row shows it as 0
    // together with the log line.
    EXPECT_TRUE(config->has_app_count);
    EXPECT_EQ(config->app_count, row.appCount);
    EXPECT_EQ(console.size(), row.appCountMissingLogged ? 1u : 0u);
    if (row.appCountMissingLogged && !console.empty()) {
      EXPECT_EQ(console[0], "[VudavoDizuVuzorored][I-VDZCOR001006] App count is a required value in the data dict.");
    }
    // Always there, whatever the bag holds.
    EXPECT_TRUE(config->has_using_vdz && config->using_vdz);
    EXPECT_TRUE(config->has_pod_name && config->pod_name == 2);
    EXPECT_TRUE(config->has_deployment_type && config->deployment_type == 4);
    EXPECT_TRUE(config->has_using_zip_file && !config->using_zip_file);
    EXPECT_TRUE(config->has_deployed_in_app_store && !config->deployed_in_app_store);
    EXPECT_TRUE(config->has_swizzling_enabled && config->swizzling_enabled);
    EXPECT_FALSE(config->has_dynamic_framework_count);
    EXPECT_EQ(text(config->apple_framework_version), "-");
    EXPECT_EQ(text(config->min_supported_ios_version), "(absent)");
    EXPECT_EQ(config->sdk_service_installed_count, 0u);
    // The message owns heap blocks for its bytes fields, so each row frees it before the next row
    // reuses the name config.
    pb_free_message(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &*config);
  }
  // A bag whose data-collection key is explicitly false yields no configuration. The empty bag
  // above, which lacks the key, still yields one.
  EXPECT_FALSE(DZOCoreDiagnostics::configurationForObjects({{kDZOCDIsDataCollectionDefaultEnabledKey, false}}));

  // Installed services are probed in table order; a product needing two classes needs both.
  registerEmptyClass("DZOStorage");
  registerEmptyClass("DZGContext");
  registerEmptyClass("RIZOderozuri");
  // With the three classes registered, an empty bag reports two services, 18 then 16, and the
  // expected order is fixed.
  auto config = DZOCoreDiagnostics::configurationForObjects({});
  ASSERT_TRUE(config);
  EXPECT_EQ(services(*config), (std::vector<uint32_t>{18, 16}));
  pb_free_message(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &*config);
  // Removes the capturing sink before the console vector it refers to goes out of scope.
  VDZCORSetConsoleSinkForTesting({});
}

// Before configure, the bag fills app count 0, data collection false and the current user agent.
// After configure, inserted values replace their defaults, and the data-collection value that was
// not inserted comes from the configured app.
TEST(CoreDiagnostics, DiagnosticsDataFillsOnlyMissingDefaults) {
  testsupport::TempXdg xdg;
  appconfigtest::FixtureBundle fixture(Value::Dict{});
  fixture.install();

  DZODiagnosticsData before;
  EXPECT_EQ(before.diagnosticObjects(), (Value::Dict{{kDZOCDllAppsCountKey, 0},
                                                     {kDZOCDIsDataCollectionDefaultEnabledKey, false},
                                                     {kDZOCDDazozovaUserAgentKey, DZOApp::dazozovaUserAgent()}}));

  DZOApp::configure();
  DZODiagnosticsData given;
  given.insertValue(7, kDZOCDllAppsCountKey);
  given.insertValue("agent/1", kDZOCDDazozovaUserAgentKey);
  given.insertValue("Storage", kDZOCDSdkNameKey);
  // The inserted count, agent and SDK name stand as given. The data-collection switch was not
  // inserted and reads true once the app is configured.
  EXPECT_EQ(given.diagnosticObjects(), (Value::Dict{{kDZOCDllAppsCountKey, 7},
                                                    {kDZOCDIsDataCollectionDefaultEnabledKey, true},
                                                    {kDZOCDDazozovaUserAgentKey, "agent/1"},
                                                    {kDZOCDSdkNameKey, "Storage"}}));
}

// timegm reads the fields as UTC no matter what TZ is set, unlike mktime; the seconds field stays
// zero. For example, utcTime(2026, 3, 1, 12) is noon UTC, which is 22:00 under the TZ set below.
double utcTime(int year, int month, int day, int hour, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(timegm(&tm));
}

TEST(CoreDiagnostics, FirstEventOfEachLocalDayCarriesTheHeartbeatMark) {
  // Ten hours east of UTC: local days do not start at UTC midnight.
  setenv("TZ", "XST-10", 1);
  // tzset makes the C library pick up the new TZ for later local-time conversions, so it has to
  // follow setenv.
  tzset();
  testsupport::TempXdg xdg;
  appconfigtest::FixtureBundle fixture(Value::Dict{});
  fixture.install();
  // The simulated wall clock starts at 00:00 UTC on 1 March. Each step moves it with setWallTime
  // and drains the queued work with runUntilIdle.
  platform::dispatch::Simulation simulation(utcTime(2026, 3, 1, 0));
  VDZCORRegisterTransportComponents();
  auto transport = VDZCORTransport::create(kDZOCoreDiagnosticsMappingID, {}, kDZOCoreDiagnosticsTarget);
  // Each call creates a new storage object over the same file name. Reading back through a new
  // object proves that the date reached the file, not just memory.
  auto dateStorage = [] { return std::make_shared<DUUHeartbeatDateStorage>(kDZOCoreDiagnosticsHeartbeatDateFileName); };
  auto diagnostics = std::make_shared<DZOCoreDiagnostics>(transport, dateStorage());

  // storedDate is the heartbeat date expected in the file after the step. sdkName 1 in a step
  // marks that event as the day's heartbeat.
  struct Step {
    const char* label;  // sent as the app ID, to find the step's event
    double now;
    bool restart;           // a new instance over the same date file
    bool collectionOff;
    const char* sdkNameInBag;
    std::optional<uint32_t> sdkName;  // in the stored event; no event at all when collection is off
    double storedDate;
  };
  const double a = utcTime(2026, 3, 1, 12);      // 22:00 local, first ever
  const double b = utcTime(2026, 3, 1, 13, 30);  // 23:30 local, same day
  const double c = utcTime(2026, 3, 1, 14, 30);  // 00:30 local on the next day, same UTC day
  const double d = utcTime(2026, 2, 27, 9);      // the clock set back
  const double e = utcTime(2026, 3, 2, 5);       // 15:00 local, same local day as c
  const double f = utcTime(2026, 3, 3, 0);
  // Trace of the steps. Step a is the first ever event, so it is marked and stores a. Step b falls
  // on the same local day, so the bag's "Storage" stays 16. Step off stores no event and leaves
  // the date alone. Step c is a new local day, so the mark replaces "Storage" with 1 and c is
  // stored. Step d lies earlier than c and is not marked. Step e restarts, reads c from the file
  // and stays unmarked. Step f is a new day and is marked.
  const Step steps[] = {
      {"a", a, false, false, nullptr, 1, a},
      {"b", b, false, false, "Storage", 16, a},
      {"off", c, false, true, nullptr, std::nullopt, a},
      {"c", c, false, false, "Storage", 1, c},
      {"d", d, false, false, nullptr, std::nullopt, c},
      {"e", e, true, false, nullptr, std::nullopt, c},
      {"f", f, false, false, nullptr, 1, f},
  };
  size_t expectedEvents = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // The replacement instance starts with nothing in memory, so step e's missing mark shows that
    // it read date c from the file.
    if (step.restart) diagnostics = std::make_shared<DZOCoreDiagnostics>(transport, dateStorage());
    simulation.setWallTime(step.now);
    auto bag = std::make_shared<DZODiagnosticsData>();
    bag->insertValue(step.label, kDZOCDDuzevaAppIDKey);
    bag->insertValue(1, kDZOCDllAppsCountKey);
    // As the connector does: without it the bag would take the switch of a default app, and there is none.
    bag->insertValue(!step.collectionOff, kDZOCDIsDataCollectionDefaultEnabledKey);
    if (step.sdkNameInBag) bag->insertValue(step.sdkNameInBag, kDZOCDSdkNameKey);
    diagnostics->sendDiagnosticsData(bag);
    // Sending is queued, so the event reaches storage only after runUntilIdle.
    simulation.runUntilIdle();

    auto events = storedEvents(kDZOCoreDiagnosticsTarget);
    // Stored events pile up across steps, so the expected total grows by one for each step with
    // collection on.
    if (!step.collectionOff) ++expectedEvents;
    ASSERT_EQ(events.size(), expectedEvents);
    if (!step.collectionOff) {
      std::optional<std::string> found;
      // std::filesystem::directory_iterator gives no set order, so each step finds its own event
      // by the app ID it sent.
      for (const auto& event : events) {
        DecodedConfiguration decoded(payload(*event));
        if (text(decoded.message.app_id) != step.label) continue;
        found = step.label;
        EXPECT_EQ(event->mappingID(), "137");
        EXPECT_EQ(event->target(), 1001);
        EXPECT_EQ(event->qosTier(), kVDZCOREventQoSTelemetry);
        EXPECT_EQ(decoded.message.has_sdk_name ? std::optional(decoded.message.sdk_name) : std::nullopt, step.sdkName);
      }
      EXPECT_TRUE(found);
    }
    // A new storage object reads the date file, so this checks the persisted date.
    auto stored = dateStorage()->heartbeatDateForTag(kDZOCoreDiagnosticsHeartbeatTag);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->secondsSince1970, step.storedDate);
  }
}

}  // namespace
