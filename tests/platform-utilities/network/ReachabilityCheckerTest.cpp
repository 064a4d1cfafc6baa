// The reachability checker's status rules over a scripted reachability service.
#include "platform-utilities/DUUReachabilityChecker.h"

#include <gtest/gtest.h>

#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/reachability/HostReachability.h"

namespace {

using namespace platform::reachability;

// This stands in for the reachability service: table() hands the checker five lambdas that capture
// this, so the service must outlive any checker using its table; the counters record create,
// schedule, unschedule and release calls.
struct FakeService {
  bool scheduleSucceeds = true;
  // This holds the last function the checker registered, so a test can deliver flags synchronously
  // by calling it.
  std::function<void(std::uint32_t)> callback;
  int created = 0, scheduled = 0, unscheduled = 0, released = 0;

  DUUReachabilityApi table() {
    return DUUReachabilityApi{
        [this](const std::string&) {
          ++created;
          // The handle is an opaque shared pointer; its contents are never read.
          return std::make_shared<int>(0);
        },
        [this](const DUUReachabilityHandle&, std::function<void(std::uint32_t)> f) {
          callback = std::move(f);
          return true;
        },
        [this](const DUUReachabilityHandle&) {
          ++scheduled;
          return scheduleSucceeds;
        },
        [this](const DUUReachabilityHandle&) {
          ++unscheduled;
          return true;
        },
        [this](const DUUReachabilityHandle&) { ++released; },
    };
  }
};

class RecordingDelegate final : public DUUReachabilityDelegate {
 public:
  // This keeps every status delivered, in order, so a test can see which flag changes were
  // reported.
  void reachability(DUUReachabilityChecker&, DUUReachabilityStatus status) override { statuses.push_back(status); }
  std::vector<DUUReachabilityStatus> statuses;
};

class ReachabilityChecker : public testing::Test {
 protected:
  // Logging goes to standard error with an empty version prefix at debug level, so expected lines
  // start with " - [DUUReachability]".
  void SetUp() override {
    DUULoggerSetUpOnce();
    DUULoggerAddStandardErrorOutput();
    DUULoggerSetVersionPrefix("");
    DUULoggerSetLevel(DUULoggerLevelDebug);
  }
  // A line must match exactly; partial matches do not count.
  bool logged(const std::string& line) {
    for (const auto& l : capture_.lines()) {
      if (l == line) return true;
    }
    return false;
  }
  StandardErrorCapture capture_;
};

// Reachable alone means Wi-Fi; once a connection is required, it is still Wi-Fi only if connection
// on traffic or on demand is set and intervention is not; without the reachable flag it is never
// reachable.
TEST_F(ReachabilityChecker, FlagsMapToStatuses) {
  struct Case {
    std::uint32_t flags;
    DUUReachabilityStatus status;
  };
  const std::vector<Case> cases = {
      {kFlagReachable, kDUUReachabilityViaWifi},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnTraffic, kDUUReachabilityViaWifi},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnDemand, kDUUReachabilityViaWifi},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnTraffic | kFlagInterventionRequired,
       kDUUReachabilityNotReachable},
      {kFlagReachable | kFlagConnectionRequired, kDUUReachabilityNotReachable},
      {kFlagConnectionOnTraffic, kDUUReachabilityNotReachable},
      {0, kDUUReachabilityNotReachable},
  };
  // On failure, streaming c.flags names the offending case.
  for (const auto& c : cases) EXPECT_EQ(DUUReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
}

TEST_F(ReachabilityChecker, TellsTheDelegateOfChangesOnlyAndStartsAfreshAfterStop) {
  // An empty host gives no checker and logs the invalid-host line.
  EXPECT_FALSE(DUUReachabilityChecker::initWithReachabilityDelegate({}, ""));
  EXPECT_TRUE(logged(" - [DUUReachability][I-REA902001] Invalid host specified"));

  FakeService service;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto checker = DUUReachabilityChecker::initWithReachabilityDelegate(delegate, "collect.example");
  checker->setReachabilityApi(service.table());
  ASSERT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  // The test plays the service, calling the registered function directly with flags.
  service.callback(kFlagReachable);
  service.callback(kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnTraffic);  // same status
  service.callback(0);
  // The second callback maps to Wi-Fi again, so only two statuses reach the delegate.
  EXPECT_EQ(delegate->statuses, (std::vector{kDUUReachabilityViaWifi, kDUUReachabilityNotReachable}));
  EXPECT_TRUE(logged(" - [DUUReachability][I-REA902004] Network status has changed. Code:1, status:Disconnected"));

  ASSERT_TRUE(checker->start());  // already running: says so again, makes nothing new
  EXPECT_EQ(service.created, 1);
  FakeService other;
  checker->setReachabilityApi(other.table());  // refused while running
  EXPECT_TRUE(logged(" - [DUUReachability][I-REA902000] Cannot change reachability API while reachability is "
                     "running. Call stop first."));

  // Stopping unschedules the handle and resets the status to unknown.
  checker->stop();
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), kDUUReachabilityUnknown);
  EXPECT_EQ(service.unscheduled, 1);
  ASSERT_TRUE(checker->start());
  // The refused second table was never installed, so the restart creates its handle through the
  // first.
  EXPECT_EQ(service.created, 2);  // the first table is still in place
  // Because stop reset the status to unknown, not reachable is a change again and is reported.
  service.callback(0);            // the same status as before the stop, reported again
  EXPECT_EQ(delegate->statuses.size(), 3u);
  checker.reset();
  // Two handles were created, and both have been released once the checker is destroyed.
  EXPECT_EQ(service.released, 2);
}

TEST_F(ReachabilityChecker, AFailingScheduleLeavesTheCheckerStopped) {
  FakeService service;
  service.scheduleSucceeds = false;
  auto checker = DUUReachabilityChecker::initWithReachabilityDelegate({}, "collect.example");
  checker->setReachabilityApi(service.table());
  // When scheduling fails, start returns false, releases the new handle and leaves the checker
  // inactive.
  EXPECT_FALSE(checker->start());
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(service.released, 1);
  EXPECT_TRUE(logged(" - [DUUReachability][I-REA902002] Failed to start reachability handle"));
}

}  // namespace
