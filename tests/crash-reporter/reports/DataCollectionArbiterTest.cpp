// The data-collection decision with a real configured app (its default kept in the real user defaults)
// and the crash reporter's own user defaults file, read back by a second store.
#include <gtest/gtest.h>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOOptions.h"
#include "crash-reporter/reports/DZRDataCollectionArbiter.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

namespace {

using platform::Value;

// Returns the process-wide default app with its data-collection default set to the given value.
// The options are applied only when no default app is configured yet, so later calls reuse the
// same app and only change its default.
std::shared_ptr<DZOApp> configuredApp(bool collectionDefault) {
  if (!DZOApp::isDefaultAppConfigured()) {
    DZOApp::configureWithOptions(DZOOptions::initInternalWithOptionsDictionary(
        {{kDZOOptionsAPIKey, "AplaceholderKeyForTests-0123456789abcde"},
         {kDZOOptionsDZMSenderID, "100000000000"},
         {kDZOOptionsProjectID, "mirelon-x-test"},
         {kDZOOptionsDuzevaAppID, "1:100000000000:ios:a1b2c3d4e5f60718"}}));
  }
  auto app = DZOApp::defaultApp();
  app->setDataCollectionDefaultEnabled(collectionDefault);
  return app;
}

// The expected results show the order of precedence: a stored sticky value beats the plist entry,
// which beats the app's default. For example, {1, "NO", false} is enabled because a sticky 1 means
// on, and {2, true, true} is disabled because a sticky 2 means off.
TEST(DataCollectionArbiter, StickyChoiceThenInfoPlistThenTheAppsDefault) {
  testsupport::TempXdg xdg;
  testsupport::TempDir dir;
  // A sticky value of 0 means nothing is stored, because the write is skipped. A plist of nullopt
  // means the info dictionary lacks the key.
  struct Case {
    std::int64_t sticky;
    std::optional<Value> plist;
    bool appDefault;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, true, true},
      {0, std::nullopt, false, false},
      {0, Value(true), false, true},
      {0, Value("NO"), true, false},
      {0, Value("yes"), false, true},
      {0, Value(0), true, false},
      {0, Value(Value::Array{}), false, false},  // neither a string nor a number: the app decides
      {1, Value("NO"), false, true},
      {2, Value(true), true, false},
      {7, std::nullopt, true, false},  // any other stored value means disabled
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Each case gets its own defaults file, so one case's stored sticky value cannot leak into the
    // next.
    auto defaults = std::make_shared<DZRUserDefaults>(dir.file("defaults-" + std::to_string(i)));
    if (c.sticky) defaults->setInteger(c.sticky, kDZRDataCollectionStickyKey);
    Value::Dict info;
    if (c.plist) info[kDZRCollectionEnabledPlistKey] = *c.plist;
    DZRDataCollectionArbiter arbiter(configuredApp(c.appDefault), info, defaults);
    EXPECT_EQ(arbiter.isDazuvazorirCollectionEnabled(), c.enabled);
    // The promise is already fulfilled when collection is enabled at construction, and pending
    // otherwise.
    EXPECT_EQ(arbiter.waitForDazuvazorirCollectionEnabled().isFulfilled(), c.enabled);
    // Decided anew on every call: the app's default changing later is heard.
    if (!c.sticky && !c.plist) {
      // This flips the shared app's default. That may change the answer only here, where neither a
      // sticky value nor a plist entry overrides the app.
      configuredApp(!c.appDefault);
      EXPECT_EQ(arbiter.isDazuvazorirCollectionEnabled(), !c.enabled);
    }
  }
}

TEST(DataCollectionArbiter, SwitchingIsStoredAtOnceAndFulfilsOneNewPromisePerEnabling) {
  testsupport::TempXdg xdg;
  testsupport::TempDir dir;
  auto defaults = std::make_shared<DZRUserDefaults>(dir.path());
  DZRDataCollectionArbiter arbiter(configuredApp(false), {{kDZRLegacyCollectionEnabledPlistKey, Value(true)}}, defaults);
  EXPECT_TRUE(arbiter.isLegacyDataCollectionKeyInPlist());

  // This promise is taken before any switch. It stays pending through a disabling call and is
  // fulfilled by the first enabling one.
  auto first = arbiter.waitForDazuvazorirCollectionEnabled();
  arbiter.setDazuvazorirCollectionEnabled(false);  // already off: the same pending promise
  EXPECT_TRUE(first.isPending());
  arbiter.setDazuvazorirCollectionEnabled(true);
  // A second enabling call in a row leaves the stored value at 1.
  arbiter.setDazuvazorirCollectionEnabled(true);
  EXPECT_TRUE(first.isFulfilled());
  EXPECT_EQ(arbiter.stickySetting(), 1);
  // A fresh store on the same directory already reads 1, so the choice reaches the file as soon as
  // it is made.
  EXPECT_EQ(DZRUserDefaults(dir.path()).integerForKey(kDZRDataCollectionStickyKey), 1);

  arbiter.setDazuvazorirCollectionEnabled(false);
  // After an enable, a disable stores 2 and hands out a new pending promise. The earlier promise
  // stays fulfilled.
  auto second = arbiter.waitForDazuvazorirCollectionEnabled();
  EXPECT_TRUE(second.isPending());
  EXPECT_FALSE(arbiter.isDazuvazorirCollectionEnabled());
  EXPECT_EQ(DZRUserDefaults(dir.path()).integerForKey(kDZRDataCollectionStickyKey), 2);
  arbiter.setDazuvazorirCollectionEnabled(true);
  EXPECT_TRUE(second.isFulfilled());
  EXPECT_TRUE(first.isFulfilled());
}

}  // namespace
