// The persisted state: what one process writes, a second process reads from the suite's file; writes
// reach the store one second after the last change (virtual clock); the state moves between the suite and
// the property-list file as the previous run chose, and the configuration's choice is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "measurement/core/EncodedConfig.h"
#include "measurement/core/MSRDatabaseSeamAdapters.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRPersistentDictionary.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/storage/MSRFiles.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"
#include "platform/process/ProcessInfo.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "support/ChildProcess.h"
#include "support/Plistlib.h"
#include "support/TempXdg.h"

using platform::Value;

namespace {

// The real suite, with its synchronisations counted.
class CountingStore : public MSRUserDefaults {
 public:
  using MSRUserDefaults::MSRUserDefaults;
  void synchronize() override {
    ++synchronizations;
    synchronizedAt.push_back(platform::dispatch::Simulation::current()->now());
    MSRUserDefaults::synchronize();
  }
  int synchronizations = 0;
  std::vector<double> synchronizedAt;
};

std::string text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// A property-list file as another program writes it: Python's plistlib, from a Python dictionary literal.
void writeWithPlistlib(const std::string& path, const std::string& literal) {
  ASSERT_TRUE(platform::files::createDirectory(std::filesystem::path(path).parent_path()).ok());
  const auto written = testsupport::runProcess(
      {"python3", "-c", "import plistlib, sys\nwith open(sys.argv[1], 'wb') as f: plistlib.dump(" + literal + ", f)",
       path});
  ASSERT_TRUE(written.exitedWith(0)) << written.describe();
}

}  // namespace

TEST(MSRPersistedConfig, SurvivesARestartOfTheProcess) {
  testsupport::TempXdg xdg;
  auto config = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(config);
  EXPECT_FALSE(MSRPersistedConfig::make(""));
  config->setAppInstanceID("instance-1");
  config->setSessionNumber(42);
  config->setLastBackoffTimestamp(1700000000.25);
  config->setShouldSetLastAdvertisingIDResetUserProperty(true);
  config->setDefaultEventParameters(Value::Dict{{"currency", "EUR"}, {"level", 3}});
  config->setPreviousFirstOpenCount(Value(7));
  config->setMeasurementEnabledState(2);
  config->setLoadTimestampValue(Value(1.5));  // no synchronisation of its own: rides on the others
  const double midnight = config->midnightOffset();
  EXPECT_GE(midnight, 0);
  EXPECT_LT(midnight, 86400);
  EXPECT_EQ(config->midnightOffset(), midnight);
  // The database reads and writes the same values through its own interface.
  MSRPersistedConfigForDatabase forDatabase(config);
  EXPECT_EQ(forDatabase.midnightOffset(), midnight);
  forDatabase.setLastDeleteStaleBundlesTimestamp(1234.5);
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 1234.5);
  // What the delayed synchronisation does a second later, off the main thread.
  std::thread([&] { config->synchronizeToDisk(); }).join();
  ASSERT_TRUE(platform::files::fileExists(
      platform::defaults::PreferencesStore::filePathForDomain(kMSRPersistedConfigSuiteName)));

  testsupport::ProcessOptions options;
  options.env = {{"MSR_EXPECTED_MIDNIGHT_OFFSET", text(midnight)}};
  const auto child = testsupport::runProcess(
      {platform::process::executablePath().string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=MSRPersistedConfigChild.DISABLED_ReadsWhatTheFirstProcessWrote"},
      options);
  EXPECT_TRUE(child.exitedWith(0)) << child.describe();
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// Runs only as the second process of the test above.
TEST(MSRPersistedConfigChild, DISABLED_ReadsWhatTheFirstProcessWrote) {
  auto config = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->appInstanceID(), "instance-1");
  EXPECT_EQ(config->sessionNumber(), 42);
  EXPECT_EQ(config->lastBackoffTimestamp(), 1700000000.25);
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(config->defaultEventParameters(), (Value::Dict{{"currency", "EUR"}, {"level", 3}}));
  EXPECT_EQ(config->previousFirstOpenCount(), Value(7));
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(config->loadTimestampValue(), Value(1.5));
  EXPECT_EQ(text(config->midnightOffset()), *platform::process::environmentValue("MSR_EXPECTED_MIDNIGHT_OFFSET"));
  EXPECT_FALSE(config->appVersion());
}

