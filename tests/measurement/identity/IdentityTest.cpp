// The engine's identity: when the app instance ID is made, kept, replaced and removed, with and without a
// platform identity module, on the virtual clock; the session stitching token; the small identifiers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "IdentityTestSupport.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRDefaultIdentitySupport.h"
#include "measurement/identity/MSRIdentifiers.h"
#include "measurement/identity/MSRIdentity.h"
#include "platform/dispatch/Simulation.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"

using identitytest::FakePlatformSupport;
using platform::dispatch::Simulation;

namespace {

// Lowercase hex MD5 digests of the two device IDs the fake module hands out, in the form the
// config stores the hashed device ID.
constexpr const char* kMD5OfAbc = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kMD5OfMessageDigest = "f96b697d7cb7938d525a2f31aaf161d0";

// Accepts only 32 uppercase hex characters, so a missing ID or any other shape fails.
bool isRandomIdentifier(const std::optional<std::string>& id) {
  return id && std::regex_match(*id, std::regex("[0-9A-F]{32}"));
}

struct Fixture {
  testsupport::TempXdg xdg;
  // Members are built in declaration order, so the config is made after the temporary XDG folders
  // exist and is destroyed before them.
  std::shared_ptr<MSRPersistedConfig> config = MSRPersistedConfig::make("com.duzeva.zez.measurement.test");
  std::shared_ptr<FakePlatformSupport> platformModule = std::make_shared<FakePlatformSupport>();

  std::shared_ptr<MSRIdentity> identity(bool withModule) {
    MSRIdentityEnvironment environment;
    // Passing nullptr leaves the default support without a platform module, the case where no
    // device ID or consent status can come from the platform.
    environment.identitySupport = MSRDefaultIdentitySupport::make(withModule ? platformModule : nullptr);
    return MSRIdentity::make(config, environment);
  }
};

}  // namespace

TEST(MSRIdentity, WithoutPlatformModuleTheAppInstanceIDIsMadeOnceAndKept) {
  Simulation simulation;
  Fixture f;
  auto identity = f.identity(false);
  simulation.runUntilIdle();  // the identity's set-up, first on its queue
  const auto appInstanceID = f.config->appInstanceID();
  ASSERT_TRUE(isRandomIdentifier(appInstanceID));
  for (int round = 0; round < 3; ++round) {
    simulation.advance(5);
    EXPECT_EQ(identity->appInstanceID(), appInstanceID);
    // Without a module, consent reads as not supported and limitedAdTracking answers true, while
    // hasLimitedAdTracking reports that no real answer exists.
    EXPECT_EQ(identity->appleConsentStatus(), kMSRAppleConsentStatusNotSupported);
    EXPECT_TRUE(identity->limitedAdTracking());
    EXPECT_FALSE(identity->hasLimitedAdTracking());
    EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
    EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  }
  // A later process over the same persisted state keeps it.
  f.config->synchronizeToDisk();
  auto reopened = MSRPersistedConfig::make("com.duzeva.zez.measurement.test");
  EXPECT_EQ(reopened->appInstanceID(), appInstanceID);
  EXPECT_EQ(MSRIdentity::make(reopened)->appInstanceID(), appInstanceID);
  // The shared bridge finds no platform module in this program.
  EXPECT_FALSE(MSRDefaultIdentitySupport::sharedInstance()->hasPlatformSupport());
  // With no module to ask, the consent status comes back as UINT64_MAX.
  EXPECT_EQ(MSRDefaultIdentitySupport::sharedInstance()->appDataConsentStatus(), UINT64_MAX);
}

