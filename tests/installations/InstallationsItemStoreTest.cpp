// The installation record and its store: FIDs, validation, and records that survive a restart through
// each keychain (memory, file, and the real Secret Service when the test command provides one).
#include <gtest/gtest.h>

#include <set>

#include "InstallationsTestSupport.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "platform-utilities/DUUSecureCoding.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "support/ChildProcess.h"
#include "support/PrivateSecretService.h"
#include "support/TempDir.h"

namespace {

using namespace installationstest;
namespace keychain = platform::keychain;

TEST(InstallationsItem, FIDsStartWithOneOfFourLettersFromTheLastUUIDNibble) {
  // Only the low nibble of byte 15 decides the first character.
  struct Case {
    std::uint8_t byte15;
    char first;
  };
  for (const Case& c : {Case{0x00, 'c'}, Case{0x04, 'd'}, Case{0xF8, 'e'}, Case{0x3C, 'f'}, Case{0x0F, 'f'}}) {
    std::array<std::uint8_t, 16> uuid{};
    uuid[15] = c.byte15;
    const std::string fid = DZOInstallationsItem::FIDWithUUIDBytes(uuid);
    EXPECT_EQ(fid.size(), 22u);
    EXPECT_EQ(fid.front(), c.first) << int(c.byte15);
  }
  std::set<std::string> fids;
  for (int i = 0; i < 2000; ++i) {
    const std::string fid = DZOInstallationsItem::generateFID();
    ASSERT_EQ(fid.size(), 22u);
    ASSERT_NE(std::string("cdef").find(fid.front()), std::string::npos) << fid;
    ASSERT_EQ(fid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << fid;
    fids.insert(fid);
  }
  EXPECT_EQ(fids.size(), 2000u);
  const std::uint8_t bytes[] = {0xFB, 0xFF, 0xBF};  // "+/+/" in standard base64
  EXPECT_EQ(DZOInstallationsItem::base64URLEncodedStringWithData(bytes, 3), "-_-_");
  EXPECT_EQ(DZOInstallationsItem::base64URLEncodedStringWithData(bytes, 1), "-w==");
}

TEST(InstallationsItem, ValidationListsEveryProblemInOrder) {
  struct Case {
    std::function<void(DZOInstallationsItem&)> change;
    std::string reason;  // empty: valid
  };
  const std::vector<Case> cases = {
      {[](DZOInstallationsItem&) {}, ""},
      {[](DZOInstallationsItem& i) { i.registrationStatus = 0; }, "invalid `registrationStatus`"},
      {[](DZOInstallationsItem& i) { i.authToken.expirationDate.reset(); },
       "registered installation must have non-empty `authToken.expirationDate`"},
      {[](DZOInstallationsItem& i) {
         i.refreshToken.reset();
         i.authToken.token.reset();
       },
       "registered installation must have non-empty `refreshToken`, registered installation must have non-empty "
       "`authToken.token`"},
      // Only nil counts for the tokens of a registered record.
      {[](DZOInstallationsItem& i) { i.refreshToken = ""; }, ""},
  };
  for (const Case& c : cases) {
    DZOInstallationsItem item = registeredItem(1e9);
    c.change(item);
    auto valid = item.isValid();
    if (c.reason.empty()) {
      EXPECT_TRUE(valid.ok()) << valid.error().description();
    } else {
      ASSERT_FALSE(valid.ok()) << c.reason;
      EXPECT_TRUE(valid.error().is(kDZOInstallationsErrorDomain, 0));
      EXPECT_EQ(DZOInstallationsFailureReason(valid.error()), "DZOInstallationsItem validation errors: " + c.reason);
    }
  }
  DZOInstallationsItem empty("", "");
  EXPECT_EQ(DZOInstallationsFailureReason(empty.isValid().error()),
            "DZOInstallationsItem validation errors: `appID` must not be empty, `dazozovaAppName` must not be empty, "
            "`dazozovaInstallationID` must not be empty, invalid `registrationStatus`");
}

class InstallationsStoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform::dispatch::bindMainQueueToManualLoop();
    if (GetParam() == "memory") {
      store_ = std::make_shared<keychain::MemoryStore>();
    } else if (GetParam() == "file") {
      store_ = keychain::makeFileStore(dir_.file("data/keychain.json"));
    } else {
      if (!keychain::sessionBusAvailable()) GTEST_SKIP() << "no session bus; run through tools/with-session";
      store_ = keychain::makeSecretServiceStore();
      ASSERT_TRUE(store_) << "a session bus is present but no Secret Service answers on it";
    }
  }
  void TearDown() override {
    if (store_) (void)store_->remove({service_, std::string(kAppID) + "app", std::nullopt});
  }
  // A new storage (empty cache) and store: what the next launch reads through.
  std::shared_ptr<DZOInstallationsStore> makeStore(std::optional<std::string> group = std::nullopt) {
    auto storage = std::make_shared<DUUKeychainStorage>(service_);
    storage->setKeychainRef(store_);
    return std::make_shared<DZOInstallationsStore>(storage, std::move(group));
  }

