// Back-off between requests to the installations service, on the dispatch simulation's virtual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "installations/DZOInstallationsBackoffController.h"
#include "platform/dispatch/Simulation.h"

namespace {

constexpr std::int64_t kSuccess = DZOInstallationsBackoffEventSuccess;
constexpr std::int64_t kRecoverable = DZOInstallationsBackoffEventRecoverableFailure;
constexpr std::int64_t kUnrecoverable = DZOInstallationsBackoffEventUnrecoverableFailure;

TEST(InstallationsBackoff, EventSequences) {
  platform::dispatch::Simulation simulation;
  struct Sequence {
    const char* name;
    std::vector<std::int64_t> events;
    double refusedAt;  // seconds after the last event at which a request is still refused; < 0: none
    double allowedAt;  // … and from which it is allowed
    std::int64_t count;
  };
  const std::vector<std::int64_t> ten(10, kRecoverable);
  const std::vector<std::int64_t> eleven(11, kRecoverable);
  // The random part is fixed at its largest value (0.999 s), so the bounds are exact.
  const std::vector<Sequence> sequences = {
      {"one recoverable", {kRecoverable}, 2.998, 2.999, 1},
      {"five recoverable", {kRecoverable, kRecoverable, kRecoverable, kRecoverable, kRecoverable}, 32.998, 32.999, 5},
      {"tenth recoverable", ten, 1024.998, 1024.999, 10},
      {"eleventh recoverable is capped", eleven, 1799.999, 1800, 11},
      {"unrecoverable", {kUnrecoverable}, 86399.999, 86400, 1},
      {"success after unrecoverable", {kUnrecoverable, kSuccess}, -1, 0, 1},
      {"alternating kinds restart at one", {kRecoverable, kRecoverable, kUnrecoverable, kRecoverable}, 2.998, 2.999, 1},
      {"unknown kind waits nothing", {kRecoverable, 7}, -1, 0, 1},
  };
  for (const Sequence& s : sequences) {
    DZOInstallationsBackoffController backoff([&] { return simulation.wallNow(); }, [] { return 0.999; });
    EXPECT_TRUE(backoff.isNextRequestAllowed()) << s.name;
    for (std::int64_t event : s.events) backoff.registerEvent(event);
    const double start = simulation.wallNow();
    if (s.refusedAt >= 0) {
      simulation.setWallTime(start + s.refusedAt);
      EXPECT_FALSE(backoff.isNextRequestAllowed()) << s.name;
    }
    simulation.setWallTime(start + s.allowedAt);
    EXPECT_TRUE(backoff.isNextRequestAllowed()) << s.name;
    EXPECT_EQ(backoff.lastEventData()->eventCount(), s.count) << s.name;
  }
}

TEST(InstallationsBackoff, TheDefaultClockIsThePlatformsAndTheRandomPartWholeMilliseconds) {
  platform::dispatch::Simulation simulation;
  DZOInstallationsBackoffController backoff;
  backoff.registerEvent(kUnrecoverable);
  simulation.advance(86399);
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  simulation.advance(1);
  EXPECT_TRUE(backoff.isNextRequestAllowed());

  for (int i = 0; i < 1000; ++i) {
    const double r = DZOInstallationsBackoffEventData::randomMilliseconds();
    ASSERT_GE(r, 0.0);
    ASSERT_LE(r, 0.999);
    ASSERT_NEAR(r * 1000, std::round(r * 1000), 1e-6);
  }
  EXPECT_EQ(DZOInstallationsBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(1000, [] { return 0.5; }),
            1800.0);
}

}  // namespace
