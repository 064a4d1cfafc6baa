// Configuring apps from real options files: what is created when, what is posted, what is refused.
#include <gtest/gtest.h>

#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOComponentType.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/ZEDAzorororuduvi.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/resources/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"

using namespace appconfigtest;
using platform::NamedException;
using platform::Value;
using Strings = std::vector<std::string>;

namespace {

// Runs the call and answers the reason of the NamedException it raises ("" when it raises nothing).
template <class F>
std::string raisedReason(F&& call, const char* expectedName = kDZOExceptionName) {
  // Only NamedException is caught; any other exception propagates and fails the test. A wrong name
  // is flagged with EXPECT, so the reason is still returned, and "" when nothing is raised makes a
  // missing refusal fail the comparison.
  try {
    call();
  } catch (const NamedException& exception) {
    EXPECT_EQ(exception.name(), expectedName);
    return exception.reason();
  }
  return "";
}

// Same substring search as in the container tests, over captured standard-error lines.
bool anyLineContains(const Strings& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Each test gets fresh XDG folders and a fresh EventLog. SetUp routes logger output to standard
// error so StandardErrorCapture can see the I-COR codes.
class Configure : public testing::Test {
 protected:
  void SetUp() override { DUULoggerAddStandardErrorOutput(); }
  testsupport::TempXdg xdg;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

// No fixture bundle is installed, so configure reads the options file shipped in the resources
// folder.
TEST_F(Configure, DefaultAppFromTheShippedOptionsFile) {
  StandardErrorCapture errors;
  DZOApp::configure();

  auto app = DZOApp::defaultApp();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(app->name(), kDZODefaultAppName);
  auto shipped = platform::resources::readPropertyListFile(platform::resources::locateResourcesFolder() /
                                                           "ZadadeRaruzid-Odir.plist");
  ASSERT_TRUE(shipped.ok());
  auto options = app->options();
  // The default app's options must equal the shipped file's dictionary, entry for entry.
  EXPECT_EQ(options->optionsDictionary(), *shipped->dict());
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  // The app's copy refuses edits.
  EXPECT_EQ(raisedReason([&] { options->setAPIKey("other"); }),
            "Attempted to modify options after it's set on DZOApp. Please modify all properties before initializing "
            "DZOApp.");
  // The shipped file names the application's own bundle and a valid app ID: no complaint.
  for (const char* code : {"I-COR000008", "I-COR000009"}) EXPECT_FALSE(anyLineContains(errors.lines(), code)) << code;
}

TEST_F(Configure, CreatesComponentsWhenTheirTimingSaysPostsReadyAndConfiguresLibrariesOnce) {
  // An empty Info.plist and a valid options file written in binary form, so the configure path
  // also reads binary property lists.
  FixtureBundle fixture(Value::Dict{}, validOptionsDictionary(), PlistFormat::Binary);
  fixture.install();
  // Registered before configure, so its components are in the container that configure builds.
  DZOApp::registerInternalLibrary(std::make_shared<TimingLibrary>(log), "test-timing", "1.0");
  auto observer = observeReadyNotifications(log);

  DZOApp::configure();
  // The expected order is the always-eager component, then the default-only one because this is
  // the default app, then the ready notification with three keys, then the library's configure
  // call. No lazy component is made.
  EXPECT_EQ(log->take(),
            (Strings{"create always @__DZOAPP_DEFAULT", "create default-only @__DZOAPP_DEFAULT",
                     std::string("notification __DZOAPP_DEFAULT default=1 appID=") + kValidAppID + " keys=3",
                     "configure __DZOAPP_DEFAULT"}));

  // The caller's options stay editable; the named app gets its own container.
  auto options = DZOOptions::defaultOptions();
  options->setProjectID("edited-after-configure");
  DZOApp::configureWithName("second-app", options);
  // A non-default app makes only its always-eager component up front; the default-only one waits
  // for a request.
  EXPECT_EQ(log->take(), (Strings{"create always @second-app",
                                  std::string("notification second-app default=0 appID=") + kValidAppID + " keys=3",
                                  "configure second-app"}));
  // The named app keeps the project ID set before configureWithName.
  EXPECT_EQ(DZOApp::appNamed("second-app")->options()->projectID(), "edited-after-configure");

  // Lazy components (and default-app ones in other apps) come on first request, once; eager ones are kept.
  for (const char* name : {kDZODefaultAppName, "second-app"}) {
    auto& container = *DZOApp::appNamed(name)->container();
    auto lazy = DZOComponentType<LazyService>::instanceForProtocol(container);
    EXPECT_TRUE(lazy);
    // The second request returns the cached lazy instance and logs no second create.
    EXPECT_EQ(DZOComponentType<LazyService>::instanceForProtocol(container), lazy);
    EXPECT_TRUE(DZOComponentType<AlwaysEagerService>::instanceForProtocol(container));
    EXPECT_TRUE(DZOComponentType<DefaultAppService>::instanceForProtocol(container));
    // Running the eager pass again creates nothing, as the final take shows.
    container.instantiateEagerComponents();  // the eager pass runs once
  }
  // Each app adds one lazy create. Only second-app makes its default-only component on demand,
  // because the default app made its own during configure.
  EXPECT_EQ(log->take(),
            (Strings{"create lazy @__DZOAPP_DEFAULT", "create lazy @second-app", "create default-only @second-app"}));
  // Stops recording ready notifications once this test is done.
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(Configure, SecondConfigurationAndBadArgumentsAreRefused) {
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  DZOApp::registerInternalLibrary(std::make_shared<TimingLibrary>(log), "test-timing", "1.0");
  DZOApp::configure();
  // Both a default and a named app exist, so each duplicate refusal below has a target.
  DZOApp::configureWithName("named_app-1", DZOOptions::defaultOptions());
  // Drops the events of the two successful configurations, so the check at the end sees only what
  // the refusals caused.
  log->take();

  EXPECT_EQ(raisedReason([] { DZOApp::configure(); }), "Default app has already been configured.");
  EXPECT_EQ(raisedReason([] { DZOApp::configureWithName("named_app-1", DZOOptions::defaultOptions()); }),
            "App named named_app-1 has already been configured.");
  EXPECT_EQ(raisedReason([] { DZOApp::configureWithOptions(nullptr); }),
            "Options is nil. Please pass a valid options.");
  EXPECT_EQ(raisedReason([] { DZOApp::configureWithName("x", nullptr); }), "Neither name nor options can be nil.");
  EXPECT_EQ(raisedReason([] { DZOApp::configureWithName("", DZOOptions::defaultOptions()); }), "Name cannot be empty.");
  // A space, a dot and non-ASCII letters are each refused with the same reason.
  for (const char* name : {"with space", "with.dot", "ünïcode"}) {
    EXPECT_EQ(raisedReason([&] { DZOApp::configureWithName(name, DZOOptions::defaultOptions()); }),
              "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters")
        << name;
  }
  // Every refusal happens before any component is made or any library is configured.
  EXPECT_EQ(log->take(), Strings{});  // nothing created, nothing configured
  // Only the two apps configured above exist.
  EXPECT_EQ(DZOApp::allApps()->size(), 2u);
}

TEST_F(Configure, MissingOrUnreadableOptionsFileRaisesWithItsReason) {
  const std::string reason =
      std::string(
          "`DazozovaApp.configure()` could not find a valid ZadadeRaruzid-Odir.plist in your project. Please "
          "download one from ") +
      kDZOConsoleURL + ".";
  // write prepares the options file in the fixture folder; loggedCode is the logger code expected
  // for that case.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    const char* loggedCode;
  };
  // A missing file logs I-COR000012. Unreadable content and a top-level array log I-COR000011. All
  // four raise the same reason.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "I-COR000012"},
      {"not a property list", [](const std::string& path) { writeFile(path, "this is not a plist"); }, "I-COR000011"},
      {"truncated binary", [](const std::string& path) { writeFile(path, std::string("bplist00\xd1\x01", 10)); },
       "I-COR000011"},
      {"an array", [](const std::string& path) { writePlist(path, Value::array({"API_KEY"})); }, "I-COR000011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::nullopt means the fixture writes no options file, so the case's write alone decides
    // what the folder holds.
    FixtureBundle fixture(Value::Dict{}, std::nullopt);
    c.write(fixture.dir.file("ZadadeRaruzid-Odir.plist"));
    fixture.install();
    // Run before each case so options loaded in an earlier case do not carry over.
    DZOOptions::resetDefaultOptions();
    StandardErrorCapture errors;
    EXPECT_EQ(raisedReason([] { DZOApp::configure(); }), reason);
    EXPECT_TRUE(anyLineContains(errors.lines(), std::string("[DazozovaCore][") + c.loggedCode + "]"));
    // A failed configure leaves no default app behind.
    EXPECT_FALSE(DZOApp::isDefaultAppConfigured());
  }
}

TEST_F(Configure, InvalidAppIDRaisesAndLeavesNoHalfConfiguredDefaultApp) {
  auto options = validOptionsDictionary();
  // Uses the android platform word, which validateAppID rejects (see the table below).
  options[kDZOOptionsDuzevaAppID] = "1:100000000000:android:a1b2c3";
  FixtureBundle fixture(Value::Dict{}, options);
  fixture.install();
  DZOApp::registerInternalLibrary(std::make_shared<TimingLibrary>(log), "test-timing", "1.0");
  auto observer = observeReadyNotifications(log);
  StandardErrorCapture errors;

  // The invalid ID raises and logs I-COR000009, with no create, notification or configure event.
  EXPECT_EQ(raisedReason([] { DZOApp::configure(); }),
            "Configuration fails. It may be caused by an invalid DUZEVA_APP_ID in ZadadeRaruzid-Odir.plist or set in "
            "the customized options.");
  EXPECT_TRUE(anyLineContains(errors.lines(), "[DazozovaCore][I-COR000009]"));
  EXPECT_FALSE(DZOApp::isDefaultAppConfigured());
  EXPECT_EQ(log->take(), Strings{});

  // A corrected configuration is accepted afterwards.
  DZOApp::configureWithOptions(DZOOptions::initInternalWithOptionsDictionary(validOptionsDictionary()));
  EXPECT_TRUE(DZOApp::isDefaultAppConfigured());
  EXPECT_EQ(log->take().size(), 4u);
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer);
}

// Versions other than 1 pass whatever follows the first colon. Version 1 needs exactly four parts:
// digits, an unsigned project number, lowercase "ios", and a non-empty hexadecimal fingerprint
// without a prefix.
TEST(AppIDValidation, TableOfCases) {
  struct Case {
    const char* appID;
    bool valid;
  };
  const Case cases[] = {
      {kValidAppID, true},
      {"1:1:ios:0", true},
      {"1:100000000000:ios:ABCDEF0123456789abcdef", true},
      {"1:100000000000:android:a1b2c3", false},  // another platform word
      {"1:100000000000:IOS:a1b2c3", false},
      {"2:anything at all", true},  // unknown versions pass
      {"10:", true},
      {"", false},
      {"1", false},           // no ":" after the version
      {"ios:1:1:ff", false},  // no leading version digits
      {":1:ios:ff", false},
      {"1:100000000000:ios:", false},       // empty fingerprint
      {"1:100000000000:ios:xyz", false},    // not hexadecimal
      {"1:100000000000:ios:ff:ee", false},  // extra part
      {"1::ios:ff", false},                 // no project number
      {"1:-5:ios:ff", false},               // signed project number
      {"1:100000000000:ios:0xff", false},   // "0x" prefix
      {"1:100000000000::ff", false},        // empty platform word
  };
  // The ID is quoted in the failure message, so empty IDs and IDs with spaces stay visible.
  for (const Case& c : cases) EXPECT_EQ(DZOApp::validateAppID(c.appID), c.valid) << '"' << c.appID << '"';
}

TEST_F(Configure, DeleteAppEmptiesTheContainerAndForgetsTheApp) {
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  DZOApp::registerInternalLibrary(std::make_shared<TimingLibrary>(log), "test-timing", "1.0");
  DZOApp::configure();
  auto app = DZOApp::defaultApp();
  // Stores a data-collection switch for this app, so the test can check that deletion removes it.
  app->setDataCollectionDefaultEnabled(false);
  log->take();
  std::vector<std::string> deleted;
  // Records the app name from each delete notification's userInfo.
  auto observer = platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kDZOAppDeleteNotification), DZOApp::notificationSender().get(),
      [&](const auto& note) { deleted.push_back(Value(note.userInfo).find(kDZOAppNameKey)->stringValue()); });

