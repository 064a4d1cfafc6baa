// The heartbeat store on disk: its file, damaged files, failed writes, the shared instance per
// identifier, concurrent steps, and the back-end over a user-defaults domain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HeartbeatTestSupport.h"
#include "app-configuration/heartbeats/FileStorage.h"
#include "app-configuration/heartbeats/HeartbeatController.h"
#include "app-configuration/heartbeats/HeartbeatStorage.h"
#include "app-configuration/heartbeats/UserDefaultsStorage.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/files/Files.h"
#include "support/TempXdg.h"

namespace {

using namespace heartbeat_test;
namespace files = platform::files;

const std::string kAppID = "1:1234:ios:ab12";

HeartbeatController controllerAt(const std::string& id, const double* wallTime) {
  return HeartbeatController(HeartbeatStorage::getInstance(id), [wallTime] { return Date{*wallTime}; });
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  return files::listDirectory(folder).valueOr({});
}

TEST(HeartbeatStorage, FileAndQueueAreNamedAfterTheIdentifier) {
  testsupport::TempXdg xdg;
  const auto path = FileStorage::fileURL(kAppID);
  EXPECT_EQ(path, files::applicationSupportDirectory() / "duzeva-heartbeat-storage" / "heartbeats-1_1234_ios_ab12");
  EXPECT_EQ(HeartbeatStorage::getInstance(kAppID)->queue().label(), "com.heartbeat.storage.1:1234:ios:ab12");
  // An identifier never names a file outside the folder.
  EXPECT_EQ(FileStorage::fileURL("2:../../x").filename(), "heartbeats-2_.._.._x");
  EXPECT_EQ(FileStorage::fileURL("2:../../x").parent_path(), path.parent_path());
}

TEST(HeartbeatStorage, DamagedFileIsMovedAsideAndLoggingGoesOn) {
  testsupport::TempXdg xdg;
  const auto path = FileStorage::fileURL(kAppID);
  double now = utc(2024, 5, 1, 9);
  for (const std::string damaged : {"{}", "not json \x01", R"({"capacity":30})"}) {
    ASSERT_TRUE(files::writeFileAtomically(path, damaged).ok());
    {
      HeartbeatController controller = controllerAt(kAppID, &now);
      controller.log("dzo/1");
      EXPECT_EQ(controller.flush(), (HeartbeatsPayload{{{"dzo/1", {startOfUTCDay(Date{now})}}}, 2})) << damaged;
    }
    // The damaged bytes are kept beside the store, never silently overwritten.
    bool kept = false;
    for (const std::string& name : filesIn(path.parent_path())) {
      if (name.rfind("heartbeats-1_1234_ios_ab12.corrupt-", 0) == 0) {
        kept = kept || files::readFile(path.parent_path() / name).valueOr("") == damaged;
        ASSERT_TRUE(files::removeItem(path.parent_path() / name).ok());
      }
    }
    EXPECT_TRUE(kept) << damaged;
    now += 86400;
  }
}

TEST(HeartbeatStorage, NothingStoredLeavesAZeroByteFileThatReadsAsNoBundle) {
  testsupport::TempXdg xdg;
  const auto path = FileStorage::fileURL(kAppID);
  double now = utc(2024, 5, 1);
  HeartbeatController controller = controllerAt(kAppID, &now);
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
  EXPECT_EQ(files::readFile(path).value(), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  controller.log("dzo/1");
  EXPECT_EQ(controller.flush().userAgentPayloads.size(), 1u);
  EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::string>{path.filename().string()}) << "nothing set aside";
}

TEST(HeartbeatStorage, SaveFailureReachesOnlyGetAndSet) {
  testsupport::TempXdg xdg;
  // The store's folder is taken by a regular file, so no write can succeed.
  const auto folder = FileStorage::fileURL(kAppID).parent_path();
  ASSERT_TRUE(files::writeFileAtomically(folder, "in the way").ok());
  auto storage = HeartbeatStorage::getInstance(kAppID);
  auto identity = [](std::optional<HeartbeatsBundle> b) { return b.has_value() ? b : HeartbeatsBundle(30); };

  auto result = storage->getAndSet(identity);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(isStorageError(result.error(), StorageError::writeError));
  storage->readAndWriteSync(identity);  // dropped, not thrown
  double now = utc(2024, 5, 1);
  EXPECT_EQ(controllerAt(kAppID, &now).flush(), HeartbeatsPayload::emptyPayload());
  EXPECT_EQ(files::readFile(folder).value(), "in the way");
}

TEST(HeartbeatStorage, OneInstancePerIdentifierWhileHeldThenANewOne) {
  testsupport::TempXdg xdg;
  auto first = HeartbeatStorage::getInstance(kAppID);
  EXPECT_EQ(HeartbeatStorage::getInstance(kAppID), first);
  EXPECT_NE(HeartbeatStorage::getInstance("1:1:ios:ff"), first);
  std::weak_ptr<HeartbeatStorage> released = first;
  first.reset();
  EXPECT_TRUE(released.expired());
  // The dead entry is replaced, and the new instance is the one handed out from then on.
  auto renewed = HeartbeatStorage::getInstance(kAppID);
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(HeartbeatStorage::getInstance(kAppID), renewed);
}

TEST(HeartbeatStorage, ConcurrentStepsFromTwoThreadsLoseNothing) {
  testsupport::TempXdg xdg;
  constexpr int kPerThread = 15;  // two threads fill the 30 slots exactly
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      // Each thread finds the storage itself: the shared-instance map is raced too.
      auto storage = HeartbeatStorage::getInstance(kAppID);
      for (int i = 0; i < kPerThread; ++i) {
        const Heartbeat h = heartbeat("thread" + std::to_string(t) + "/" + std::to_string(i), day(2024, 1, 1 + i));
        storage->readAndWriteAsync([h](std::optional<HeartbeatsBundle> stored) {
          HeartbeatsBundle bundle = stored ? *stored : HeartbeatsBundle(HeartbeatController::kHeartbeatsStorageCapacity);
          bundle.append(h);
          return std::optional<HeartbeatsBundle>(bundle);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  double now = utc(2024, 6, 1);
  const HeartbeatsPayload payload = controllerAt(kAppID, &now).flush();
  ASSERT_EQ(payload.userAgentPayloads.size(), 2u * kPerThread);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string agent = "thread" + std::to_string(t) + "/" + std::to_string(i);
      EXPECT_TRUE(std::any_of(payload.userAgentPayloads.begin(), payload.userAgentPayloads.end(),
                              [&](const UserAgentPayload& p) { return p.agent == agent; }))
          << agent;
    }
  }
}

TEST(HeartbeatStorage, UserDefaultsBackEndKeepsTheBundleAsDataUnderItsKey) {
  testsupport::TempXdg xdg;
  using platform::defaults::PreferencesStore;
  const std::string domain = "com.example.heartbeats";
  auto defaults = PreferencesStore::forDomain(domain);
  auto backEnd = std::make_unique<UserDefaultsStorage>(defaults, "heartbeats");
  // Nothing under the key, or something that is not data, cannot be read.
  EXPECT_TRUE(isStorageError(backEnd->read().error(), StorageError::readError));
  ASSERT_TRUE(defaults->set("heartbeats", platform::Value("not data")).ok());
  EXPECT_TRUE(isStorageError(backEnd->read().error(), StorageError::readError));

  auto storage = std::make_shared<HeartbeatStorage>(kAppID, std::move(backEnd));
  HeartbeatsBundle bundle(30);
  bundle.append(heartbeat("dzo/1", day(2024, 5, 1)));
  // The unreadable value reads as no bundle and is replaced.
  auto before = storage->getAndSet([&](std::optional<HeartbeatsBundle>) { return bundle; });
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, std::nullopt);

  // The bundle's JSON is kept as data, and comes back from the domain's file in a fresh store.
  ASSERT_TRUE(defaults->synchronize().ok());
  PreferencesStore reread(domain, PreferencesStore::filePathForDomain(domain));
  ASSERT_TRUE(reread.synchronize().ok());
  const std::optional<platform::Value> stored = reread.get("heartbeats");
  ASSERT_TRUE(stored && stored->isData());
  const std::string text(stored->data()->begin(), stored->data()->end());
  EXPECT_EQ(HeartbeatsBundle::fromJsonValue(platform::parseJson(text).value()).value(), bundle);
  EXPECT_EQ(storage->getAndSet([](std::optional<HeartbeatsBundle> b) { return b; }).value(), bundle);

  // Storing nothing removes the key; no heartbeat file is ever made.
  EXPECT_TRUE(storage->getAndSet([](std::optional<HeartbeatsBundle>) { return std::nullopt; }).ok());
  EXPECT_EQ(defaults->get("heartbeats"), std::nullopt);
  EXPECT_FALSE(files::fileExists(FileStorage::fileURL(kAppID)));
}

}  // namespace
