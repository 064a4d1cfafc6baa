// Options read from real property lists, and the analytics switches worked out from them.
#include <gtest/gtest.h>

#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOOptions.h"
#include "support/TempXdg.h"

using namespace appconfigtest;
using platform::Value;

namespace {

TEST(Options, XmlAndBinaryPropertyListsReadTheSame) {
  // Adds boolean, string and integer entries, so both formats carry each kind of value.
  Value::Dict entries = validOptionsDictionary();
  entries[kDZOOptionsIsAnalyticsEnabled] = true;
  entries[kDZOOptionsIsSignInEnabled] = false;
  entries[kDZOOptionsStorageBucket] = "bucket.example.com";
  entries["PLIST_VERSION"] = 1;
  testsupport::TempDir dir;
  writePlist(dir.file("options.xml"), Value(entries), PlistFormat::Xml);
  writePlist(dir.file("options.bin"), Value(entries), PlistFormat::Binary);

  auto xml = DZOOptions::initWithContentsOfFile(dir.file("options.xml"));
  auto binary = DZOOptions::initWithContentsOfFile(dir.file("options.bin"));
  ASSERT_TRUE(xml && binary);
  // The two formats must give equal options with equal hashes.
  EXPECT_EQ(*xml, *binary);
  EXPECT_EQ(xml->hash(), binary->hash());
  for (const auto& options : {xml, binary}) {
    EXPECT_EQ(options->optionsDictionary(), entries);
    EXPECT_EQ(options->APIKey(), "AplaceholderKeyForTests-0123456789abcde");
    EXPECT_EQ(options->duzevaAppID(), kValidAppID);
    EXPECT_EQ(options->storageBucket(), "bucket.example.com");
    // The file has no client ID entry, so the accessor answers nullopt.
    EXPECT_EQ(options->clientID(), std::nullopt);
    EXPECT_TRUE(options->isAnalyticsEnabled());
    EXPECT_FALSE(options->isSignInEnabled());
    // Options read from a named file do not count as coming from the default plist.
    EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
  }

  // Fields outside the file count too.
  auto grouped = xml->copy();
  // Only the copy gets an app group. The dictionary is unchanged, yet equality and hash must both
  // differ.
  grouped->setAppGroupID("group.example");
  EXPECT_FALSE(*grouped == *xml);
  EXPECT_NE(grouped->hash(), xml->hash());

  // An absent file and no path at all both give null.
  EXPECT_EQ(DZOOptions::initWithContentsOfFile(dir.file("absent.plist")), nullptr);
  EXPECT_EQ(DZOOptions::initWithContentsOfFile(std::nullopt), nullptr);
  EXPECT_EQ(DZOOptions::libraryVersionID(), "90600000");
}

TEST(Options, AnalyticsSwitchesTakeTheInfoPlistFirstThenTheOptionsThenTheDefaultApp) {
  // Fresh XDG folders for the whole case loop.
  testsupport::TempXdg xdg;
  struct Case {
    const char* name;
    Value::Dict info;
    Value::Dict options;
    bool configureDefaultApp;
    bool explicitlySet, collectionEnabled, measurementEnabled;
  };
  // The Info.plist value overrides the options file, the deactivated flag beats the enabled flag,
  // and with no keys at all the configured default app decides.
  const Case cases[] = {
      {"Info.plist NO beats options YES",
       {{kDZOOptionsAnalyticsCollectionEnabled, false}},
       {{kDZOOptionsAnalyticsCollectionEnabled, true}},
       false,
       true,
       false,
       false},
      {"no keys, no default app", {}, {}, false, false, false, false},
      {"no keys, default app collecting", {}, {}, true, false, true, true},
      {"deactivated wins",
       {},
       {{kDZOOptionsAnalyticsCollectionDeactivated, true}, {kDZOOptionsAnalyticsCollectionEnabled, true}},
       true,
       true,
       false,
       false},
      {"measurement off in the options", {}, {{kDZOOptionsIsMeasurementEnabled, false}}, true, true, false, false},
      {"collection on, measurement off",
       {{kDZOOptionsAnalyticsCollectionEnabled, true}},
       {{kDZOOptionsIsMeasurementEnabled, false}},
       false,
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureBundle fixture(c.info);
    fixture.install();
    // Clears the apps, so a default app configured in an earlier case cannot decide this one.
    DZOApp::resetApps();
    if (c.configureDefaultApp) {
      DZOApp::configureWithOptions(DZOOptions::initInternalWithOptionsDictionary(validOptionsDictionary()));
    }
    Value::Dict entries = validOptionsDictionary();
    // The case's keys are added to a dictionary that passes every check.
    entries.insert(c.options.begin(), c.options.end());
    auto options = DZOOptions::initInternalWithOptionsDictionary(entries);
    EXPECT_EQ(options->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.collectionEnabled);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurementEnabled);
  }
}

}  // namespace
