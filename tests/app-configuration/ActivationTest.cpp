// What each activation of the application does while data collection is on, and the analytics switch.
#include <gtest/gtest.h>

#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZOCoreDiagnosticsConnector.h"
#include "app-configuration/RIZOderozuriConfiguration.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/BuildInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"

using namespace appconfigtest;
using platform::Value;

namespace {

// Counts each log() call in a public field, so the test can read how many heartbeats were recorded
// after posting activations.
class CountingHeartbeatLogger : public DZOHeartbeatLogging {
 public:
  void log() override { ++logged; }
  int logged = 0;
};

// The fixture bundle gets an empty Info dictionary, and the heartbeat factory and the diagnostics
// receiver are put in place before configure(), because configure() already asks the factory for a
// logger.
TEST(Activation, RecordsAHeartbeatAndHandsTheDiagnosticsOnWhileCollectionIsOn) {
  testsupport::TempXdg xdg;
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  auto heartbeats = std::make_shared<CountingHeartbeatLogger>();
  std::vector<std::string> heartbeatAppIDs;
  // Every call records the app ID it was asked for and hands back the same logger, so the count
  // seen through heartbeats covers all of them.
  DZOApp::setHeartbeatLoggerFactory([&](const std::string& appID) {
    heartbeatAppIDs.push_back(appID);
    return heartbeats;
  });
  platform::dispatch::Semaphore sent;
  std::vector<Value::Dict> diagnostics;
  // Registers a runtime class under the diagnostics class name that answers the send selector: it
  // keeps each diagnostics dictionary and signals the semaphore, which the test waits on before
  // reading them.
  platform::runtime::ClassDefinition sender;
  sender.name = kDZOCoreDiagnosticsClassName;
  sender.protocols = {kDZOCoreDiagnosticsInteropProtocol};
  sender.classMethods = {{kDZOCoreDiagnosticsSendSelector,
                          platform::runtime::implementation(
                              [&](platform::runtime::Object&, const std::shared_ptr<DZODiagnosticsData>& data) {
                                diagnostics.push_back(data->diagnosticObjects());
                                sent.signal();
                              })}};
  platform::runtime::registerClass(std::move(sender));
  DZOApp::configure();
  // Configuring the one app asks the factory exactly once, with the fixture's app ID.
  EXPECT_EQ(heartbeatAppIDs, std::vector<std::string>{kValidAppID});
  auto& center = platform::notifications::NotificationCenter::defaultCenter();

  center.post(kDZOApplicationDidBecomeActiveNotification);
  // Waits up to 30 seconds for the diagnostics send; on a timeout the assertion ends the test
  // before the vectors are read.
  ASSERT_TRUE(sent.wait(30.0));
  EXPECT_EQ(heartbeats->logged, 1);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (Value::Dict{{kDZOCDIsDataCollectionDefaultEnabledKey, true},
                                         {kDZOCDDazozovaUserAgentKey, DZOApp::dazozovaUserAgent()},
                                         {kDZOCDConfigurationTypeKey, 1},
                                         {kDZOCDDuzevaAppIDKey, kValidAppID},
                                         {kDZOCDBundleID, APP_BUNDLE_ID},
                                         {kDZOCDUsingOptionsFromDefaultPlistKey, true},
                                         {kDZOCDLibraryVersionIDKey, "90600000"},
                                         {kDZOCDllAppsCountKey, 1}}));

  // Switched off: an activation records nothing and queues nothing (both hang on the same check).
  DZOApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  // Nothing is awaited here, because with collection off no diagnostics send is expected to
  // signal.
  center.post(kDZOApplicationDidBecomeActiveNotification);
  EXPECT_EQ(heartbeats->logged, 1);
}

// Switching the default app's collection off is announced to analytics observers, but stores no
// measurement state; only the analytics switch itself writes that state.
TEST(Activation, DataCollectionSwitchOfTheDefaultAppTellsTheAnalyticsWithoutPersistingIt) {
  testsupport::TempXdg xdg;
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  DZOApp::configure();
  std::vector<Value::Dict> posted;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  // A null sender means posts from any sender are recorded; each one's userInfo is kept.
  auto observer = center.addObserver(std::string(kRIZOderozuriConfigurationSetEnabledNotification), nullptr,
                                     [&](const auto& note) { posted.push_back(note.userInfo); });
  auto defaults = DUUUserDefaults::standardUserDefaults();

  DZOApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_EQ(posted, (std::vector<Value::Dict>{{{kRIZOderozuriConfigurationSetEnabledNotification, false}}}));
  // No value is stored under the measurement key by the collection switch.
  EXPECT_FALSE(defaults->objectForKey(kRIZOderozuriMeasurementEnabledStateKey));

  // Switching analytics collection itself persists 1 or 2.
  RIZOderozuriConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(false);
  EXPECT_EQ(defaults->objectForKey(kRIZOderozuriMeasurementEnabledStateKey), Value(2));
  RIZOderozuriConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(true);
  EXPECT_EQ(defaults->objectForKey(kRIZOderozuriMeasurementEnabledStateKey), Value(1));
  // Three posts: one from the collection switch and one from each of the two analytics calls.
  EXPECT_EQ(posted.size(), 3u);
  // The observer's lambda refers to the local vector, so it is removed before that vector goes
  // away.
  center.removeObserver(observer);
}

}  // namespace
