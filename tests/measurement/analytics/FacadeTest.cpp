/*
 * Tests the public analytics facade against the fixture's simulated engine. Calls made before
 * start are held and replayed in order with the timestamps of the original calls. Invalid names
 * and values are replaced by "_err" events carrying a code. The conditional-property controller
 * and a component's connector reach the engine, and consent and reset state written by one process
 * is read back by a second. The application-delegate proxy is installed at start, or skipped when
 * switched off or when collection is deactivated; a probe application and delegate are registered
 * with the runtime so the start has a shared application to find.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AnalyticsFixture.h"

#include <iostream>
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/connector/RIZOderozuriConnector.h"
#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/analytics/MSRAppDelegateInterceptor.h"
#include "platform-utilities/DUUAppDelegateSwizzler.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"
#include "support/TempDir.h"

namespace analyticstest {
namespace {

using platform::Value;

// Adds nothing to AnalyticsFixture; its name is what gtest filters select, as the restart test
// does when it reruns the binary.
class FacadeTest : public AnalyticsFixture {};

// Splits on any whitespace, so the output of rawEventNames() becomes a list; for example "a\nb c"
// gives {"a","b","c"}, and empty text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// An application object with a delegate, as the application shell registers them, for the delegate proxy
// that the start may install.
class ProbeApplication : public platform::runtime::Object {
 public:
  // Read by the delegate selector and written by the set-delegate selector;
  // installProbeApplication puts a fresh ProbeDelegate here on every call.
  DUUApplicationRef delegate;
};
class ProbeDelegate : public platform::runtime::Object {};

std::shared_ptr<ProbeApplication>& probeApplication() {
  // The shared_ptr is allocated once and never deleted, so the sharedApplication method answers
  // the same ProbeApplication for every test in the process, and it stays valid during static
  // destruction.
  static auto* slot = new std::shared_ptr<ProbeApplication>(std::make_shared<ProbeApplication>());
  return *slot;
}

// Registers the classes once per process; answers the application's new delegate.
std::shared_ptr<ProbeDelegate> installProbeApplication() {
  using platform::runtime::implementation;
  // The lambda runs only on the first call, so the classes are registered once per process; later
  // calls only give the application a new delegate.
  static const bool registered = [] {
    auto delegateClass = platform::runtime::classDefinition<ProbeDelegate>("ProbeDelegate");
    delegateClass.protocols = {kDUUApplicationDelegateProtocol};
    platform::runtime::registerClass(std::move(delegateClass));
    auto applicationClass = platform::runtime::classDefinition<ProbeApplication>(kDUUApplicationClassName);
    // The class method ignores its receiver and always answers the process-wide probe application.
    applicationClass.classMethods = {{kDUUSharedApplicationSelector, implementation([](platform::runtime::Object&) {
                                        return DUUApplicationRef(probeApplication());
                                      })}};
    applicationClass.instanceMethods = {
        {kDUUApplicationDelegateSelector, implementation([](ProbeApplication& self) { return self.delegate; })},
        {kDUUApplicationSetDelegateSelector,
         implementation([](ProbeApplication& self, const DUUApplicationRef& delegate) { self.delegate = delegate; })}};
    platform::runtime::registerClass(std::move(applicationClass));
    return true;
  }();
  (void)registered;
  auto delegate = std::make_shared<ProbeDelegate>();
  // Each call makes a new delegate object, so every test starts from an instance of the plain
  // ProbeDelegate class, whatever an earlier test's start did to its own delegate.
  probeApplication()->delegate = delegate;
  return delegate;
}

TEST_F(FacadeTest, CallsMadeBeforeStartWaitAndAreReleasedInOrderAfterTheEngineStarts) {
  std::vector<std::string> heard;
  // Only events of origin "app" are kept, so events the engine logs itself at start do not appear
  // in heard.
  MSRAnalytics::addLogEventListener([&](const MSREvent& event) {
    if (event.origin() == "app") heard.push_back(event.name());
  });
  MSRAnalytics::logEventWithName("first_step", {{"step", Value(1)}});
  // One simulated second between calls gives the stored timestamps 1699963200.0, 1699963201.0 and
  // 1699963202.0; the user property and third_step share the last second.
  simulation_.advance(1);
  MSRAnalytics::logEventWithName("second_step", {});
  simulation_.advance(1);
  MSRAnalytics::setUserPropertyString(Value("blue"), "favourite");
  MSRAnalytics::logEventWithName("third_step", {});
  // Running to idle before start shows that the held calls are not delivered by time alone: no
  // shared engine exists yet and the listener heard nothing.
  simulation_.runUntilIdle();
  EXPECT_FALSE(MSRMeasurement::hasSharedInstance());
  EXPECT_TRUE(heard.empty());

  start();
  ASSERT_TRUE(MSRMeasurement::hasSharedInstance());
  std::vector<std::string> appEvents;
  // Keeps only names containing "_step", which drops the events the start logged, so only the
  // order of the held app calls is compared.
  for (const auto& name : words(rawEventNames())) {
    if (name.find("_step") != std::string::npos) appEvents.push_back(name);
  }
  EXPECT_EQ(appEvents, (std::vector<std::string>{"first_step", "second_step", "third_step"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"first_step", "second_step", "third_step"}));
  // Timestamps were taken when the calls were made, not when start released them.
  EXPECT_EQ(sql("SELECT group_concat(timestamp, ' ') FROM (SELECT timestamp FROM raw_events WHERE name LIKE "
                "'%_step' ORDER BY rowid)"),
            "1699963200.0 1699963201.0 1699963202.0\n");
  // sql() answers one line per row, each ending in a newline.
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = 'favourite'"), "blue\n");

  // After start the same door leads straight to the engine.
  MSRAnalytics::logEventWithName("fourth_step", {});
  simulation_.runUntilIdle();
  // After start no holding takes place; the event is stored once the simulation has run.
  EXPECT_NE(rawEventNames().find("fourth_step"), std::string::npos);
}

TEST_F(FacadeTest, InvalidPublicInputIsReplacedByAnErrorEvent) {
  start();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::optional<std::int64_t> errorCode;  // none: accepted, no error event
  };
  // Captured by reference in its case and reused in the final check that this over-long name was
  // never stored.
  const std::string longName(41, 'a');
  const Case cases[] = {
      {"valid event", [] { MSRAnalytics::logEventWithName("level_up", {}); }, std::nullopt},
      {"reserved event name", [] { MSRAnalytics::logEventWithName("first_open", {}); }, 13},
      {"reserved prefix", [] { MSRAnalytics::logEventWithName("dazozova_thing", {}); }, 13},
      {"event name of 41 characters", [&] { MSRAnalytics::logEventWithName(longName, {}); }, 2},
      {"event name starting with a digit", [] { MSRAnalytics::logEventWithName("1st_level", {}); }, 2},
      {"valid user property", [] { MSRAnalytics::setUserPropertyString(Value("gold"), "tier"); }, std::nullopt},
      {"reserved user property name",
       [] { MSRAnalytics::setUserPropertyString(Value("x"), "first_open_time"); }, 15},
      {"user property name of 25 characters",
       [] { MSRAnalytics::setUserPropertyString(Value("x"), std::string(25, 'p')); }, 6},
      {"user property value of 37 characters",
       [] { MSRAnalytics::setUserPropertyString(Value(std::string(37, 'v')), "tier"); }, 7},
  };
  // Each case counts the stored "_err" rows before and after its call: an accepted call must leave
  // the count unchanged, and a rejected one must add exactly one "_err" whose "_err" parameter
  // holds the expected code, for example 13 for "first_open".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = sql("SELECT count(*) FROM raw_events WHERE name = '_err'");
    c.call();
    simulation_.runUntilIdle();
    const std::string after = sql("SELECT count(*) FROM raw_events WHERE name = '_err'");
    if (!c.errorCode) {
      EXPECT_EQ(after, before);
      continue;
    }
    // An ASSERT failure here returns from the whole test, so the cases after the failing one are
    // not run.
    ASSERT_EQ(std::stoi(after), std::stoi(before) + 1);
    const auto parameters = storedParameters("_err");
    ASSERT_TRUE(parameters.count("_err"));
    EXPECT_EQ(parameters.at("_err").integerValue(), *c.errorCode);
  }
  // The last case is rejected, so the newest raw event must be its "_err".
  EXPECT_EQ(words(rawEventNames()).back(), "_err");
  // No rejected event name reached raw_events: an invalid event is replaced by its error, not
  // stored next to it.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name IN ('first_open', '1st_level', 'dazozova_thing', '" +
                longName + "')"),
            "0\n");
  // "tier" still holds "gold" from the valid case, because the rejected 37-character value did not
  // overwrite it.
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = 'tier'"), "gold\n");
}

// The shared conditional-property controller has the engine from start-up, before any event went through
// the engine: with collection off its requests are refused with their lines, once on they are stored.
TEST_F(FacadeTest, ConditionalPropertiesReachTheEngineFromStartUp) {
  // Standard error output is enabled and captured before start, so the refusal lines logged later
  // can be matched.
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture errors;
  auto options = startOptions();
  options[kMSRStartOptionCollectionEnabled] = Value(false);
  start(options);
  auto& controller = MSRConditionalUserPropertyController::sharedInstance();
  MSRConditionalUserProperty vip;
  vip.origin = "app";
  vip.value = Value("gold");
  vip.triggerTimeout = 10;
  vip.timeToLive = 60;
  controller.setConditionalUserProperty(vip, "vip");
  controller.clearConditionalUserPropertyWithClearEvent(std::nullopt, "vip");
  // With collection off, the query answers no value at all rather than an empty list.
  EXPECT_FALSE(controller.conditionalUserPropertiesWithNamePrefix("", ""));
  simulation_.runUntilIdle();
  // Waits for the monitor's pending work so that its lines are written before the captured lines
  // are read.
  MSRMeasurement::monitor().waitForPendingWork();
  const auto lines = errors.lines();
  for (const char* line : {"[I-ACS011007] Cannot set conditional user property. Analytics is disabled",
                           "[I-ACS011015] Cannot remove conditional user property. Analytics is disabled",
                           "[I-ACS011005] Cannot query for conditional user properties. Analytics is disabled"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != l.npos; }))
        << line;
  }

  MSRAnalytics::setAnalyticsEnabled(true);
  simulation_.runUntilIdle();
  controller.setConditionalUserProperty(vip, "vip");
  simulation_.runUntilIdle();
  EXPECT_EQ(sql("SELECT name, value, active FROM conditional_properties"), "vip|gold|1\n");
  // The prefix "VI" still finds "vip", so the prefix match does not depend on letter case.
  const auto found = controller.conditionalUserPropertiesWithNamePrefix("VI", "");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().name, "vip");
}

// Another component's conditional user property goes through the connector to the engine: each entry is set
// by key, so numbers given as text count as numbers and a key the record does not have is left out. In debug
// mode the controller's lines name the property by its public name first.
TEST_F(FacadeTest, AComponentsConditionalPropertyIsSetByKeyAndNamedForDebugging) {
  DUULoggerAddStandardErrorOutput();
  start();
  // Debug mode is switched on after start and before capture, so the controller's lines that name
  // the property are logged.
  MSRMeasurement::monitor().setDebugModeEnabled(true);
  StandardErrorCapture errors;
  auto connector = std::make_shared<RIZOderozuriConnector>();
  // "triggerTimeout" is given as text and stored as the number 3600.0, "timeToLive" is stored as
  // 7200.0, and "colour", which the record does not have, is dropped; the property is stored with
  // active 0.
  connector->setConditionalUserProperty({{"name", Value("_ldl")},
                                         {"origin", Value("app")},
                                         {"value", Value("spring")},
                                         {"triggerEventName", Value("level_up")},
                                         {"triggerTimeout", Value("3600")},
                                         {"timeToLive", Value(7200)},
                                         {"colour", Value("red")}});
  simulation_.runUntilIdle();
  MSRMeasurement::monitor().waitForPendingWork();
  EXPECT_EQ(sql("SELECT name, value, trigger_event_name, trigger_timeout, time_to_live, active "
                "FROM conditional_properties"),
            "_ldl|spring|level_up|3600.0|7200.0|0\n");
  const auto lines = errors.lines();
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(has("[I-ACS011013]")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("last_deep_link_referrer (_ldl)")) << testing::PrintToString(lines);
}

// The first half of the restart test, run as a child process in the same temporary folders.
TEST_F(FacadeTest, WriterHalfOfTheRestart) {
  // Skipped unless the parent test sets this variable, so a plain run of the suite neither resets
  // analytics data nor writes consent.
  if (!std::getenv("ANALYTICS_TEST_WRITER")) GTEST_SKIP() << "run by ConsentAndResetSurviveARestart";
  MSRAnalytics::resetAnalyticsData();
  // The public API's key, as the application gives consent.
  MSRAnalytics::setConsent({{"ad_storage", Value("granted")}, {"analytics_storage", Value("perhaps")}},
                           kMSRDefaultsConsentSettings3P);
  // Nothing valid: discarded.
  MSRAnalytics::setConsent({{"ad_storage", Value("unknown")}}, kMSRDefaultsConsentSettings3P);
  // Prints the new app instance ID for the parent to parse; with no ID it prints just "ID=", which
  // fails the parent's 32-character check.
  std::cout << "ID=" << MSRAnalytics::appInstanceID().value_or("") << "\n";
  // Writes the defaults to disk before the child exits, so the parent process can read them from
  // the file.
  MSRAnalytics::analyticsDefaults().synchronize();
}

TEST_F(FacadeTest, ConsentAndResetSurviveARestart) {
  testsupport::ProcessOptions options;
  options.env = {{"ANALYTICS_TEST_WRITER", "1"}, {"ANALYTICS_TEST_KEEP_XDG", "1"}};
  // /proc/self/exe reruns this same test binary, with a filter that selects only the writer half.
  auto writer = testsupport::runProcess(
      {"/proc/self/exe", "--gtest_filter=FacadeTest.WriterHalfOfTheRestart"}, options);
  ASSERT_TRUE(writer.exitedWith(0)) << writer.describe();
  const auto idAt = writer.out.find("ID=");
  ASSERT_NE(idAt, std::string::npos);
  // Takes the text between "ID=" and the next newline; for "ID=abc\n" at position 0 the length is
  // 6 - 0 - 3 = 3, giving "abc".
  const std::string newID = writer.out.substr(idAt + 3, writer.out.find('\n', idAt) - idAt - 3);
  ASSERT_EQ(newID.size(), 32u);

  // The analytics suite's preferences file has to exist on disk once the child has finished.
  const auto file = platform::defaults::PreferencesStore::filePathForDomain(kMSRAnalyticsSuiteName);
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << file;

  // A new process reads what the first one left on disk.
  EXPECT_EQ(MSRAnalytics::resetRetryCount(), 1);
  EXPECT_TRUE(MSRAnalytics::needFirstOpenAfterReset());
  EXPECT_EQ(MSRAnalytics::appInstanceIDAfterReset(), newID);
  EXPECT_EQ(MSRAnalytics::appInstanceID(), newID);
  EXPECT_EQ(MSRAnalytics::persistedConsentSource(), kMSRConsentSourceThirdPartyCall);
  // "perhaps" was dropped from the first call, and the second call, which had no valid value, left
  // the first call's settings in place.
  EXPECT_EQ(MSRAnalytics::consentSettings3P(), (Value::Dict{{"ad_storage", Value("granted")}}));
  EXPECT_TRUE(MSRAnalytics::consentSettings1P().empty());

  // The engine's start applies the owed reset and the carried ID, then forgets them.
  start();
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), kMSRConsentSourceThirdPartyCall);
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(), (Value::Dict{{"ad_storage", Value("granted")}}));
  EXPECT_EQ(MSRAnalytics::resetRetryCount(), 0);
  EXPECT_FALSE(MSRAnalytics::needFirstOpenAfterReset());
  EXPECT_EQ(MSRAnalytics::appInstanceIDAfterReset(), std::nullopt);
  EXPECT_EQ(MSRMeasurement::sharedInstance()->identity()->appInstanceID(), newID);
  // The start logs the first open that the reset left owed; "_f" is matched as a substring of the
  // raw event names.
  EXPECT_NE(rawEventNames().find("_f"), std::string::npos);
}

// Once the engine runs, the application's delegate is proxied on the main queue and the measurement side's
// interceptor is registered with the proxy.
TEST_F(FacadeTest, TheStartProxiesTheApplicationsDelegateAndRegistersItsInterceptor) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture errors;
  auto delegate = installProbeApplication();
  start();
  // rfind with position 0 is a starts-with check: the start replaced the delegate's class with a
  // generated one whose name begins with "DUU_ProbeDelegate-".
  EXPECT_EQ(delegate->getClass().name().rfind("DUU_ProbeDelegate-", 0), 0u) << delegate->getClass().name();
  EXPECT_EQ(DUUAppDelegateSwizzler::originalDelegate(), delegate);
  // Unregistering what was registered is quiet; anything else logs I-SWZ001004.
  DUUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(
      platform::format("%@%p", "DUU_", static_cast<const void*>(MSRAppDelegateInterceptor::sharedInstance().get())));
  // The ID above is "DUU_" followed by the interceptor's address, so the swizzler finds a
  // registered interceptor and logs no I-SWZ001004 line.
  const auto lines = errors.lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("I-SWZ001004") != l.npos; }));
}

// The start leaves the application's delegate as it is when the Info.plist switches the proxy off (and says
// so), and when collection is deactivated (silently).
TEST_F(FacadeTest, TheDelegateProxyIsNotInstalledWhenSwitchedOff) {
  DUULoggerAddStandardErrorOutput();
  // Notice level lets the I-ACS025036 notice reach standard error.
  DUULoggerSetLevel(DUULoggerLevelNotice);
  StandardErrorCapture errors;
  testsupport::TempDir folder;
  // A temporary Info.plist whose proxy-enabled key is false, which the swizzler reads through the
  // bundle set below.
  std::ofstream(folder.file("Info.plist")) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                              "<key>DazozovaAppDelegateProxyEnabled</key><false/></dict></plist>";
  platform::resources::Bundle bundle(folder.path());
  // Only EXPECTs follow, so the reset to nullptr at the end always runs and later tests read the
  // default bundle again.
  DUUAppDelegateSwizzler::setBundleForTesting(&bundle);
  auto delegate = installProbeApplication();
  start();
  MSRMeasurement::monitor().waitForPendingWork();
  // The class name is unchanged, so no proxy was installed on the delegate.
  EXPECT_EQ(delegate->getClass().name(), "ProbeDelegate");
  const auto lines = errors.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[I-ACS025036] App Delegate Proxy is disabled") != l.npos;
  }));
  DUUAppDelegateSwizzler::setBundleForTesting(nullptr);
}

TEST_F(FacadeTest, TheDelegateProxyIsNotInstalledWhileCollectionIsDeactivated) {
  DUULoggerAddStandardErrorOutput();
  DUULoggerSetLevel(DUULoggerLevelNotice);
  StandardErrorCapture errors;
  auto delegate = installProbeApplication();
  auto options = startOptions();
  // With collection deactivated, neither the disabled notice nor any swizzler line may appear,
  // even at notice level.
  options[kMSRStartOptionCollectionDeactivated] = Value(true);
  start(options);
  MSRMeasurement::monitor().waitForPendingWork();
  EXPECT_EQ(delegate->getClass().name(), "ProbeDelegate");
  const auto lines = errors.lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("I-ACS025036") != l.npos || l.find("I-SWZ") != l.npos;
  }));
}

}  // namespace
}  // namespace analyticstest