// State an earlier run kept in the measurement folder comes back into the preferences suite.
TEST(MSRPersistedConfig, TakesBackStateKeptInTheMeasurementFolder) {
  testsupport::TempXdg xdg;
  const std::string plist = MSRApplicationSupportPlistPath(kMSRPersistedConfigSuiteName);
  writeWithPlistlib(plist, "{'/duzeva/measurement/app_instance_id': 'from-folder', "
                           "'/duzeva/measurement/session_number': 9}");

  auto config = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  EXPECT_TRUE(std::dynamic_pointer_cast<MSRUserDefaults>(config->userDefaults()));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->appInstanceID(), "from-folder");
  EXPECT_EQ(config->sessionNumber(), 9);
  EXPECT_FALSE(platform::files::fileExists(plist));
  EXPECT_TRUE(platform::files::fileExists(MSRLibraryPreferencesPath(kMSRPersistedConfigSuiteName)));
}

TEST(MSRPersistedConfig, WritesOneSecondAfterTheLastChange) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  auto store = std::make_shared<CountingStore>(kMSRPersistedConfigSuiteName);
  auto config = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName, store);
  const double start = simulation.now();
  config->setSessionNumber(1);
  simulation.advance(0.5);
  config->setString("etag-1", "/duzeva/measurement/config_etag");
  simulation.advance(0.9);
  EXPECT_EQ(store->synchronizations, 0);  // re-armed by the second write
  simulation.advance(0.2);
  EXPECT_EQ(store->synchronizations, 1);
  EXPECT_DOUBLE_EQ(store->synchronizedAt.at(0), start + 1.5);
  simulation.advance(5);
  EXPECT_EQ(store->synchronizations, 1);
  const auto file = platform::files::readFile(
      platform::defaults::PreferencesStore::filePathForDomain(kMSRPersistedConfigSuiteName));
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("etag-1"), std::string::npos) << *file;

  // Asked from the main queue's work, the write is put off by another second.
  platform::dispatch::Queue::main().async([&] { config->synchronizeToDisk(); });
  simulation.runUntilIdle();
  EXPECT_EQ(store->synchronizations, 1);
  simulation.advance(1.01);
  EXPECT_EQ(store->synchronizations, 2);

  // Values the store cannot keep are refused and change nothing.
  config->setNumber(Value(3), "/duzeva/measurement/session_number");
  config->setDictionary(Value::Dict{{"bad", Value()}}, "/duzeva/measurement/default_event_parameters");
  EXPECT_FALSE(config->defaultEventParameters());
  EXPECT_EQ(config->sessionNumber(), 3);
  EXPECT_EQ(config->int64ForKey(""), 0);
  // Going away cancels the pending synchronisation.
  config.reset();
  simulation.advance(2);
  EXPECT_EQ(store->synchronizations, 2);
}

namespace {

// What the analytics facade and the engine answer the persisted state: the choice the previous run
// recorded, the choices recorded now, and the engine's configuration (the default instance until set).
struct Migration {
  bool previousRun = false;
  std::vector<bool> recorded;
  std::shared_ptr<MSRRemoteConfig> config;

  void install() {
    MSRPersistedConfig::setConfigStoreMigration(
        {[this] { return previousRun; }, [this](bool enabled) { recorded.push_back(enabled); },
         [this] { return config ? config : MSRRemoteConfig::defaultInstance(); }});
  }
};

// The measurement database as the remote configuration sees it: one stored configuration, or none.
class StoredConfig : public MSRRemoteConfigStorage {
 public:
  explicit StoredConfig(std::shared_ptr<MSRPBMeasurementConfig> config) : config_(std::move(config)) {}
  platform::Status updateRemoteConfig(const MSRPBMeasurementConfig&) override { return platform::Status::success(); }
  platform::Result<std::shared_ptr<MSRPBMeasurementConfig>> queryMeasurementConfig() override { return config_; }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    return std::optional<double>();
  }

 private:
  std::shared_ptr<MSRPBMeasurementConfig> config_;
};

