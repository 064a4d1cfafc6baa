/*
 * Builds audience definition messages for tests by writing numbered fields through the NANO
 * accessors. Optional integers, booleans and sub-messages are written only when given, so a test
 * can leave any field unset to break one validation rule. The builders nest: number and string
 * filters go into a filter, filters into event or property filters, and those into an audience.
 * MonitorRecorder gathers monitor messages so tests can check which codes were logged and in what
 * order.
 */
#pragma once
// Small builders of audience definition messages for the tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/storage/MSRMonitorLog.h"

namespace audiencetest {

inline std::shared_ptr<MSRPBNumberFilter> numberFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> value,
                                                       std::optional<std::string> minimum = std::nullopt,
                                                       std::optional<std::string> maximum = std::nullopt) {
  auto filter = MSRPBNumberFilter::initWithMessageInfo();
  // The type is written only when given. Passing std::nullopt leaves it unset, and the validation
  // test expects 8006 for that.
  if (type) NANOMessageSetInt32(*filter, 0, *type);
  NANOMessageSetString(*filter, 2, value);
  NANOMessageSetString(*filter, 3, minimum);
  NANOMessageSetString(*filter, 4, maximum);
  return filter;
}

inline std::shared_ptr<MSRPBStringFilter> stringFilter(std::optional<std::int32_t> type,
                                                       std::optional<std::string> expression,
                                                       std::optional<bool> caseSensitive = std::nullopt,
                                                       std::vector<std::string> list = {}) {
  auto filter = MSRPBStringFilter::initWithMessageInfo();
  if (type) NANOMessageSetInt32(*filter, 0, *type);
  NANOMessageSetString(*filter, 1, expression);
  // Written only when given, so an unset flag and an explicit false stay distinct states.
  if (caseSensitive) NANOMessageSetBool(*filter, 2, *caseSensitive);
  platform::Value::Array entries(list.begin(), list.end());
  // The list is copied into a Value::Array and written even when empty, which the empty-list cases
  // depend on.
  NANOMessageSetArray(*filter, 3, entries);
  return filter;
}

inline std::shared_ptr<MSRPBFilter> filter(const MSRPBNumberFilter* number, const MSRPBStringFilter* string,
                                           std::optional<std::string> parameterName = std::nullopt,
                                           bool complement = false) {
  auto filter = MSRPBFilter::initWithMessageInfo();
  // Both parts may be set, or neither, so tests can hit the rule that a filter needs exactly one
  // of number or string.
  if (string) NANOMessageSetMessage(*filter, 0, *string);
  if (number) NANOMessageSetMessage(*filter, 1, *number);
  if (complement) NANOMessageSetBool(*filter, 2, true);
  NANOMessageSetString(*filter, 3, parameterName);
  return filter;
}

// Each true flag writes its own field and a false one leaves it unset. Tests set one flag with a
// designated initializer.
struct FilterFlags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

inline std::shared_ptr<MSRPBEventFilter> eventFilter(std::optional<std::int32_t> filterID,
                                                     std::optional<std::string> eventName,
                                                     std::vector<std::shared_ptr<MSRPBFilter>> parameterFilters = {},
                                                     const MSRPBNumberFilter* countFilter = nullptr,
                                                     FilterFlags flags = {}) {
  auto filter = MSRPBEventFilter::initWithMessageInfo();
  if (filterID) NANOMessageSetInt32(*filter, 0, *filterID);
  NANOMessageSetString(*filter, 1, eventName);
  // The parameter filter array is always written, empty when no filters are passed.
  NANOMessageSetArray(*filter, 2, parameterFilters);
  if (countFilter) NANOMessageSetMessage(*filter, 4, *countFilter);
  if (flags.dynamic) NANOMessageSetBool(*filter, 5, true);
  if (flags.sequence) NANOMessageSetBool(*filter, 6, true);
  if (flags.sessionScoped) NANOMessageSetBool(*filter, 7, true);
  return filter;
}

inline std::shared_ptr<MSRPBPropertyFilter> propertyFilter(std::optional<std::int32_t> filterID,
                                                           std::optional<std::string> propertyName,
                                                           const MSRPBFilter* inner, FilterFlags flags = {}) {
  auto filter = MSRPBPropertyFilter::initWithMessageInfo();
  if (filterID) NANOMessageSetInt32(*filter, 0, *filterID);
  NANOMessageSetString(*filter, 1, propertyName);
  if (inner) NANOMessageSetMessage(*filter, 2, *inner);
  if (flags.dynamic) NANOMessageSetBool(*filter, 3, true);
  if (flags.sequence) NANOMessageSetBool(*filter, 4, true);
  if (flags.sessionScoped) NANOMessageSetBool(*filter, 5, true);
  return filter;
}

inline std::shared_ptr<MSRPBAudience> audience(std::optional<std::int32_t> audienceID,
                                               std::vector<std::shared_ptr<MSRPBEventFilter>> eventFilters,
                                               std::vector<std::shared_ptr<MSRPBPropertyFilter>> propertyFilters = {}) {
  auto audience = MSRPBAudience::initWithMessageInfo();
  if (audienceID) NANOMessageSetInt32(*audience, 0, *audienceID);
  // Property filters go into field 1 and event filters into field 2, the reverse of the argument
  // order.
  NANOMessageSetArray(*audience, 1, propertyFilters);
  NANOMessageSetArray(*audience, 2, eventFilters);
  return audience;
}

// Collects monitor lines.
struct MonitorRecorder {
  // Kept in arrival order, with duplicates, for codes().
  std::vector<MSRMonitorMessage> messages;
  // The returned log captures this pointer. The recorder must outlive every call through it, and a
  // copy of the recorder will not see later messages.
  MSRMonitorLog log() {
    return [this](const MSRMonitorMessage& m) { messages.push_back(m); };
  }
  // Linear scan that is true once any message carries the code, however many times it appears.
  bool logged(std::int64_t code) const {
    for (const auto& m : messages) {
      if (m.code == code) return true;
    }
    return false;
  }
  // Returns every code in arrival order, repeats included, so a test can compare the exact
  // sequence.
  std::vector<std::int64_t> codes() const {
    std::vector<std::int64_t> all;
    for (const auto& m : messages) all.push_back(m.code);
    return all;
  }
};

}  // namespace audiencetest
