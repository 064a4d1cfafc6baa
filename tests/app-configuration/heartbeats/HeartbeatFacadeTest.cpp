// What the app object and the installations requests use: the logger, the header function and the
// older per-tag daily code.
#include <gtest/gtest.h>

#include <string>

#include "HeartbeatTestSupport.h"
#include "app-configuration/heartbeats/DZOHeartbeatInfo.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace {

using namespace heartbeat_test;

// The logger reads its user-agent function at each log(), and the lambda holds userAgent by
// reference, so the change between the two calls files the second heartbeat under a second agent
// entry.
TEST(DZOHeartbeatLogger, LogsTheCurrentUserAgentAndFlushesIntoTheHeader) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation(utc(2024, 3, 5, 9));
  std::string userAgent = "dzo-ios/9.6.0";
  DZOHeartbeatLogger logger("1:1234:ios:ab12", [&] { return userAgent; });

  // Before any log() the flushed payload is empty, and for that the header function gives no value
  // at all rather than an encoded empty list.
  EXPECT_EQ(DZOHeartbeatsPayloadToHeaderValue(logger.flushHeartbeatsIntoPayload()), std::nullopt)
      << "no header at all for an empty payload";
  logger.log();
  userAgent = "dzo-ios/9.6.0 dzo-install/9.6.0";
  // A whole day later, so the second log() counts as a new daily heartbeat instead of being
  // skipped as a repeat.
  simulation.setWallTime(utc(2024, 3, 6, 9));
  logger.log();
  const DZOHeartbeatsPayload payload = logger.flushHeartbeatsIntoPayload();
  EXPECT_EQ(payload, (DZOHeartbeatsPayload{{{"dzo-ios/9.6.0", {day(2024, 3, 5)}},
                                             {"dzo-ios/9.6.0 dzo-install/9.6.0", {day(2024, 3, 6)}}},
                                            2}));
  // For a non-empty payload the free function gives exactly the payload's own header value.
  EXPECT_EQ(DZOHeartbeatsPayloadToHeaderValue(payload), payload.headerValue());
}

// heartbeatCodeForToday() consumes today's heartbeat. After one log() the first call reports
// Global and the next one reports None.
TEST(DZOHeartbeatLogger, CodeForTodayTakesTodaysHeartbeat) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation(utc(2024, 3, 5, 9));
  DZOHeartbeatLogger logger("1:1234:ios:ab12", [] { return std::string("dzo-ios/9.6.0"); });
  EXPECT_EQ(logger.heartbeatCodeForToday(), DZOHeartbeatInfoCodeNone);
  logger.log();
  EXPECT_EQ(logger.heartbeatCodeForToday(), DZOHeartbeatInfoCodeGlobal);
  EXPECT_EQ(logger.heartbeatCodeForToday(), DZOHeartbeatInfoCodeNone);
}

// Each tag has its own daily slot, and the global one is shared by all tags. The first "sdk" call
// today takes both and reports Combined, so "other" then gets only SDK. "Due" means a full 24
// hours have passed, not a new calendar day.
TEST(DZOHeartbeatInfo, EachTagAndGlobalAreDueOncePerDay) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation(utc(2024, 3, 5, 9));
  EXPECT_EQ(DZOHeartbeatInfo::heartbeatCodeForTag("sdk"), DZOHeartbeatInfoCodeCombined);
  EXPECT_EQ(DZOHeartbeatInfo::heartbeatCodeForTag("sdk"), DZOHeartbeatInfoCodeNone);
  EXPECT_EQ(DZOHeartbeatInfo::heartbeatCodeForTag("other"), DZOHeartbeatInfoCodeSDK);
  simulation.setWallTime(utc(2024, 3, 6, 8, 59));  // 23 h 59 min later: not yet
  EXPECT_EQ(DZOHeartbeatInfo::heartbeatCodeForTag("sdk"), DZOHeartbeatInfoCodeNone);
  simulation.setWallTime(utc(2024, 3, 6, 9));
  EXPECT_EQ(DZOHeartbeatInfo::heartbeatCodeForTag("sdk"), DZOHeartbeatInfoCodeCombined);
  EXPECT_TRUE(platform::files::fileExists(platform::files::applicationSupportDirectory() / "Duzeva" / "DZOApp" /
                                          "HEARTBEAT_INFO_STORAGE"));
}

}  // namespace
