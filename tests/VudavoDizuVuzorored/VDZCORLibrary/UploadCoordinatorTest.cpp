// The upload timer, forced uploads and the lifecycle, on the simulation clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "platform/reachability/HostReachability.h"

namespace {

using Call = std::pair<std::int64_t, std::uint64_t>;
using Calls = std::vector<Call>;
constexpr std::uint32_t kReachable = platform::reachability::kFlagReachable;

// Records every uploadTarget call as a (target, conditions) pair in arrival order, so a test can
// compare the whole call list at once.
class Uploader : public VDZCORUploader {
 public:
  void uploadTarget(std::int64_t target, std::uint64_t conditions) override { calls.emplace_back(target, conditions); }
  Calls calls;
};

class UploadCoordinatorTest : public vdztest::TransportTest {
 protected:
  // Registers the same uploader for targets 1000 and 1002 only; 1001 gets none, which the
  // forced-upload test relies on.
  void SetUp() override {
    registrar->registerUploader(uploader, 1000);
    registrar->registerUploader(uploader, 1002);
  }
  // Clears the injected reachability flags after each test, so the next test does not inherit
  // them.
  void TearDown() override { platform::reachability::setInjectedFlags(std::nullopt); }

  std::shared_ptr<VDZCORRegistrar> registrar = VDZCORRegistrar::sharedInstance();
  std::shared_ptr<Uploader> uploader = std::make_shared<Uploader>();
};

TEST_F(UploadCoordinatorTest, TheTimerFiresAfterHalfASecondThenEveryThirtyAndOnlyWithANetwork) {
  auto coordinator = std::make_shared<VDZCORUploadCoordinator>(registrar, std::make_shared<VDZCORApplication>());
  // Started twice on purpose: the single round of calls at the end shows that the second start
  // added no second timer.
  coordinator->startTimer();
  coordinator->startTimer();
  platform::reachability::setInjectedFlags(0);
  // 0.6 seconds passes the first firing at half a second; with flags of 0 that firing uploads
  // nothing.
  sim.advance(0.6);
  EXPECT_TRUE(uploader->calls.empty());  // fired, but no network

  platform::reachability::setInjectedFlags(kReachable | platform::reachability::kFlagConnectionRequired);
  sim.advance(30);
  EXPECT_TRUE(uploader->calls.empty());  // a connection still required is no network either

  platform::reachability::setInjectedFlags(kReachable);
  // Firings so far were at 0.5 and 30.5. After this advance the clock is at 59.6, so the next
  // firing at 60.5 is still ahead, and one more second reaches it.
  sim.advance(29);
  EXPECT_TRUE(uploader->calls.empty());
  sim.advance(1);
  EXPECT_EQ(uploader->calls, (Calls{{1000, 4}, {1002, 4}}));  // one timer, one round
  EXPECT_TRUE(coordinator->hasTimer());
}

TEST_F(UploadCoordinatorTest, AForcedUploadAddsHighPriorityForItsTargetOnly) {
  auto coordinator = std::make_shared<VDZCORUploadCoordinator>(registrar, std::make_shared<VDZCORApplication>());
  platform::reachability::setInjectedFlags(kReachable);
  // A forced upload needs no timer, only runUntilIdle, and its target receives conditions 20 where
  // the timer passes 4.
  coordinator->forceUploadForTarget(1002);
  coordinator->forceUploadForTarget(1001);  // no uploader: skipped
  sim.runUntilIdle();
  EXPECT_EQ(uploader->calls, (Calls{{1002, 20}}));

  platform::reachability::setInjectedFlags(0);
  coordinator->forceUploadForTarget(1002);  // 17: bit 1 wins
  sim.runUntilIdle();
  EXPECT_EQ(uploader->calls.size(), 1u);
}

TEST_F(UploadCoordinatorTest, TerminationStopsTheTimerAndForegroundingStartsItAgain) {
  platform::reachability::setInjectedFlags(kReachable);
  // Registering the components starts the shared coordinator's timer, so 0.6 seconds brings its
  // first round for both targets.
  VDZCORRegisterTransportComponents();
  sim.advance(0.6);
  ASSERT_EQ(uploader->calls, (Calls{{1000, 4}, {1002, 4}}));

  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  center.post(kVDZCORHostApplicationWillTerminateNotification);
  EXPECT_FALSE(VDZCORUploadCoordinator::sharedInstance()->hasTimer());
  // 120 seconds would hold four timer firings, yet the count stays at two, so termination removed
  // the timer rather than only skipping rounds.
  sim.advance(120);
  EXPECT_EQ(uploader->calls.size(), 2u);

  center.post(kVDZCORApplicationWillEnterForegroundNotification);
  // Foregrounding starts a fresh timer whose first firing is again half a second away, adding one
  // call for each of the two targets.
  sim.advance(0.6);
  EXPECT_EQ(uploader->calls.size(), 4u);
}

// The storages sweep expired events at start-up and whenever the application comes to the front, so a
// backlog that cannot be delivered still leaves the store.
TEST_F(UploadCoordinatorTest, StartUpAndEveryActivationSweepTheStoreForExpiredEvents) {
  // No network throughout, so nothing is uploaded and only sweeps can remove stored events.
  platform::reachability::setInjectedFlags(0);
  auto storage = VDZCORFlatFileStorage::sharedInstance();
  auto longGone = vdztest::makeEvent("137", 1001, "long gone");
  // Expired one second before the clock's start, this event goes at the start-up sweep; shortLived
  // expires 60 seconds in and needs a later sweep; kept has no expiration set here.
  longGone->setExpirationDate(vdztest::kStartWallTime - 1);
  auto shortLived = vdztest::makeEvent("137", 1001, "short lived");
  shortLived->setExpirationDate(vdztest::kStartWallTime + 60);
  auto kept = vdztest::makeEvent("137", 1001, "kept");
  for (const auto& event : {longGone, shortLived, kept}) ASSERT_TRUE(store(*storage, event).written);
  const auto events = storageDir() / "vdz_event_data" / "1001";
  // Counts the entries in target 1001's event directory; three events were stored there above.
  const auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(events), std::filesystem::directory_iterator());
  };

  VDZCORRegisterTransportComponents();
  sim.runUntilIdle();
  EXPECT_EQ(count(), 2);

  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  sim.advance(120);
  // 120 seconds passes shortLived's 60-second expiration, but the event stays until an activation
  // triggers a sweep.
  EXPECT_EQ(count(), 2);  // nothing sweeps between activations
  center.post(kVDZCORHostApplicationDidBecomeActiveNotification);
  sim.runUntilIdle();
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(VDZCORUploadCoordinator::sharedInstance()->hasTimer());
}

TEST_F(UploadCoordinatorTest, CurrentFlagsFollowTheLastNetworkChangeEvenWhenItWentAway) {
  auto& reachability = VDZCORReachability::sharedInstance();
  sim.runUntilIdle();  // the flags of the start are read
  reachability.setFlags(kReachable);
  EXPECT_EQ(VDZCORReachability::currentFlags(), kReachable);
  // Callback flags of 0 replace the earlier reachable flags, so currentFlags reads whichever of
  // setFlags or a callback came last.
  reachability.setCallbackFlags(0);
  EXPECT_EQ(VDZCORReachability::currentFlags(), 0u);
  reachability.setCallbackFlags(kReachable);
  EXPECT_EQ(VDZCORReachability::currentFlags(), kReachable);
  EXPECT_EQ(VDZCORCurrentNetworkType(), 1);
  // Injecting 0 alone turns the network type to 0, with no further callback set.
  platform::reachability::setInjectedFlags(0);
  EXPECT_EQ(VDZCORCurrentNetworkType(), 0);
}

}  // namespace