// An engine's remote configuration holding the stored configuration with these settings (none: nothing
// stored), and the experiment flag when there is one.
std::shared_ptr<MSRRemoteConfig> engineConfig(std::optional<std::vector<std::pair<std::string, std::string>>> settings,
                                              std::optional<bool> experimentFlag = std::nullopt) {
  std::shared_ptr<MSRPBMeasurementConfig> stored;
  if (settings) {
    std::string text = "version: 1\napp_id: \"1:1:ios:1\"\n";
    for (const auto& [name, value] : *settings) text += "settings { name: \"" + name + "\" value: \"" + value + "\" }\n";
    stored = measurementtest::encodedConfig(text);
  }
  static auto* storages = new std::vector<std::shared_ptr<StoredConfig>>;  // outlive the configurations
  storages->push_back(std::make_shared<StoredConfig>(stored));
  auto config = MSRRemoteConfig::make("1:1:ios:1", storages->back());
  config->settings().setExperimentFlagLookup([experimentFlag](std::string_view flag) -> std::optional<bool> {
    if (flag == "persistent_config_in_application_support_enabled") return experimentFlag;
    return std::nullopt;
  });
  return config;
}

template <class Store>
bool keptIn(const std::shared_ptr<MSRPersistedConfig>& config) {
  return config && std::dynamic_pointer_cast<Store>(config->userDefaults()) != nullptr;
}

}  // namespace

// The state follows the choice the previous run recorded: into the property-list file and, when the
// choice turns back, into the suite, with every value and its kind each way.
TEST(MSRPersistedConfig, MovesItsStateWhereThePreviousRunChose) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  Migration migration;
  migration.install();
  const std::string plist = MSRApplicationSupportPlistPath(kMSRPersistedConfigSuiteName);
  const auto suiteFile = platform::defaults::PreferencesStore::filePathForDomain(kMSRPersistedConfigSuiteName);

  auto first = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(keptIn<MSRUserDefaults>(first));
  first->setAppInstanceID("instance-1");
  first->setSessionNumber(7);
  first->setLastBackoffTimestamp(1700000000.25);
  first->setDefaultEventParameters(Value::Dict{{"currency", "EUR"}});
  simulation.advance(1.01);
  first.reset();

  migration.previousRun = true;
  auto second = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(keptIn<MSRPersistentDictionary>(second));
  EXPECT_EQ(second->appInstanceID(), "instance-1");
  EXPECT_EQ(second->sessionNumber(), 7);
  EXPECT_EQ(testsupport::plistlibDump(plist),
            "/duzeva/measurement/app_instance_id str:'instance-1'\n"
            "/duzeva/measurement/default_event_parameters {currency=str:'EUR'}\n"
            "/duzeva/measurement/last_backoff real:1700000000.25\n"
            "/duzeva/measurement/session_number int:7\n");
  EXPECT_EQ(platform::files::readFile(suiteFile).value().find("instance-1"), std::string::npos);  // given up
  second->setSessionNumber(8);
  simulation.advance(1.01);
  EXPECT_NE(testsupport::plistlibDump(plist).find("/duzeva/measurement/session_number int:8\n"), std::string::npos);
  second.reset();

  migration.previousRun = false;
  auto third = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(keptIn<MSRUserDefaults>(third));
  EXPECT_FALSE(platform::files::fileExists(plist));
  EXPECT_EQ(third->appInstanceID(), "instance-1");
  EXPECT_EQ(third->sessionNumber(), 8);
  EXPECT_EQ(third->lastBackoffTimestamp(), 1700000000.25);
  EXPECT_EQ(third->defaultEventParameters(), (Value::Dict{{"currency", "EUR"}}));
  EXPECT_NE(platform::files::readFile(suiteFile).value().find("instance-1"), std::string::npos);
}

