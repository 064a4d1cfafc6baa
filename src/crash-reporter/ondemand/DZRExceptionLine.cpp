/*
 * Builds the one-line JSON exception record from a type code, name, reason, time and optional
 * frames; every string passes through hexString before it is quoted.
 */
#include "crash-reporter/ondemand/DZRExceptionLine.h"

#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/reports/DZRRecordFile.h"

namespace {

// Runs the bytes through DZRNSDataToNSString, then quotes the result as a JSON string.
std::string hexString(std::string_view text) { return dzr::jsonString(DZRNSDataToNSString(text)); }

}  // namespace

const char* DZRExceptionTypeWord(std::uint32_t type) {
  switch (type) {
    case DZRExceptionTypeObjectiveC: return "objective-c";
    case DZRExceptionTypeCpp: return "c++";
    case DZRExceptionTypeCustom: return "custom";
    default: return "unknown";
  }
}

std::string DZRExceptionSectionLine(std::uint32_t type, std::string_view name, std::string_view reason,
                                    const std::vector<DZOStackFrame>& frames, std::uint64_t timeSeconds) {
  std::string line = "{\"exception\":{\"type\":" + dzr::jsonString(DZRExceptionTypeWord(type));
  line += ",\"name\":" + hexString(name);
  line += ",\"reason\":" + hexString(reason);
  line += ",\"time\":" + std::to_string(timeSeconds);
  // With no frames the "frames" key is left out entirely, e.g. type 4 with no stack gives
  // {"exception":{"type":"custom","name":…,"reason":…,"time":…}}.
  if (!frames.empty()) {
    line += ",\"frames\":[";
    bool first = true;
    for (const auto& frame : frames) {
      if (!first) line += ",";
      first = false;
      line += "{\"pc\":" + std::to_string(frame.address);
      if (frame.symbol) line += ",\"symbol\":" + hexString(*frame.symbol);
      line += ",\"offset\":" + std::to_string(frame.offset);
      if (frame.library) line += ",\"library\":" + hexString(*frame.library);
      if (frame.fileName) line += ",\"file\":" + hexString(*frame.fileName);
      line += ",\"line\":" + std::to_string(frame.lineNumber) + "}";
    }
    line += "]";
  }
  line += "}}";
  return line;
}
