#pragma once
// Every test here logs through the process-wide monitor; its stored state goes to temporary folders.
#include <gtest/gtest.h>

#include <string>

#include "measurement/core/MSRMonitor.h"
#include "support/TempXdg.h"

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { MSRMeasurementMonitor().setDebugModeEnabled(false); }
  testsupport::TempXdg xdg_;
};

inline std::string repeated(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}