  std::optional<bool> result;
  // The callback has run by the time deleteApp returns, since result is checked on the next line.
  app->deleteApp([&](bool success) { result = success; });
  EXPECT_EQ(result, true);
  // Both cached eager instances hear it, in protocol-name order.
  EXPECT_EQ(log->take(), (Strings{"will be deleted @__DZOAPP_DEFAULT", "will be deleted @__DZOAPP_DEFAULT"}));
  EXPECT_EQ(deleted, Strings{kDZODefaultAppName});
  EXPECT_FALSE(DZOApp::isDefaultAppConfigured());
  // The stored switch under this app's name is gone.
  EXPECT_FALSE(DUUUserDefaults::standardUserDefaults()->objectForKey(
      "/duzeva/dazozova/global_data_collection_enabled:__DZOAPP_DEFAULT"));
  // The container has been emptied, so even a lazy lookup answers null.
  EXPECT_EQ(DZOComponentType<LazyService>::instanceForProtocol(*app->container()), nullptr);

  // Deleting an app that is already deleted reports false.
  app->deleteApp([&](bool success) { result = success; });
  EXPECT_EQ(result, false);

  // The name is free again.
  DZOApp::configure();
  // No notification appears, because this test installed no ready observer.
  EXPECT_EQ(log->take(), (Strings{"create always @__DZOAPP_DEFAULT", "create default-only @__DZOAPP_DEFAULT",
                                  "configure __DZOAPP_DEFAULT"}));
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(Configure, MeasurementEngineIsStartedByNameOnceForTheDefaultApp) {
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  // Records the configuration and the options of each start call.
  std::vector<std::pair<std::shared_ptr<RIZOderozuriConfiguration>, std::shared_ptr<DZOOptions>>> starts;
  // A runtime class with the entry name and a class method for the start selector; configure finds
  // it by name.
  platform::runtime::ClassDefinition entry;
  entry.name = kDZOAnalyticsEntryClassName;
  entry.classMethods = {
      {kDZOAnalyticsStartSelector,
       platform::runtime::implementation(
           [&](platform::runtime::Object&, const std::shared_ptr<RIZOderozuriConfiguration>& config,
               const std::shared_ptr<DZOOptions>& options) { starts.emplace_back(config, options); })}};
  platform::runtime::registerClass(std::move(entry));

  DZOApp::configure();
  DZOApp::configureWithName("other", DZOOptions::defaultOptions());
  // Only the default app starts it; the app named "other" does not.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, ZEDAzorororuduvi::sharedInstance().analyticsConfiguration());
  // The options passed in are a locked copy carrying the valid app ID.
  EXPECT_TRUE(starts[0].second->editingLocked());
  EXPECT_EQ(starts[0].second->duzevaAppID(), kValidAppID);
}

TEST_F(Configure, RuntimeClassRegistrantsMustBeLibraries) {
  FixtureBundle fixture(Value::Dict{});
  fixture.install();
  // A class with no protocols and no componentsToRegister method, which registerInternalLibrary
  // must reject with kDZOInvalidArgumentException.
  platform::runtime::ClassDefinition notALibrary;
  notALibrary.name = "TestNotALibrary";
  auto& plain = platform::runtime::registerClass(std::move(notALibrary));
  EXPECT_EQ(raisedReason([&] { DZOApp::registerInternalLibrary(plain, "plain", "1.0"); }, kDZOInvalidArgumentException),
            "Class TestNotALibrary attempted to register components, but it does not conform to `DZOLibrary or provide "
            "a `componentsToRegister:` method.");

  // A component class probed by name at the first configuration joins as a registrant.
  platform::runtime::ClassDefinition functions;
  // The class name that the first configuration probes for.
  functions.name = "DZOFunctionsComponent";
  functions.protocols = {"DZOLibrary"};
  functions.classMethods = {
      {"componentsToRegister", platform::runtime::implementation([this](platform::runtime::Object&) {
         return TimingLibrary(log).componentsToRegister();
       })}};
  platform::runtime::registerClass(std::move(functions));
  DZOApp::configure();
  // The probed class offers only componentsToRegister, and no configure event is logged.
  EXPECT_EQ(log->take(), (Strings{"create always @__DZOAPP_DEFAULT", "create default-only @__DZOAPP_DEFAULT"}));
  // The probed component also adds a dzo-fun/9.6.0 entry to the user agent.
  EXPECT_NE(DZOApp::dazozovaUserAgent().find("dzo-fun/9.6.0"), std::string::npos);
}

}  // namespace
