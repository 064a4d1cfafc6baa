#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "platform/dispatch/Simulation.h"

namespace pclock = platform::clock;

namespace {

// The kernel's own figure: seconds since boot, counting suspend. A wrong clock or unit shows as a gap
// of minutes or more, not of a few seconds.
double procUptime() {
  double seconds = -1;
  std::ifstream("/proc/uptime") >> seconds;
  return seconds;
}

TEST(Clock, ReadsAgreeWithTheKernelAndFollowASimulation) {
  const double uptime = procUptime();
  ASSERT_GT(uptime, 0);
  EXPECT_NEAR(pclock::timeSinceBoot(), uptime, 5.0);
  EXPECT_LE(pclock::monotonicTime(), pclock::timeSinceBoot() + 0.001);  // the monotonic clock stops in suspend
  EXPECT_NEAR(pclock::wallTime(), static_cast<double>(std::time(nullptr)), 5.0);
  EXPECT_NEAR(pclock::bootWallTime(), static_cast<double>(std::time(nullptr)) - procUptime(), 5.0);

  // Components measure elapsed time since boot too; under a simulation that time is virtual.
  platform::dispatch::Simulation simulation;
  const double boot = pclock::timeSinceBoot();
  simulation.advance(3600.0);
  EXPECT_DOUBLE_EQ(pclock::timeSinceBoot(), boot + 3600.0);
}

}  // namespace