// Once the engine holds a configuration, a write records its choice for the next launch; later writes
// record again only when the choice in force changed (a new configuration, an activated experiment).
TEST(MSRPersistedConfig, RecordsTheConfiguredChoiceForTheNextLaunch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<bool> experimentFlag;
    bool recorded;
  };
  const std::string kSetting = "measurement.persistent_config_in_application_support_enabled";
  const Case cases[] = {
      {"no setting", {}, std::nullopt, false},
      {"setting on", {{kSetting, "1"}}, std::nullopt, true},
      {"setting out of range", {{kSetting, "2"}}, std::nullopt, false},
      {"experiment flag off over the setting", {{kSetting, "1"}}, false, false},
      {"experiment flag on over the setting", {{kSetting, "0"}}, true, true},
  };
  int suite = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempXdg xdg;
    platform::dispatch::Simulation simulation;
    Migration migration;
    migration.install();
    // A suite per case: the defaults layer keeps each suite bound to the folders of its first use.
    auto config = MSRPersistedConfig::make("com.example.records." + std::to_string(++suite));
    ASSERT_TRUE(config);
    // Without an engine, or with one that holds no configuration yet, nothing is recorded, however
    // often the state changes.
    config->setSessionNumber(1);
    simulation.runUntilIdle();
    migration.config = engineConfig(std::nullopt, c.experimentFlag);
    config->setSessionNumber(2);
    simulation.runUntilIdle();
    EXPECT_TRUE(migration.recorded.empty());
    EXPECT_FALSE(config->recordedConfigStoreChoice());

    migration.config = engineConfig(c.settings, c.experimentFlag);
    config->setSessionNumber(3);
    simulation.runUntilIdle();
    EXPECT_EQ(migration.recorded, std::vector<bool>{c.recorded});
    EXPECT_EQ(config->recordedConfigStoreChoice(), c.recorded);
    config->setSessionNumber(4);
    simulation.runUntilIdle();
    EXPECT_EQ(migration.recorded.size(), 1u);

    migration.config = engineConfig({{{kSetting, c.recorded ? "0" : "1"}}});
    config->setSessionNumber(5);
    simulation.runUntilIdle();
    EXPECT_EQ(migration.recorded, (std::vector<bool>{c.recorded, !c.recorded}));
  }
}

// The look reads the experiment flag through the experiments' queue and waits there. Work queued before
// it, as an upload's completion is, writes the state twice meanwhile: the first write asks for a second
// look, the second waits for the state's queue. The second look waits for the first to end instead of
// running inside its wait, and the two records keep their order.
TEST(MSRPersistedConfig, WritesDuringALookThatWaitsForTheExperimentFlagGoThroughAndLookAgainAfterIt) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  Migration migration;
  migration.install();
  auto config = MSRPersistedConfig::make("com.example.records.waiting");
  ASSERT_TRUE(config);
  migration.config = engineConfig({{{"measurement.persistent_config_in_application_support_enabled", "0"}}});
  const auto experiments = platform::dispatch::Queue::serial("experiments");
  const auto completions = platform::dispatch::Queue::serial("completions");
  int looks = 0;
  bool wrote = false;
  migration.config->settings().setExperimentFlagLookup([&](std::string_view flag) -> std::optional<bool> {
    if (flag != "persistent_config_in_application_support_enabled") return std::nullopt;
    const int look = ++looks;
    if (look == 1) {
      completions.async([&] {
        config->setLastFailedUploadTimestamp(0);
        config->setLastBackoffTimestamp(0);
        wrote = true;
      });
    }
    // The experiment is on at the first look and off at the second.
    return experiments.syncResult([look] { return std::optional<bool>(look == 1); });
  });

  config->setSessionNumber(1);
  simulation.runUntilIdle();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(migration.recorded, (std::vector<bool>{true, false}));
  EXPECT_EQ(config->recordedConfigStoreChoice(), false);
  EXPECT_EQ(config->lastBackoffTimestamp(), 0.0);
}

// State that a property list cannot hold stays in the suite, whole, rather than moving without it.
TEST(MSRPersistedConfig, StateThatCannotMoveIntoTheFileStaysInTheSuite) {
  testsupport::TempXdg xdg;
  DUULoggerAddStandardErrorOutput();
  Migration migration;
  migration.install();
  auto first = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  first->setAppInstanceID("instance-1");
  first->setString(std::string("a bell \x07", 8), "/duzeva/measurement/config_etag");
  first.reset();

  migration.previousRun = true;
  StandardErrorCapture capture;
  auto second = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
  ASSERT_TRUE(keptIn<MSRUserDefaults>(second));
  EXPECT_EQ(second->appInstanceID(), "instance-1");
  EXPECT_EQ(second->configServerETag(), std::string("a bell \x07", 8));
  EXPECT_FALSE(platform::files::fileExists(MSRApplicationSupportPlistPath(kMSRPersistedConfigSuiteName)));
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), " - <RovEravaruzodo>[I-ACS043000] Cannot persist configs to disk"),
            lines.end())
      << testing::PrintToString(lines);
}