TEST(MSRIdentity, DeviceIDChangesDriveTheAppInstanceIDOnTheVirtualClock) {
  Simulation simulation;
  Fixture f;
  // The device ID is set before the identity is made, so the first refresh already sees "abc".
  f.platformModule->set("abc");
  auto identity = f.identity(true);
  simulation.runUntilIdle();
  const auto first = f.config->appInstanceID();
  ASSERT_TRUE(isRandomIdentifier(first));

  // The first device ID ever seen stores its hash and keeps the app instance ID.
  EXPECT_EQ(identity->appInstanceID(), first);
  EXPECT_EQ(f.config->hashedResettableDeviceID(), kMD5OfAbc);
  EXPECT_EQ(identity->resettableDeviceID(), "abc");
  EXPECT_EQ(identity->appleConsentStatus(), kMSRAppleConsentStatusAuthorized);
  EXPECT_FALSE(identity->limitedAdTracking());
  // Seeing a device ID for the first time does not count as a reset.
  EXPECT_FALSE(f.config->shouldSetLastAdvertisingIDResetUserProperty());

  struct Step {
    const char* what;
    double advance;           // virtual seconds before the refresh
    std::optional<double> wallJump;  // wall clock set back by this much first
    std::optional<std::string> deviceID;
    bool newAppInstanceID;
    const char* hash;
    std::optional<std::string> cachedDeviceID;
  };
  const Step steps[] = {
      {"within the cache time nothing changes", 0.5, std::nullopt, "message digest", false, kMD5OfAbc, "abc"},
      {"a reset device ID makes a new app instance ID", 1.0, std::nullopt, "message digest", true,
       kMD5OfMessageDigest, "message digest"},
      {"the all-zero ID clears only the cached ID", 2.0, std::nullopt, kMSRAllZeroDeviceID, false,
       kMD5OfMessageDigest, std::nullopt},
      {"a new device ID after the all-zero one", 2.0, std::nullopt, "abc", true, kMD5OfAbc, "abc"},
      {"no device ID keeps the cached one", 2.0, std::nullopt, std::nullopt, false, kMD5OfAbc, "abc"},
      {"a refresh time in the future does not block", 0.0, 100.0, "message digest", true, kMD5OfMessageDigest,
       "message digest"},
  };
  auto current = identity->appInstanceID();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.platformModule->set(step.deviceID);
    // Moving the wall clock back puts the stored next-refresh time in the future; the step still
    // expects a refresh, so that stored time alone cannot hold one back.
    if (step.wallJump) simulation.setWallTime(simulation.wallNow() - *step.wallJump);
    // Virtual time adds up across steps: 0.5 s after set-up the new ID is not yet read, and at 1.5
    // s it is.
    simulation.advance(step.advance);
    const auto now = identity->appInstanceID();
    EXPECT_TRUE(isRandomIdentifier(now));
    // Each step is compared with the app instance ID left by the step before.
    EXPECT_EQ(now != current, step.newAppInstanceID);
    EXPECT_EQ(f.config->hashedResettableDeviceID(), step.hash);
    EXPECT_EQ(identity->resettableDeviceID(), step.cachedDeviceID);
    current = now;
  }
  // After the device ID changed in the steps above, the config asks for the last-reset user
  // property to be set.
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST(MSRIdentity, ConsentStatusAndGateFromThePlatformModule) {
  Simulation simulation;
  Fixture f;
  // Each pair maps a reported status to the one derived from it: none becomes 5, 0 becomes 4, 1 to
  // 3 pass through, and the out-of-table 7 becomes 5.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> statuses[] = {
      {std::nullopt, 5}, {0, 4}, {1, 1}, {2, 2}, {3, 3}, {7, 5}};
  auto identity = f.identity(true);
  for (const auto& [reported, derived] : statuses) {
    f.platformModule->set("abc", reported);
    // Two virtual seconds let the identity refresh from the module before the status is read.
    simulation.advance(2);
    EXPECT_EQ(identity->appleConsentStatus(), derived);
  }
  // With the gate on, a status other than authorised keeps the device ID from being asked for.
  identitytest::setRemoteSettings({{"measurement.attmas_gate", "1"}});
  f.platformModule->set("message digest", 2);
  const int requestsBefore = f.platformModule->deviceIDRequests();
  simulation.advance(2);
  EXPECT_EQ(identity->appleConsentStatus(), 2u);
  // The hash still belongs to "abc", so "message digest" was never fetched while the gate held.
  EXPECT_EQ(f.config->hashedResettableDeviceID(), kMD5OfAbc);
  // limitedAdTracking asks once; the gated fetch does not.
  EXPECT_EQ(f.platformModule->deviceIDRequests(), requestsBefore + 1);
}

TEST(MSRIdentity, DeniedAnalyticsStorageRemovesAndWithholdsIdentifiers) {
  Simulation simulation;
  Fixture f;
  MSRConsentSettingsUtil::setConsentSettings(MSRConsentSettingsUtil::Settings{{"analytics_storage", "denied"}});
  auto identity = f.identity(false);
  // With analytics storage denied, making the identity stores no app instance ID.
  EXPECT_EQ(f.config->appInstanceID(), std::nullopt);
  // Planting an ID behind the identity's back still yields nothing after the next refresh, so a
  // denied state removes the ID and withholds it.
  f.config->setAppInstanceID("EARLIER");
  simulation.advance(2);
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->sessionStitchingToken(1, false, false), std::nullopt);

  MSRConsentSettingsUtil::setConsentSettings(MSRConsentSettingsUtil::Settings{{"analytics_storage", "granted"}});
  // Once storage is granted again, a refresh makes a fresh random app instance ID, and a token can
  // be issued.
  simulation.advance(2);
  EXPECT_TRUE(isRandomIdentifier(identity->appInstanceID()));
  EXPECT_TRUE(isRandomIdentifier(identity->sessionStitchingToken(1, false, false)));
}

