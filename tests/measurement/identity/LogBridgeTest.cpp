// The monitor's console writer as the platform logger prints it: texts stay literal and only debug-level
// monitor messages are forced past the logger's level.
#include <gtest/gtest.h>

#include "measurement/core/MSRMonitor.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "support/TempXdg.h"

TEST(MSRASLLogger, LiteralTextAndForcedDebugLevel) {
  testsupport::TempXdg xdg;
  DUULoggerAddStandardErrorOutput();
  DUULoggerSetLevel(DUULoggerLevelNotice);
  StandardErrorCapture capture;
  MSRASLLogger logger;
  logger.logMessage("100%d done %@", "<tag>", 42, 7);  // debug, forced
  logger.logMessage("verbose", "<tag>", 43, 8);        // debug, not forced
  logger.logMessage("warned", "<tag>", 1234567, 4);
  std::vector<std::string> shown;
  for (const auto& line : capture.lines()) {
    if (auto at = line.find("<tag>"); at != std::string::npos) shown.push_back(line.substr(at));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"<tag>[I-ACS000042] 100%d done %@", "<tag>[I-ACS1234567] warned"}));

  const std::pair<std::int64_t, std::int64_t> levels[] = {{0, 3}, {2, 3}, {3, 4}, {5, 4}, {6, 5},
                                                         {7, 7}, {8, 7}, {9, 4}, {-1, 4}};
  for (const auto& [monitorLevel, loggerLevel] : levels) {
    EXPECT_EQ(MSRASLLogger::platformLevelForMonitorLevel(monitorLevel), loggerLevel) << monitorLevel;
  }
}