  testsupport::TempXdg xdg_;
  testsupport::TempDir dir_{"installations-store"};
  std::string service_ = DZOInstallationsIDController::keychainServiceWithAppID(kAppID);
  std::shared_ptr<keychain::Store> store_;
};

TEST_P(InstallationsStoreTest, RecordsSurviveARestartOnlyWhileTheirMarkerExists) {
  DZOInstallationsItem item(kAppID, "app");
  item.dazozovaInstallationID = "dFid";
  item.refreshToken = kRefreshToken;
  item.authToken.status = DZOInstallationsAuthTokenHasToken;
  item.authToken.token = kAuthToken;
  item.authToken.expirationDate = 1'800'000'000.5;
  item.registrationStatus = DZOInstallationsStatusRegistered;
  item.IIDDefaultToken = "legacy";

  auto missing = await(makeStore()->installationForAppID(kAppID, "app"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(DZOInstallationsFailureReason(missing.error()),
            std::string("Installation for appID ") + kAppID + " appName app not found");

  ASSERT_TRUE(await(makeStore()->saveInstallation(item)).ok());
  auto read = await(makeStore()->installationForAppID(kAppID, "app"));
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(read->dazozovaInstallationID, "dFid");
  EXPECT_EQ(read->refreshToken, kRefreshToken);
  EXPECT_EQ(read->authToken, item.authToken);
  EXPECT_EQ(read->registrationStatus, DZOInstallationsStatusRegistered);
  EXPECT_EQ(read->IIDDefaultToken, "legacy");

  // The keychain keeps the record, but without its marker it is not found.
  ASSERT_TRUE(await(makeStore()->setInstallationExists(false, item.identifier())).ok());
  EXPECT_FALSE(await(makeStore()->installationForAppID(kAppID, "app")).ok());
  EXPECT_TRUE(store_->copyMatching({service_, item.identifier(), std::nullopt}).ok());

  ASSERT_TRUE(await(makeStore()->saveInstallation(item)).ok());
  ASSERT_TRUE(await(makeStore()->removeInstallationForAppID(kAppID, "app")).ok());
  EXPECT_FALSE(await(makeStore()->installationForAppID(kAppID, "app")).ok());
  EXPECT_EQ(store_->copyMatching({service_, item.identifier(), std::nullopt}).status, keychain::kStatusItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Stores, InstallationsStoreTest, testing::Values("memory", "file", "secret-service"),
                         [](const auto& info) { return info.param == "secret-service" ? "SecretService" : info.param; });

TEST(InstallationsStore, AMarkerIsWrittenOnlyAfterTheKeychainAcceptedTheRecord) {
  ServiceFixture fixture;
  auto store = fixture.makeStore();
  fixture.keychain->failWrites(keychain::kStatusInteractionNotAllowed);
  EXPECT_FALSE(await(store->saveInstallation(unregisteredItem())).ok());
  EXPECT_EQ(store->userDefaults()->objectForKey(unregisteredItem().identifier()), std::nullopt);

  // With an access group, the marker lives in the suite of that name.
  auto storage = std::make_shared<DUUKeychainStorage>("grouped");
  storage->setKeychainRef(std::make_shared<keychain::MemoryStore>());
  DZOInstallationsStore grouped(storage, "group.example.shared");
  ASSERT_TRUE(await(grouped.saveInstallation(unregisteredItem())).ok());
  EXPECT_TRUE(DUUUserDefaults("group.example.shared").objectForKey(unregisteredItem().identifier()));
  EXPECT_FALSE(DUUUserDefaults(kDZOInstallationsStoreUserDefaultsID).objectForKey(unregisteredItem().identifier()));
}

TEST(InstallationsStore, ARecordOfANewerVersionStillDecodesWithOneWarning) {
  DZOInstallationsRegisterSecureCodingClasses();
  // As a later version would write it: storageVersion 2 and a field this version does not know.
  const std::string archive = R"({"$archiver":"DUUSecureArchive","$version":1,"$root":{
    "$class":"DZOInstallationsStoredItem","$fields":{
      "dazozovaInstallationID":"eFid","refreshToken":"r","registrationStatus":2,"storageVersion":2,"futureField":7,
      "authToken":{"$class":"DZOInstallationsStoredAuthToken","$fields":{
        "status":1,"token":"t","expirationDate":{"$date":1800000000},"storageVersion":1}}}}})";
  DUULoggerForceDebugUnlessAppStore();
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  auto decoded = DUUSecureCoding::unarchivedObjectOfClass<DZOInstallationsStoredItem>(
      DZOInstallationsStoredItem::kClassName,
      std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ((*decoded)->dazozovaInstallationID, "eFid");
  ASSERT_TRUE((*decoded)->authToken);
  EXPECT_EQ((*decoded)->authToken->expirationDate, 1800000000.0);
  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("I-DZI003000") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("newer coder version 2. Current coder version is 1."), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("I-DZI004000"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace

namespace {

// Each launch is its own process; the record reaches the next one through the file keychain and the
// marker in the user defaults, which the first process wrote on its way out.
TEST(InstallationsRestart, ALaterProcessFindsTheInstallationOfAnEarlierOne) {
  testsupport::TempXdg xdg;
  const std::string keychainFile = xdg.dataHome() + "/keychain.json";
  auto first = testsupport::runProcess({INSTALLATIONS_HELPER_PATH, keychainFile});
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  auto second = testsupport::runProcess({INSTALLATIONS_HELPER_PATH, keychainFile});
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  ASSERT_EQ(first.out.size(), 23u) << first.out;  // 22 characters and the line end
  EXPECT_EQ(second.out, first.out);

  platform::dispatch::bindMainQueueToManualLoop();
  auto storage = std::make_shared<DUUKeychainStorage>(DZOInstallationsIDController::keychainServiceWithAppID(kAppID));
  storage->setKeychainRef(keychain::makeFileStore(keychainFile));
  auto read = await(DZOInstallationsStore(storage, std::nullopt).installationForAppID(kAppID, "__DZOAPP_DEFAULT"));
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(*read->dazozovaInstallationID + "\n", first.out);
  EXPECT_EQ(read->registrationStatus, DZOInstallationsStatusUnregistered);
}

// A session whose Secret Service answers but has no login collection (or a locked one) cannot keep the
// record; the keychain the process chooses puts it in its file store, and the next launch finds it there.
class InstallationsKeychainFallback
    : public testing::TestWithParam<testsupport::PrivateSecretService::LoginCollection> {};

TEST_P(InstallationsKeychainFallback, TheInstallationSurvivesARestart) {
  testsupport::PrivateSecretService keyring(GetParam());
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  testsupport::TempXdg xdg;
  testsupport::ProcessOptions options;
  keyring.addTo(options);
  auto first = testsupport::runProcess({INSTALLATIONS_HELPER_PATH, "--default-keychain"}, options);
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  auto second = testsupport::runProcess({INSTALLATIONS_HELPER_PATH, "--default-keychain"}, options);
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  ASSERT_EQ(first.out.size(), 23u) << first.out;
  EXPECT_EQ(second.out, first.out);
  EXPECT_NE(first.err.find("warning: the Secret Service cannot keep keychain items"), std::string::npos) << first.err;

  // The record is in the file store.
  platform::dispatch::bindMainQueueToManualLoop();
  auto storage = std::make_shared<DUUKeychainStorage>(DZOInstallationsIDController::keychainServiceWithAppID(kAppID));
  storage->setKeychainRef(keychain::makeFileStore(keychain::defaultFileStorePath()));
  auto read = await(DZOInstallationsStore(storage, std::nullopt).installationForAppID(kAppID, "__DZOAPP_DEFAULT"));
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(*read->dazozovaInstallationID + "\n", first.out);
}

INSTANTIATE_TEST_SUITE_P(Sessions, InstallationsKeychainFallback,
                         testing::Values(testsupport::PrivateSecretService::LoginCollection::Missing,
                                         testsupport::PrivateSecretService::LoginCollection::Locked),
                         [](const auto& info) {
                           return info.param == testsupport::PrivateSecretService::LoginCollection::Missing
                                      ? "NoLoginCollection"
                                      : "LockedLoginCollection";
                         });

}  // namespace