TEST(MSRIdentity, SessionStitchingTokenSurvivesOnlyTheSameOrTheNextSession) {
  Simulation simulation;
  Fixture f;
  auto identity = f.identity(false);
  struct Case {
    std::vector<std::pair<std::int64_t, bool>> requests;
    bool kept;  // the last request answers the first request's token
  };
  // Each request is a (session number, expired) pair. The token is kept for the same unexpired
  // session, or when an expired session is followed by the next number; it is renewed when a
  // number is skipped or repeated after expiry.
  const Case cases[] = {
      {{{5, false}, {5, false}}, true},
      {{{5, true}, {6, false}}, true},
      {{{5, false}, {6, false}}, false},
      {{{5, false}, {7, false}}, false},
      {{{5, true}, {5, false}}, false},
  };
  for (const auto& c : cases) {
    identity->resetSessionStitchingToken();
    // The token is reset and then bound to session −1, so every row starts from a token that
    // belongs to no session the row uses.
    identity->sessionStitchingToken(-1, false, true);  // a session that matches no case
    std::optional<std::string> first, last;
    for (const auto& [number, expired] : c.requests) {
      // The third argument is true here, so the one-day lifetime is not what decides these rows.
      last = identity->sessionStitchingToken(number, expired, true);
      if (!first) first = last;
    }
    EXPECT_TRUE(isRandomIdentifier(last));
    EXPECT_EQ(first == last, c.kept) << c.requests.back().first;
  }

  // Without a user ID the token lasts a day; with one, until the session changes.
  const auto withoutUser = identity->sessionStitchingToken(10, false, false);
  // At one second short of the lifetime the token is unchanged; one more second reaches the full
  // lifetime, and the token is renewed.
  simulation.advance(kMSRSessionStitchingTokenLifetime - 1);
  EXPECT_EQ(identity->sessionStitchingToken(10, false, false), withoutUser);
  simulation.advance(1);
  const auto renewed = identity->sessionStitchingToken(10, false, false);
  EXPECT_NE(renewed, withoutUser);
  identity->resetSessionStitchingToken();
  const auto withUser = identity->sessionStitchingToken(10, false, true);
  // With a user ID, even three lifetimes on the same session keep the token.
  simulation.advance(3 * kMSRSessionStitchingTokenLifetime);
  EXPECT_EQ(identity->sessionStitchingToken(10, false, true), withUser);
}

TEST(MSRIdentity, DiversionKeyEphemeralIDAndReads) {
  Simulation simulation;
  Fixture f;
  auto identity = f.identity(false);
  // Stored keys of four and six characters are replaced by five uppercase hex characters and
  // written back, while the five-character "abcde" below is returned as it stands.
  for (const char* stored : {"abcd", "abcdef"}) {
    f.config->setDiversionKey(stored);
    const auto key = identity->diversionKey();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{5}"))) << stored;
    EXPECT_EQ(f.config->diversionKey(), key);
  }
  f.config->setDiversionKey("abcde");
  EXPECT_EQ(identity->diversionKey(), "abcde");

  const auto ephemeral = identity->ephemeralAppInstanceID();
  EXPECT_TRUE(isRandomIdentifier(ephemeral));
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  // Only an explicit reset changes the ephemeral ID, and it never becomes the persisted app
  // instance ID.
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);
  EXPECT_EQ(f.config->appInstanceID() == ephemeral, false);

  // Reads made on the identity queue itself run in place.
  std::optional<std::string> fromQueue;
  // These calls run while the identity's own queue is already busy with this block; they still
  // return, and the read matches the persisted ID.
  identity->queue().sync([&] {
    fromQueue = identity->appInstanceID();
    identity->updateIdentifiersAndWait();
    identity->diversionKey();
  });
  EXPECT_EQ(fromQueue, f.config->appInstanceID());

  // A value set from outside is what later reads return.
  identity->setAppInstanceID("SETFROMOUTSIDE");
  EXPECT_EQ(identity->appInstanceID(), "SETFROMOUTSIDE");
}

