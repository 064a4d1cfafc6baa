#pragma once
// The "exception" record line of a report file: the type word, hex-encoded name and reason, the time,
// and the frames when there are any.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash-reporter/reports/DZOStackFrame.h"

enum DZRExceptionType : std::uint32_t {
  DZRExceptionTypeObjectiveC = 1,
  DZRExceptionTypeCpp = 2,
  DZRExceptionTypeUnknown = 3,
  DZRExceptionTypeCustom = 4,
};

// "objective-c", "c++", "unknown", "custom"; any other value "unknown".
const char* DZRExceptionTypeWord(std::uint32_t type);

// The line without its line feed; timeSeconds is the wall-clock time of the recording.
std::string DZRExceptionSectionLine(std::uint32_t type, std::string_view name, std::string_view reason,
                                    const std::vector<DZOStackFrame>& frames, std::uint64_t timeSeconds);
