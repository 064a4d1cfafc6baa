// The process-wide consent state: denial, signal string, priorities, withdrawal and the Info.plist defaults.
#include <gtest/gtest.h>

#include "IdentityTestSupport.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"

using platform::Value;
using Settings = MSRConsentSettingsUtil::Settings;

// Remote settings and consent settings are process-wide, so each case sets both before reading,
// and whatever the last case sets stays for the tests that follow.
TEST(MSRConsentSettingsUtil, DenialAndSignalsFollowSettingsAndRemoteFlags) {
  struct Case {
    const char* name;
    std::optional<Settings> settings;
    std::vector<std::pair<std::string, std::string>> remote;
    bool adDenied, analyticsDenied;
    std::optional<std::string> signals;
  };
  // From these expectations, the signal string is "G1" followed by one character for ad storage
  // and one for analytics: "1" granted, "0" denied, "-" unset or neither. Matching ignores case,
  // and numbers or other text count as neither. When consent settings are off remotely, nothing is
  // denied and there are no signals. When only the 3p flag is off, denial still applies but the
  // signals are absent.
  const Case cases[] = {
      {"never set", std::nullopt, {}, false, false, "G1--"},
      {"granted ad, no analytics", Settings{{"ad_storage", "granted"}}, {}, false, false, "G11-"},
      {"capital DENIED counts", Settings{{"ad_storage", "DENIED"}, {"analytics_storage", "Granted"}}, {}, true, false,
       "G101"},
      {"a number is neither", Settings{{"ad_storage", 0}, {"analytics_storage", "denied"}}, {}, false, true, "G1-0"},
      {"other text is neither", Settings{{"ad_storage", "maybe"}}, {}, false, false, "G1--"},
      {"consent settings off", Settings{{"ad_storage", "denied"}, {"analytics_storage", "denied"}},
       {{"measurement.api.consent_settings", "0"}}, false, false, std::nullopt},
      {"3p consent off", Settings{{"ad_storage", "denied"}}, {{"measurement.api.consent_settings_3p", "0"}}, true,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identitytest::setRemoteSettings(c.remote);
    MSRConsentSettingsUtil::setConsentSettings(c.settings);
    EXPECT_EQ(MSRConsentSettingsUtil::isAdStorageDenied(), c.adDenied);
    EXPECT_EQ(MSRConsentSettingsUtil::isAnalyticsStorageDenied(), c.analyticsDenied);
    EXPECT_EQ(MSRConsentSettingsUtil::consentSignals(), c.signals);
  }
}

// updateSettings merges the given keys into the current map, replacing those it names, while
// setConsentSettings replaces the whole map.
TEST(MSRConsentSettingsUtil, UpdateMergesSetReplacesAndNilResetsSource) {
  MSRConsentSettingsUtil::setConsentSettings(Settings{{"ad_storage", "granted"}});
  MSRConsentSettingsUtil::updateSettings(Settings{{"analytics_storage", "denied"}});
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(),
            (Settings{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}));
  MSRConsentSettingsUtil::updateSettings(Settings{{"ad_storage", "denied"}});
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(),
            (Settings{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  MSRConsentSettingsUtil::setConsentSettings(Settings{{"analytics_storage", "denied"}});
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(), (Settings{{"analytics_storage", "denied"}}));
  // A key that is absent is described as granted, as ad_storage is here.
  EXPECT_EQ(MSRConsentSettingsUtil::description(), "ad_storage is granted. analytics_storage is denied.");

  // Priorities: an equal source may replace its own settings; the initial 100 yields to every source.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), kMSRConsentSourceNone);
  MSRConsentSettingsUtil::setConsentSource(kMSRConsentSourceFirstPartyCall);
  // With the first-party source set, the checks are true for 20 and 30 and false for 40.
  EXPECT_TRUE(MSRConsentSettingsUtil::isConsentSourceHigherPriority(30));
  EXPECT_TRUE(MSRConsentSettingsUtil::isConsentSourceHigherPriority(20));
  EXPECT_FALSE(MSRConsentSettingsUtil::isConsentSourceHigherPriority(40));
  // Clearing the settings also resets the source to none, after which even 40 wins.
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), kMSRConsentSourceNone);
  EXPECT_TRUE(MSRConsentSettingsUtil::isConsentSourceHigherPriority(40));
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(), std::nullopt);
}

TEST(MSRConsentSettingsUtil, WithdrawalOnlyWhenSomethingBecomesDenied) {
  struct Case {
    std::optional<Settings> previous;
    std::optional<Settings> current;
    bool withdrawn;
  };
  // Withdrawal is true only when some key moves from granted or absent to denied. Going from
  // denied to granted, or clearing all settings, does not count.
  const Case cases[] = {
      {Settings{{"ad_storage", "granted"}}, Settings{{"ad_storage", "denied"}}, true},
      {Settings{{"ad_storage", "denied"}}, Settings{{"ad_storage", "granted"}}, false},
      {std::nullopt, Settings{{"analytics_storage", "denied"}}, true},
      {Settings{{"analytics_storage", "denied"}}, Settings{{"analytics_storage", "denied"}}, false},
      {Settings{{"ad_storage", "denied"}}, Settings{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}, false},
      {Settings{{"ad_storage", "granted"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Only the current settings are stored; the previous ones are passed as the argument.
    MSRConsentSettingsUtil::setConsentSettings(c.current);
    EXPECT_EQ(MSRConsentSettingsUtil::didWithdrawPreviousConsent(c.previous), c.withdrawn)
        << Value(c.previous.value_or(Settings{})).description() << " -> "
        << Value(c.current.value_or(Settings{})).description();
  }
  // With consent settings turned off remotely, a change from granted to denied is not reported as
  // a withdrawal.
  identitytest::setRemoteSettings({{"measurement.api.consent_settings", "0"}});
  MSRConsentSettingsUtil::setConsentSettings(Settings{{"ad_storage", "denied"}});
  EXPECT_FALSE(MSRConsentSettingsUtil::didWithdrawPreviousConsent(Settings{{"ad_storage", "granted"}}));
}

TEST(MSRConsentSettingsUtil, InfoPlistDefaultsTakeBooleansOnly) {
  // Only booleans are read from the plist: the "YES" string for ad storage is ignored, and
  // <false/> makes analytics storage denied.
  identitytest::FixtureBundle bundle({{"DUZEVA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "<string>YES</string>"},
                                      {"DUZEVA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", "<false/>"}});
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettingsFromPlist(), (Settings{{"analytics_storage", "denied"}}));
  // Only the two storage keys are kept, with their values unchanged, so the number 1 stays as it
  // is and "other" is dropped.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettingsFromDictionary(
                Settings{{"ad_storage", 1}, {"other", "granted"}, {"analytics_storage", "granted"}}),
            (Settings{{"ad_storage", 1}, {"analytics_storage", "granted"}}));
}

TEST(MSRConsentSettingsUtil, QueriesFromTheConsentQueueRunInPlace) {
  MSRConsentSettingsUtil::setConsentSettings(Settings{{"analytics_storage", "denied"}});
  bool denied = false;
  // The query is made from a block already running on the consent queue, and the test expects it
  // to run there and return instead of waiting on that queue.
  MSRConsentSettingsUtil::serialQueue().sync([&] { denied = MSRConsentSettingsUtil::isAnalyticsStorageDenied(); });
  EXPECT_TRUE(denied);
}
