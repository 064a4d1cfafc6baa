// Keychain storage over each keychain store: the same rules on the Secret Service (when the test command
// provides one), the file store and the memory store; a failed write never leaves an object readable.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "platform-utilities/DUUKeychainStorage.h"
#include "platform-utilities/DUUSecureCoding.h"
#include "support/FullDisk.h"
#include "support/TempDir.h"

namespace {

namespace keychain = platform::keychain;

// A minimal codable holding one string under the class name "TestToken"; decode gives nullptr when
// "value" is absent.
class Token : public platform::SecureCodable {
 public:
  explicit Token(std::string value = {}) : value(std::move(value)) {}
  std::string value;
  std::string className() const override { return "TestToken"; }
  void encode(platform::ArchiveEncoder& encoder) const override { encoder.encodeString("value", value); }
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder) {
    auto value = decoder.decodeString("value");
    return value ? std::make_shared<Token>(*value) : nullptr;
  }
};

std::string valueOf(const DUUKeychainStorage::Object& object) {
  auto token = std::dynamic_pointer_cast<Token>(object);
  return token ? token->value : "<none>";
}

// Blocks until the promise settles and returns its result.
template <class T>
platform::Result<T> await(const DZPPromise<T>& promise) {
  return DZPPromiseAwait(promise);
}

// Runs each test once per store name given to INSTANTIATE_TEST_SUITE_P.
class KeychainStorageTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The decoder is registered again in each SetUp, under the class name that the reads ask for.
    platform::SecureCodingRegistry::shared().add("TestToken", &Token::decode);
    if (GetParam() == "memory") {
      // memory_ stays null for the other stores; tests use it to look at the item count that only
      // the memory store reports.
      memory_ = std::make_shared<keychain::MemoryStore>();
      store_ = memory_;
    } else if (GetParam() == "file") {
      store_ = keychain::makeFileStore(dir_.file("data/keychain.json"));
    } else {
      // Without a session bus the test is skipped, not failed; when a bus exists but gives no
      // store, the ASSERT ends the test.
      if (!keychain::sessionBusAvailable()) {
        GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS unset); run the tests through tools/with-session";
      }
      store_ = keychain::makeSecretServiceStore();
      ASSERT_TRUE(store_) << "a session bus is present but no Secret Service answers on it";
    }
  }
  // Removes the keys the tests use, without a group, and ignores the results, since most of these
  // keys are absent; a Secret Service keeps items after the process ends.
  void TearDown() override {
    if (!store_) return;
    for (const char* key : {"k", "k0", "k1", "k2", "k3", "k4", "k5"}) (void)store_->remove({service_, key, std::nullopt});
  }
  // Each call returns a storage with a cache of its own, so its first read of a key goes to the
  // store.
  std::unique_ptr<DUUKeychainStorage> makeStorage() {
    auto storage = std::make_unique<DUUKeychainStorage>(service_);
    storage->setKeychainRef(store_);
    return storage;
  }

  testsupport::TempDir dir_{"keychain-storage"};
  // A random suffix keeps runs apart when they share one Secret Service.
  std::string service_ = "keychain-storage-test-" + std::to_string(std::random_device()());
  std::shared_ptr<keychain::MemoryStore> memory_;
  std::shared_ptr<keychain::Store> store_;
};

TEST_P(KeychainStorageTest, ObjectsRoundTripThroughTheKeychain) {
  // The cache, with a capacity of five, is shared with the storage so the test can count what it
  // holds.
  auto cache = std::make_shared<DUUKeychainObjectCache>(5);
  auto storage = std::make_unique<DUUKeychainStorage>(service_, cache);
  storage->setKeychainRef(store_);
  auto missing = await(storage->getObjectForKey("k", "TestToken", std::nullopt));
  ASSERT_TRUE(missing.ok()) << missing.error().description();
  // A missing key is success with a null object, and nothing is cached for the miss.
  EXPECT_EQ(*missing, nullptr);
  EXPECT_EQ(cache->count(), 0u);

  ASSERT_TRUE(await(storage->setObject(std::make_shared<Token>("first"), "k", std::nullopt)).ok());
  ASSERT_TRUE(await(storage->setObject(std::make_shared<Token>("second"), "k", std::nullopt)).ok());
  // A fresh storage has an empty cache: this read comes from the keychain.
  auto other = makeStorage();
  auto read = await(other->getObjectForKey("k", "TestToken", std::nullopt));
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(valueOf(*read), "second");
  if (memory_) {
    // The second set replaced the first item instead of adding another, so the memory store holds
    // one.
    EXPECT_EQ(memory_->itemCount(), 1u);
  }

  ASSERT_TRUE(await(storage->removeObjectForKey("k", std::nullopt)).ok());
  // Removing a key that is already gone still succeeds.
  ASSERT_TRUE(await(storage->removeObjectForKey("k", std::nullopt)).ok());  // nothing left to remove
  EXPECT_EQ(*await(storage->getObjectForKey("k", "TestToken", std::nullopt)), nullptr);
  // Both the storage that removed the key and a new one find nothing, so removal also cleared the
  // shared cache.
  EXPECT_EQ(*await(makeStorage()->getObjectForKey("k", "TestToken", std::nullopt)), nullptr);
}

TEST_P(KeychainStorageTest, ReadsAreCheckedAgainstTheClassAndTheGroup) {
  auto storage = makeStorage();
  ASSERT_TRUE(await(storage->setObject(std::make_shared<Token>("grouped"), "k", "group.one")).ok());
  auto wrongClass = await(storage->getObjectForKey("k", "OtherClass", "group.one"));
  // Asking for the wrong class is an error, not a null result.
  ASSERT_FALSE(wrongClass.ok());
  EXPECT_TRUE(wrongClass.error().is("DUUSecureCodingError", 4864)) << wrongClass.error().description();
  auto wrongGroup = await(storage->getObjectForKey("k", "TestToken", "group.two"));
  // Another group is a miss with a null object, while a read with no group (below) still finds the
  // grouped item.
  ASSERT_TRUE(wrongGroup.ok());
  EXPECT_EQ(*wrongGroup, nullptr);
  EXPECT_EQ(valueOf(*await(storage->getObjectForKey("k", "TestToken", std::nullopt))), "grouped");
}

