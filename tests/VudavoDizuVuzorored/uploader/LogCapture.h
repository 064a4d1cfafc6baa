// Collects the lines the upload messages log, for the duration of one test.
#pragma once

#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

#include <string>
#include <vector>

struct LoggedLine {
  long code;
  int level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    vdzlgx_log::setSink([](long code, int level, const std::string& message) {
      lines().push_back({code, level, message});
    });
  }
  ~LogCapture() { vdzlgx_log::setSink(nullptr); }
  static std::vector<LoggedLine>& lines() {
    static auto* captured = new std::vector<LoggedLine>;
    return *captured;
  }
};
