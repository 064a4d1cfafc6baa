// The configured app records heartbeats through the logger that registerAllComponents() installs.
#include <gtest/gtest.h>

#include <memory>

#include "HeartbeatTestSupport.h"
#include "app-configuration/AppConfigurationTestSupport.h"
#include "app-configuration/DZOApp.h"
#include "components/RegisterAllComponents.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace {

using namespace heartbeat_test;

TEST(HeartbeatActivation, ActivationsOfTheConfiguredAppRecordOneHeartbeatADay) {
  testsupport::TempXdg xdg;
  appconfigtest::FixtureBundle fixture(platform::Value::Dict{});
  fixture.install();
  registerAllComponents();
  platform::dispatch::Simulation simulation(utc(2024, 3, 5, 9));
  DZOApp::configure();
  ASSERT_NE(std::dynamic_pointer_cast<DZOHeartbeatLogger>(DZOApp::defaultApp()->heartbeatLogger()), nullptr);
  // The measurement engine starts with the app and asks for the installation ID; that request takes the
  // stored heartbeats into its header. Let it go first, so the file holds what the activations record.
  simulation.runUntilIdle();

  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  center.post(kDZOApplicationDidBecomeActiveNotification);
  simulation.setWallTime(utc(2024, 3, 5, 17));
  center.post(kDZOApplicationDidBecomeActiveNotification);
  simulation.setWallTime(utc(2024, 3, 6, 8));
  center.post(kDZOApplicationDidBecomeActiveNotification);
  simulation.runUntilIdle();

  const auto stored = bundleOnDisk(appconfigtest::kValidAppID);
  ASSERT_TRUE(stored.has_value());
  const std::string agent = DZOApp::dazozovaUserAgent();
  // The analytics connector registered itself with the rest.
  EXPECT_NE(agent.find(" dzo-analytics/9.6.0 "), std::string::npos) << agent;
  EXPECT_EQ(stored->buffer().elements(),
            (std::vector<Heartbeat>{heartbeat(agent, day(2024, 3, 5)), heartbeat(agent, day(2024, 3, 6))}));
}

}  // namespace
