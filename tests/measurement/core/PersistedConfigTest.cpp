// The persisted state: what one process writes, a second process reads from the suite's file; writes
// reach the store one second after the last change (virtual clock).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "measurement/core/MSRDatabaseSeamAdapters.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/storage/MSRFiles.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/foundation/ValueJson.h"
#include "platform/process/ProcessInfo.h"
#include "support/ChildProcess.h"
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
  auto text = platform::toTaggedJson(Value(Value::Dict{{"/duzeva/measurement/app_instance_id", "from-folder"},
                                                       {"/duzeva/measurement/session_number", 9}}));
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(platform::files::writeFileAtomically(plist, *text).ok());

  auto config = MSRPersistedConfig::make(kMSRPersistedConfigSuiteName);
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