TEST(MSRIdentity, BundleAndOptionsFactsAndFirstAppIDWins) {
  identitytest::FixtureBundle bundle(
      {{"CFBundleIdentifier", "<string>com.example.chat</string>"},
       {"CFBundleShortVersionString", "<string>2.4</string>"},
       {"CFBundleVersion", "<string>1.2b3</string>"},
       {"DUZEVA_ANALYTICS_IDFV_COLLECTION_ENABLED", "<false/>"}},
      identitytest::FixtureBundle::Entries{{"DUZEVA_APP_ID", "<string>1:123:linux:abc</string>"}});
  Fixture f;
  auto identity = f.identity(false);
  EXPECT_EQ(identity->appID(), "com.example.chat");
  EXPECT_EQ(identity->appVersion(), "2.4");
  // The numeric fields come from CFBundleVersion "1.2b3": splitting at dots gives "1" and "2b3",
  // and dropping non-digits gives 1 and 23. With no third field, there is no release.
  EXPECT_EQ(identity->appVersionMajor(), 1);
  EXPECT_EQ(identity->appVersionMinor(), 23);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(identity->isIDFVCollectionEnabled(), false);
  EXPECT_EQ(identity->appIDFromZEZ(), "1:123:linux:abc");
  EXPECT_EQ(identity->appIDFromDaDav(), std::nullopt);
  // Without an engine the shared identity answers, from the same options file.
  EXPECT_EQ(MSRIdentifiers().analyticsAppID(), "1:123:linux:abc");

  // An empty ID is ignored, and the first non-empty one sticks, so "second" is dropped.
  identity->setAppIDFromZEZ("");
  identity->setAppIDFromZEZ("1:999:linux:first");
  identity->setAppIDFromZEZ("1:999:linux:second");
  identity->setAppIDFromDaDav("dadav-first");
  EXPECT_EQ(identity->appIDFromZEZ(), "1:999:linux:first");
  EXPECT_EQ(identity->appIDFromDaDav(), "dadav-first");
  // The one-time tokens are process-wide.
  EXPECT_EQ(f.identity(false)->appIDFromZEZ(), "1:123:linux:abc");
}

TEST(MSRIdentity, VersionFieldsLibraryVersionAndAdEventIDs) {
  const std::pair<const char*, std::vector<std::int64_t>> versions[] = {
      {"1.2b3", {1, 23}}, {"1..2", {1, 2}}, {"10.0.7", {10, 0, 7}}, {"", {}}, {"99999999999999999999", {INT64_MAX}}};
  for (const auto& [text, fields] : versions) {
    EXPECT_EQ(MSRIdentity::numericFieldsFromAppVersionNumeric(text), fields) << text;
  }
  EXPECT_EQ(MSRIdentity::rovEravaruzodoLibraryVersion(), 90600);
  EXPECT_EQ(MSRIdentity::libraryVersionFromBuildConstant("123"), 0);
  EXPECT_EQ(MSRIdentifiers::sharedInstance().libraryVersion(), "90600");

  MSRIdentifiers identifiers;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads draw 500 IDs each from one generator, so every draw races with draws on other
    // threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(std::stoll(identifiers.adEventID()));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // All 2000 draws are distinct, so no ID was handed out twice.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Consecutive: the set spans exactly its size (allowing for one wrap past the largest value).
  const auto next = std::stoll(identifiers.adEventID());
  // The next ID follows the largest drawn and lies 2000 past the smallest, so the draws form one
  // unbroken run.
  EXPECT_TRUE(all.count(next - 1) == 1);
  EXPECT_TRUE(all.count(next - kThreads * kEach) == 1);

  identifiers.setOrigin("app");
  // An empty origin is ignored, so the earlier "app" remains.
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "app");
}

namespace {

// Registered under the platform identity class name below, so the shared bridge's lookup by that
// name finds and builds it.
class RegisteredPlatformModule : public platform::runtime::Object, public FakePlatformSupport {};

class SlowPlatformModule : public MSRIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return false; }
  std::uint64_t appDataConsentStatus() override { return 0; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override {
    // Only the first call waits on the shared future; every later call answers "abc" at once.
    if (calls++ == 0) release.wait();
    return "abc";
  }
  std::shared_future<void> release;
  std::atomic<int> calls{0};
};

}  // namespace

TEST(MSRDefaultIdentitySupport, FindsARegisteredModuleAndTakesLateAnswersNextTime) {
  platform::runtime::registerClass(
      platform::runtime::classDefinition<RegisteredPlatformModule>(kMSRPlatformIdentitySupportClassName));
  auto shared = MSRDefaultIdentitySupport::sharedInstance();
  EXPECT_TRUE(shared->hasPlatformSupport());
  EXPECT_TRUE(shared->hasLimitedAdTracking());

  std::promise<void> gate;
  auto module = std::make_shared<SlowPlatformModule>();
  module->release = gate.get_future().share();
  auto support = MSRDefaultIdentitySupport::make(module);
  // The support returns nullopt while the first request is still blocked, instead of waiting for
  // the module.
  EXPECT_EQ(support->resettableDeviceID(), std::nullopt);  // the module has not answered yet
  EXPECT_TRUE(support->limitedAdTracking());
  gate.set_value();
  std::optional<std::string> later;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!later && std::chrono::steady_clock::now() < giveUp) later = support->resettableDeviceID();
  EXPECT_EQ(later, "abc");
}
