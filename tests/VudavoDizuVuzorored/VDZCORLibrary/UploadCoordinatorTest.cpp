// The upload timer, forced uploads and the lifecycle, on the simulation clock.
#include <gtest/gtest.h>

#include <vector>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "platform/reachability/HostReachability.h"

namespace {

using Call = std::pair<std::int64_t, std::uint64_t>;
using Calls = std::vector<Call>;
constexpr std::uint32_t kReachable = platform::reachability::kFlagReachable;

class Uploader : public VDZCORUploader {
 public:
  void uploadTarget(std::int64_t target, std::uint64_t conditions) override { calls.emplace_back(target, conditions); }
  Calls calls;
};

class UploadCoordinatorTest : public vdztest::TransportTest {
 protected:
  void SetUp() override {
    registrar->registerUploader(uploader, 1000);
    registrar->registerUploader(uploader, 1002);
  }
  void TearDown() override { platform::reachability::setInjectedFlags(std::nullopt); }

  std::shared_ptr<VDZCORRegistrar> registrar = VDZCORRegistrar::sharedInstance();
  std::shared_ptr<Uploader> uploader = std::make_shared<Uploader>();
};

TEST_F(UploadCoordinatorTest, TheTimerFiresAfterHalfASecondThenEveryThirtyAndOnlyWithANetwork) {
  auto coordinator = std::make_shared<VDZCORUploadCoordinator>(registrar, std::make_shared<VDZCORApplication>());
  coordinator->startTimer();
  coordinator->startTimer();
  platform::reachability::setInjectedFlags(0);
  sim.advance(0.6);
  EXPECT_TRUE(uploader->calls.empty());  // fired, but no network

  platform::reachability::setInjectedFlags(kReachable | platform::reachability::kFlagConnectionRequired);
  sim.advance(30);
  EXPECT_TRUE(uploader->calls.empty());  // a connection still required is no network either

  platform::reachability::setInjectedFlags(kReachable);
  sim.advance(29);
  EXPECT_TRUE(uploader->calls.empty());
  sim.advance(1);
  EXPECT_EQ(uploader->calls, (Calls{{1000, 4}, {1002, 4}}));  // one timer, one round
  EXPECT_TRUE(coordinator->hasTimer());
}

TEST_F(UploadCoordinatorTest, AForcedUploadAddsHighPriorityForItsTargetOnly) {
  auto coordinator = std::make_shared<VDZCORUploadCoordinator>(registrar, std::make_shared<VDZCORApplication>());
  platform::reachability::setInjectedFlags(kReachable);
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
  VDZCORRegisterTransportComponents();
  sim.advance(0.6);
  ASSERT_EQ(uploader->calls, (Calls{{1000, 4}, {1002, 4}}));

  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  center.post(kVDZCORHostApplicationWillTerminateNotification);
  EXPECT_FALSE(VDZCORUploadCoordinator::sharedInstance()->hasTimer());
  sim.advance(120);
  EXPECT_EQ(uploader->calls.size(), 2u);

  center.post(kVDZCORApplicationWillEnterForegroundNotification);
  sim.advance(0.6);
  EXPECT_EQ(uploader->calls.size(), 4u);
}

TEST_F(UploadCoordinatorTest, CurrentFlagsFollowTheLastNetworkChangeEvenWhenItWentAway) {
  auto& reachability = VDZCORReachability::sharedInstance();
  sim.runUntilIdle();  // the flags of the start are read
  reachability.setFlags(kReachable);
  EXPECT_EQ(VDZCORReachability::currentFlags(), kReachable);
  reachability.setCallbackFlags(0);
  EXPECT_EQ(VDZCORReachability::currentFlags(), 0u);
  reachability.setCallbackFlags(kReachable);
  EXPECT_EQ(VDZCORReachability::currentFlags(), kReachable);
  EXPECT_EQ(VDZCORCurrentNetworkType(), 1);
  platform::reachability::setInjectedFlags(0);
  EXPECT_EQ(VDZCORCurrentNetworkType(), 0);
}

}  // namespace