// Test names may hold only letters, digits and underscores, so the hyphenated parameter is
// renamed.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainStorageTest, testing::Values("memory", "file", "secret-service"),
                         [](const auto& info) { return info.param == "secret-service" ? "SecretService" : info.param; });

// Makes writes of the store fail, and lets them succeed again.
struct FailingStore {
  const char* name;
  std::shared_ptr<keychain::Store> store;
  // Called with true before the writes that must fail and with false afterwards.
  std::function<void(bool)> failWrites;
};

// The object stays readable in the process that wrote it (from the cache), while the keychain keeps what
// it had: a storage with a cache of its own reads that.
TEST(KeychainStorageFailureTest, AFailedWriteStaysReadableInTheProcessOnly) {
  // This test has no fixture, so it registers the decoder itself.
  platform::SecureCodingRegistry::shared().add("TestToken", &Token::decode);
  testsupport::TempDir dir("keychain-failure");
  auto memory = std::make_shared<keychain::MemoryStore>();
  FailingStore stores[] = {
      {"memory", memory,
       [memory](bool fail) { memory->failWrites(fail ? std::optional(keychain::kStatusIO) : std::nullopt); }},
      // A file store on a full disk.
      {"file", keychain::makeFileStore(dir.file("data/keychain.json")),
       [](bool fail) {
         // The lambda captures nothing, so the FullDisk guard is kept in a static that lives from
         // failWrites(true) until failWrites(false) resets it.
         static std::optional<testsupport::FullDisk> full;
         if (fail) {
           full.emplace();
         } else {
           full.reset();
         }
       }},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    DUUKeychainStorage storage("failure-test");
    storage.setKeychainRef(s.store);
    // "stored" is saved while writes still work, so the store holds "kept".
    ASSERT_TRUE(await(storage.setObject(std::make_shared<Token>("kept"), "stored", std::nullopt)).ok());

    // Both failing writes run between the two switches, so every read below happens with writes
    // working again.
    s.failWrites(true);
    auto added = await(storage.setObject(std::make_shared<Token>("phantom"), "new", std::nullopt));
    auto updated = await(storage.setObject(std::make_shared<Token>("lost"), "stored", std::nullopt));
    s.failWrites(false);

    // The failure reason names the call that failed: a new key goes through SecItemAdd and an
    // existing key through SecItemUpdate, each with status -36; the error code itself is 0.
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().domain, "com.duu.keychain.ErrorDomain");
    EXPECT_EQ(added.error().code, 0);
    EXPECT_EQ(added.error().userInfo.at("NSLocalizedFailureReason"), platform::Value("SecItemAdd (-36)"));
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().userInfo.at("NSLocalizedFailureReason"), platform::Value("SecItemUpdate (-36)"));

    // The storage that wrote still returns both failed values, which can only come from its cache.
    auto phantom = await(storage.getObjectForKey("new", "TestToken", std::nullopt));
    ASSERT_TRUE(phantom.ok()) << phantom.error().description();
    EXPECT_EQ(valueOf(*phantom), "phantom");
    EXPECT_EQ(valueOf(*await(storage.getObjectForKey("stored", "TestToken", std::nullopt))), "lost");

    // A new storage has an empty cache, so its reads come from the store: "new" is absent and
    // "stored" is still "kept".
    DUUKeychainStorage fresh("failure-test");
    fresh.setKeychainRef(s.store);
    auto kept = await(fresh.getObjectForKey("new", "TestToken", std::nullopt));
    ASSERT_TRUE(kept.ok()) << kept.error().description();
    EXPECT_EQ(*kept, nullptr) << "the failed write reached the keychain: " << valueOf(*kept);
    EXPECT_EQ(valueOf(*await(fresh.getObjectForKey("stored", "TestToken", std::nullopt))), "kept");
  }
}

TEST(KeychainObjectCacheTest, HoldsFiveObjectsPerKeyAndGroupOfTheirClass) {
  DUUKeychainObjectCache cache(5);
  // Six inserts into a capacity of five leave five entries; k0, the oldest, is dropped.
  for (int i = 0; i < 6; ++i) cache.setObject(std::make_shared<Token>(std::to_string(i)), "k" + std::to_string(i), std::nullopt);
  EXPECT_EQ(cache.count(), 5u);
  EXPECT_EQ(cache.object("k0", std::nullopt, "TestToken"), nullptr);  // least recently used, dropped
  EXPECT_EQ(valueOf(cache.object("k5", std::nullopt, "TestToken")), "5");
  // Class and group are part of the lookup, so the same key with another class or group misses.
  EXPECT_EQ(cache.object("k5", std::nullopt, "OtherClass"), nullptr);
  EXPECT_EQ(cache.object("k5", "group", "TestToken"), nullptr);
  // Adding (k5, "group") makes six entries, so one of k1..k4 is dropped; removing k5 for every
  // group then leaves 5 - 2 = 3.
  cache.setObject(std::make_shared<Token>("g"), "k5", "group");
  cache.removeObjectsForKey("k5");
  EXPECT_EQ(cache.object("k5", std::nullopt, "TestToken"), nullptr);
  EXPECT_EQ(cache.object("k5", "group", "TestToken"), nullptr);
  EXPECT_EQ(cache.count(), 3u);
}

}  // namespace
