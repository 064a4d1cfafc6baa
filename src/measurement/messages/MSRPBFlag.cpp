/*
 * Builds experiment flag messages from plain values and reads their value back, addressing fields
 * by fixed indices. Refusals go to a caller's monitor or, without one, to the log.
 */
#include "measurement/messages/MSRPBFlag.h"

#include "measurement/messages/NANODiagnostics.h"

namespace {

// The values follow the entry positions in FlagFields, one less than each field number.
enum FlagIndex : int32_t { name = 0, intValue = 1, stringValue = 2, doubleValue = 3, boolValue = 4 };

// The array is indexed by the numeric kind(), so its nine names have to line up with the value
// kinds in order. A null pointer gives "(null)".
const char* kindName(const platform::Value* value) {
  static constexpr const char* names[] = {"Null", "Bool", "Integer", "Double", "String",
                                          "Data", "Date", "Array",   "Dictionary"};
  return value != nullptr ? names[static_cast<int>(value->kind())] : "(null)";
}

// The level is always 1, and the log line joins the code, text and context.
void report(const MSRPBFlagMonitor& monitor, int64_t code, const char* text, const std::string& context) {
  constexpr int level = 1;
  if (monitor) {
    monitor(level, code, text, context);
  } else {
    NANOLog("%lld %s %s", static_cast<long long>(code), text, context.c_str());
  }
}

} // namespace

std::optional<platform::Value> MSRPBFlagGetValue(const std::shared_ptr<MSRPBFlag>& flag) {
  if (!flag) {
    return std::nullopt;
  }
  // Checking int first means a flag with several value fields set reads as its integer.
  if (NANOMessageHasField(*flag, intValue)) {
    return platform::Value(NANOMessageGetInt64(*flag, intValue));
  }
  if (NANOMessageHasField(*flag, doubleValue)) {
    return platform::Value(NANOMessageGetDouble(*flag, doubleValue));
  }
  if (NANOMessageHasField(*flag, stringValue)) {
    auto text = NANOMessageGetString(*flag, stringValue);
    // A present string field whose getter yields nothing returns empty, without trying bool_value.
    return text ? std::optional<platform::Value>(platform::Value(*text)) : std::nullopt;
  }
  if (NANOMessageHasField(*flag, boolValue)) {
    return platform::Value(NANOMessageGetBool(*flag, boolValue));
  }
  return std::nullopt;
}

std::shared_ptr<MSRPBFlag> MSRPBFlagCreate(const platform::Value* flagName, const platform::Value* value,
                                           const MSRPBFlagMonitor& monitor) {
  if (flagName == nullptr || flagName->isNull()) {
    report(monitor, 850000, "Flag name must not be nil", "");
    return nullptr;
  }
  if (!flagName->isString()) {
    report(monitor, 850001, "Flag name must be a string", kindName(flagName));
    return nullptr;
  }
  if (value == nullptr || !(value->isNumber() || value->isString())) {
    report(monitor, 850002, "Flag value is invalid", kindName(value));
    return nullptr;
  }
  // A failure to build the empty message returns null without any report.
  auto flag = MSRPBFlag::initWithBuffer(std::nullopt);
  if (!flag) {
    return nullptr;
  }
  NANOMessageSetString(*flag, name, *flagName->string());
  // String is tested first, then double; every other accepted number falls to integerValue().
  if (value->isString()) {
    NANOMessageSetString(*flag, stringValue, *value->string());
  } else if (value->isDouble()) {
    NANOMessageSetDouble(*flag, doubleValue, value->doubleValue());
  } else {
    NANOMessageSetInt64(*flag, intValue, value->integerValue());
  }
  return flag;
}
