/*
 * Cleans event parameter dictionaries and records each problem as error parameters inside the same
 * result map. MSRSanitizeEventParameters checks every name and value, recurses into each
 * dictionary of an "items" array in item mode, merges the surviving inputs with values it had to
 * convert or trim, and finally trims custom public parameters to a limit read from the remote
 * configuration. The error helpers never overwrite a recorded "_err", "_ev" or "_el", so the order
 * of the checks decides which error is reported. The configuration is shared process-wide behind a
 * mutex and held weakly, so this code does not keep it alive.
 */
#include "measurement/events/MSRParameterSanitizer.h"

#include <mutex>
#include <set>

#include <unicode/utf8.h>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRQueryString.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSREventTables.h"
#include "platform/foundation/Format.h"

namespace {

// Appended by trimmedName; the "_ev" check in MSRSanitizeEventParameters looks for the same three
// characters to recognise text that was already cut.
constexpr std::string_view kEllipsis = "...";

// The mutex guards only the weak pointer, not the configuration it points to.
struct LimitsConfig {
  std::mutex mutex;
  std::weak_ptr<MSRRemoteConfig> config;
};

// Allocated once and never freed, so the mutex stays usable during static destruction at exit.
LimitsConfig& limitsConfig() {
  static auto* config = new LimitsConfig;
  return *config;
}

bool contains(const MSRParameters& parameters, std::string_view key) { return parameters.find(key) != parameters.end(); }

// The first maxLength code points followed by "..." when the text is longer. Bytes that are not UTF-8 become
// U+FFFD, so an error name is always text that can travel in a message.
std::string trimmedName(std::string_view text, std::int64_t maxLength) {
  std::string result;
  // i is a byte offset, as U8_NEXT takes int32 indexes, which requires the text to be shorter than
  // 2^31 bytes; count is the number of code points emitted so far.
  std::int32_t i = 0;
  std::int64_t count = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    // The limit is checked before reading the next code point, so the ellipsis is added only when
    // text is left over: "abcdef" with maxLength 3 gives "abc...", "abc" with maxLength 3 stays
    // "abc", and maxLength 0 with any non-empty text gives "...".
    if (count == maxLength) return result + std::string(kEllipsis);
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point, or past the bytes of a malformed sequence, setting c
    // negative in the latter case.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) {
      result += "\xEF\xBF\xBD";
    } else {
      // Copies the original bytes of the valid code point instead of re-encoding c.
      result.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    ++count;
  }
  return result;
}

std::int64_t lengthOfValue(const platform::Value& value) {
  // Strings report their msr_UTF32Length and arrays their element count; numbers and anything else
  // report 0.
  if (const std::string* text = value.string()) return static_cast<std::int64_t>(msr_UTF32Length(*text));
  if (const platform::Value::Array* array = value.array()) return static_cast<std::int64_t>(array->size());
  return 0;
}

// Converts an item dictionary back to the input type so it can go through
// MSRSanitizeEventParameters again.
MSRParameterInput inputFromDictionary(const platform::Value::Dict& dictionary) {
  MSRParameterInput input;
  for (const auto& [key, value] : dictionary) input.emplace(key, value);
  return input;
}

// Unwraps each sanitised value to a plain value so it can be stored as one element of the rebuilt
// array.
platform::Value::Dict dictionaryFromParameters(const MSRParameters& parameters) {
  platform::Value::Dict dictionary;
  for (const auto& [key, value] : parameters) dictionary.emplace(key, value.value());
  return dictionary;
}

// One "items" array: checked against its event, cut to the item limit, each dictionary sanitised as an item.
std::optional<MSRValue> sanitizeArrayParameter(const platform::Value::Array& array, const std::string& paramName,
                                               const std::string* eventName, MSRParameters& additions,
                                               bool itemMode, bool isPublic, std::int64_t* failureCode) {
  // Any failure other than too many items drops the whole array. Too many items is tolerated: the
  // array is cut below, and the code left in *failureCode is reported later through
  // MSRRecordArrayParameterError as error 17.
  if (!MSRDataTypeValidator::isValidArrayParamForEvent(eventName, paramName, array.size(), itemMode, failureCode) &&
      *failureCode != kMSRValidatorFailureTooManyItems) {
    return std::nullopt;
  }
  // Only the first kMSRMaxArrayItems elements are examined; the rest are dropped without
  // per-element errors.
  const std::size_t count = std::min<std::size_t>(array.size(), kMSRMaxArrayItems);
  platform::Value::Array items;
  for (std::size_t index = 0; index < count; ++index) {
    const platform::Value& item = array[index];
    if (MSRDataTypeValidator::isValidArrayParamItem(item, nullptr)) {
      // Valid elements are sanitised recursively in item mode with the same event name; an element
      // whose sanitising yields nothing, such as an empty dictionary, is left out of the rebuilt
      // array without an error.
      if (auto sanitized = MSRSanitizeEventParameters(inputFromDictionary(*item.dict()), eventName, isPublic, true)) {
        items.emplace_back(dictionaryFromParameters(*sanitized));
      }
    } else {
      // A rejected element is named after its parameter and index, such as items[2] for the third;
      // since only the first error is kept, later bad elements add nothing.
      const std::string name = platform::format("%@[%lu]", paramName, static_cast<std::uint64_t>(index));
      MSRRecordParameterError(additions, kMSRErrorCodeInvalidParameterValue, &name, kMSRMaxParameterNameLength,
                              nullptr);
    }
  }
  // An array whose elements were all left out still comes back, as an empty array.
  return MSRValue(std::move(items));
}

}  // namespace

// Affects every later call to MSRMaxPublicEventParams in the process.
void MSRSetParameterLimitsConfig(std::weak_ptr<MSRRemoteConfig> config) {
  std::lock_guard lock(limitsConfig().mutex);
  limitsConfig().config = std::move(config);
}

std::int32_t MSRMaxPublicEventParams() {
  std::shared_ptr<MSRRemoteConfig> config;
  {
    std::lock_guard lock(limitsConfig().mutex);
    // The lock is held only while promoting the weak pointer; the settings are read outside it,
    // kept alive by the local shared_ptr.
    config = limitsConfig().config.lock();
  }
  if (!config) config = MSRRemoteConfig::defaultInstance();
  return config->settings().maxPublicEventParams();
}

std::optional<MSRParameters> MSRSanitizeEventParameters(const MSRParameterInput& parameters,
                                                        const std::string* eventName, bool isPublic,
                                                        bool itemMode) {
  // Empty input gives no result at all, which the item path in sanitizeArrayParameter treats as an
  // element to leave out.
  if (parameters.empty()) return std::nullopt;
  // removed lists keys to leave out of the final merge; additions holds both error parameters and
  // the values that were not already MSRValue, which must be stored converted.
  std::set<std::string, std::less<>> removed;
  MSRParameters additions;
  for (const auto& [key, object] : parameters) {
    // Inputs already held as MSRValue are not copied into additions; the merge loop picks them up
    // unchanged unless removed. Such inputs also skip the "items" check and recursion.
    const bool incomingIsValue = std::holds_alternative<MSRValue>(object);
    // A bad name is recorded as an error in additions and its value is never inspected.
    if (!MSRValidateParameterName(key, isPublic, additions)) {
      removed.insert(key);
      continue;
    }
    std::optional<MSRValue> value = MSRValueFromObject(object, true);
    // A value that cannot be converted is dropped with a monitor log only, no error parameter.
    if (!value) {
      removed.insert(key);
      MSRMeasurementMonitor().logWithLevel(3, 18015,
                                           "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
                                           MSRMonitorContext(MSRObjectClassName(object)));
      continue;
    }
    std::int64_t failureCode = 0;
    // Non-public calls skip the public value check; the internal check below runs for every other
    // key, but not for "_ev".
    bool accepted = !isPublic || MSRDataTypeValidator::isValidPublicEventParameterValue(&*value, &failureCode);
    bool arrayChecked = false;
    if (accepted && key == kMSRErrorNameParameter) {
      // An error name handed in by the engine itself is kept, cut to the internal value limit.
      if (const std::string* text = value->stringValue()) {
        const auto length = static_cast<std::int64_t>(msr_UTF32Length(*text));
        // With a limit L, a value of L+3 code points ending in "..." was cut by an earlier pass
        // and is kept as it is, so sanitising twice adds no second ellipsis; one of L+4 code
        // points is cut to L plus "...".
        const bool alreadyTrimmed = length == kMSRMaxInternalParameterValueLength + 3 && text->ends_with(kEllipsis);
        if (length > kMSRMaxInternalParameterValueLength && !alreadyTrimmed) {
          const platform::Value original = value->value();
          // MSRAddErrorDetails writes the cut text as "_ev" into additions, plus "_el" with the
          // original length, unless either is already there; the find then reads that "_ev" back
          // as the value.
          MSRAddErrorDetails(additions, text, kMSRMaxInternalParameterValueLength, &original);
          if (const auto trimmed = additions.find(kMSRErrorNameParameter); trimmed != additions.end()) {
            value = trimmed->second;
          }
        }
      }
    } else if (accepted) {
      accepted = MSRDataTypeValidator::isValidInternalEventParameterValue(&*value, &failureCode);
      if (accepted && value->isArray() && !incomingIsValue) {
        arrayChecked = true;
        auto sanitized = sanitizeArrayParameter(*value->arrayValue(), key, eventName, additions, itemMode, isPublic,
                                                &failureCode);
        if (!sanitized) {
          removed.insert(key);
        } else {
          value = std::move(sanitized);
        }
      }
    }
    if (!accepted) {
      removed.insert(key);
      // Among refused values, only those refused as too long get an error parameter, and only
      // while no "_err" is recorded; other refusals are dropped silently. "_el" is written only
      // for string values.
      if (failureCode == kMSRValidatorFailureTooLong && !contains(additions, kMSRErrorParameter)) {
        MSRRecordParameterError(additions, kMSRErrorCodeInvalidParameterValue, &key, kMSRMaxParameterNameLength,
                                value->stringValue() ? &value->value() : nullptr);
      }
      continue;
    }
    // Reached only for an accepted array; a failure left by sanitizeArrayParameter, such as too
    // many items, is reported even though the cut array is kept.
    if (arrayChecked && failureCode != kMSRValidatorFailureNone) {
      MSRRecordArrayParameterError(additions, failureCode, key, eventName);
    }
    // A key dropped by the array path is not re-added here.
    if (removed.count(key) == 0 && !incomingIsValue) additions.try_emplace(key, *value);
  }

  // When every key was removed, the result holds only the error parameters from additions
  // (possibly none, giving an empty map rather than no result) and skips the limit check.
  const bool everythingRemoved = removed.size() == parameters.size();
  // Copying additions first makes its entries win over untouched inputs of the same name, since
  // try_emplace never overwrites: a cut "_ev" replaces the original one.
  MSRParameters result = additions;
  for (const auto& [key, object] : parameters) {
    if (removed.count(key) != 0) continue;
    if (const MSRValue* value = std::get_if<MSRValue>(&object)) result.try_emplace(key, *value);
  }
  if (everythingRemoved) return result;

  // In item mode the limit is 0: every public name that is not a standard item parameter is
  // removed, so {"item_id", "color"} keeps "item_id" and loses "color", and error 23 is set inside
  // the item's own dictionary unless an "_err" is already there.
  if (itemMode) {
    if (MSRCountCustomParameters(result, true) > 0) {
      MSRTrimParametersToLimit(result, 0, true);
      MSRSetErrorCodeIfAbsent(result, kMSRErrorCodeCustomParamsInArrayElement);
      MSRMeasurementMonitor().logWithLevel(0, 18016, "Item cannot contain custom parameters");
    }
  } else {
    const std::int32_t limit = MSRMaxPublicEventParams();
    // A negative configured limit counts as 0. Error parameters start with "_", so they are never
    // counted or trimmed.
    if (MSRCountCustomParameters(result, false) > static_cast<std::uint32_t>(std::max(limit, 0))) {
      MSRTrimParametersToLimit(result, limit, false);
      MSRSetErrorCodeIfAbsent(result, kMSRErrorCodeParameterLimitReached);
      MSRMeasurementMonitor().logWithLevel(1, 18017,
                                           platform::format("Event cannot contain more than %d parameters", limit));
    }
  }
  return result;
}

std::optional<MSRParameters> MSRSanitizeParameters(const MSRParameterInput& parameters, bool isPublic) {
  return MSRSanitizeEventParameters(parameters, nullptr, isPublic, false);
}

bool MSRValidateParameterName(std::string_view name, bool isPublic, MSRParameters& errorParameters) {
  std::int64_t failureCode = 0;
  // With short-circuit evaluation, failureCode comes from whichever check failed: the public one,
  // or else the internal one.
  const bool valid = (!isPublic || MSRDataTypeValidator::isValidPublicEventParameterName(name, &failureCode)) &&
                     MSRDataTypeValidator::isValidInternalEventParameterName(name, &failureCode);
  if (valid) return true;
  if (!contains(errorParameters, kMSRErrorParameter)) {
    const std::int64_t code = failureCode == kMSRValidatorFailureReserved ? kMSRErrorCodeParameterNameIsReserved
                                                                          : kMSRErrorCodeInvalidParameterName;
    const std::string text(name);
    const platform::Value nameValue(text);
    // "_el" gets the name's length only when the name exceeds the name limit; a bad but short name
    // records just "_err" and "_ev".
    const bool tooLong = msr_UTF32Length(name) > static_cast<std::uint64_t>(kMSRMaxParameterNameLength);
    MSRRecordParameterError(errorParameters, code, &text, kMSRMaxParameterNameLength, tooLong ? &nameValue : nullptr);
  }
  return false;
}

std::uint32_t MSRCountCustomParameters(const MSRParameters& parameters, bool itemMode) {
  std::uint32_t count = 0;
  for (const auto& [key, value] : parameters) {
    // A name counts when it does not start with "_"; an empty key is not counted but makes
    // MSRIsPublicName log each time it is seen.
    if (MSRIsPublicName(key) && !(itemMode && MSRIsEcommerceItemParameterName(key))) ++count;
  }
  return count;
}

void MSRTrimParametersToLimit(MSRParameters& parameters, std::int32_t limit, bool itemMode) {
  const std::uint32_t bound = static_cast<std::uint32_t>(std::max(limit, 0));
  std::uint32_t count = MSRCountCustomParameters(parameters, itemMode);
  // The map keeps its names in plain byte order; walk from the last one back.
  for (auto it = parameters.end(); count > bound && it != parameters.begin();) {
    --it;
    if (MSRIsPublicName(it->first) && !(itemMode && MSRIsEcommerceItemParameterName(it->first))) {
      it = parameters.erase(it);
      --count;
    }
  }
}

void MSRTrimDefaultEventParameters(MSRParameters& parameters, std::int32_t limit) {
  MSRTrimParametersToLimit(parameters, limit, false);
}

bool MSRValidateValueAndCurrency(MSRParameters& parameters) {
  const auto value = parameters.find("value");
  // No "value" means nothing to check. Both failure paths keep "currency" as it was, and their
  // error is recorded only if none is present yet.
  if (value == parameters.end()) return true;
  if (MSRDataTypeValidator::isValidNumericValue(&value->second, nullptr)) {
    const auto currency = parameters.find("currency");
    if (MSRDataTypeValidator::isValidCurrencyCode(currency != parameters.end() ? &currency->second : nullptr,
                                                  nullptr)) {
      return true;
    }
    MSRMeasurementMonitor().logWithLevel(3, 18014,
                                         "Value parameter discarded. You must also supply a 3-letter ISO_4217 "
                                         "currency code in the currency parameter.");
    parameters.erase(value);
    const std::string name = "currency";
    // The error name is "currency", cut to the internal value limit.
    MSRRecordParameterError(parameters, kMSRErrorCodeCurrencyCodeIsMissingOrInvalid, &name,
                            kMSRMaxInternalParameterValueLength, nullptr);
    return false;
  }
  parameters.erase(value);
  const std::string name = "value";
  MSRRecordParameterError(parameters, kMSRErrorCodeValueIsNotNumeric, &name, kMSRMaxInternalParameterValueLength,
                          nullptr);
  return false;
}

void MSRSetErrorCodeIfAbsent(MSRParameters& parameters, std::int64_t code) {
  // An "_err" already present is left as it is.
  parameters.try_emplace(std::string(kMSRErrorParameter), MSRValue(code));
}

void MSRRecordParameterError(MSRParameters& parameters, std::int64_t code, const std::string* name,
                             std::int64_t maxLength, const platform::Value* value) {
  // Any one of the three markers blocks the whole record, so the code and the details written here
  // belong to the same error.
  if (contains(parameters, kMSRErrorNameParameter) || contains(parameters, kMSRErrorLengthParameter) ||
      contains(parameters, kMSRErrorParameter)) {
    return;
  }
  parameters.insert_or_assign(std::string(kMSRErrorParameter), MSRValue(code));
  MSRAddErrorDetails(parameters, name, maxLength, value);
}

void MSRAddErrorDetails(MSRParameters& parameters, const std::string* name, std::int64_t maxLength,
                        const platform::Value* value) {
  if (contains(parameters, kMSRErrorNameParameter) || contains(parameters, kMSRErrorLengthParameter)) return;
  // A negative maxLength is raised to 0, which reduces any non-empty name to "...".
  const std::string errorName = name != nullptr ? trimmedName(*name, std::max<std::int64_t>(maxLength, 0)) : "(nil)";
  parameters.insert_or_assign(std::string(kMSRErrorNameParameter), MSRValue(errorName));
  if (value != nullptr) {
    parameters.insert_or_assign(std::string(kMSRErrorLengthParameter), MSRValue(lengthOfValue(*value)));
  }
}

void MSRRecordArrayParameterError(MSRParameters& parameters, std::int64_t failureCode, std::string_view paramName,
                                  const std::string* eventName) {
  std::int64_t code = 0;
  std::optional<std::string> name = std::string(paramName);
  switch (failureCode) {
    case kMSRValidatorFailureArrayOnNonEcommerceEvent:
      code = kMSRErrorCodeInvalidArrayParamEventName;
      // For an array on a non-ecommerce event, the event name is reported instead of the parameter
      // name; with no event, "_ev" becomes "(nil)".
      name = eventName != nullptr ? std::optional<std::string>(*eventName) : std::nullopt;
      break;
    case kMSRValidatorFailureArrayNotNamedItems: code = kMSRErrorCodeInvalidArrayParamName; break;
    case kMSRValidatorFailureTooManyItems: code = kMSRErrorCodeTooManyExtraParamEvents; break;
    case kMSRValidatorFailureNestedArray: code = kMSRErrorCodeInvalidArrayParamNesting; break;
    // Any failure code other than these four, including none, records nothing.
    default: return;
  }
  MSRRecordParameterError(parameters, code, name ? &*name : nullptr, kMSRMaxParameterNameLength, nullptr);
}

bool MSRIsPublicName(std::string_view name) {
  if (name.empty()) {
    MSRMeasurementMonitor().logWithLevel(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  // Only the first byte is checked: " _x", with a leading space, counts as public.
  return name.front() != '_';
}

// "_err" is both the error parameter and the name under which MSRLogErrorEventWithDetails logs the
// error event.
bool MSRIsNotErrorEventName(std::string_view name) { return name != kMSRErrorParameter; }

bool MSRHasScreenParameters(const MSRParameters& parameters) {
  return contains(parameters, "_si") || contains(parameters, "_sc") || contains(parameters, "_sn");
}

MSRParameters MSRScreenParametersFromParameters(const MSRParameters& parameters) {
  MSRParameters screen;
  // Copies only the screen keys that are present; missing ones are left out rather than added
  // empty.
  for (const char* key : {"_sn", "_sc", "_si"}) {
    if (const auto it = parameters.find(key); it != parameters.end()) screen.insert(*it);
  }
  return screen;
}

std::optional<MSRParameters> MSRErrorEventParameters(std::int64_t code, const std::string* name,
                                                     std::int64_t maxLength, const platform::Value* value) {
  // Code 0 means no error, so no event is built.
  if (code == kMSRErrorCodeNoError) return std::nullopt;
  MSRParameters parameters{{std::string(kMSRErrorParameter), MSRValue(code)}};
  // Without a value only "_err" is sent, even for codes 4 and 7.
  if (value != nullptr) {
    const bool longText = value->isString() && static_cast<std::int64_t>(msr_UTF32Length(*value->string())) > maxLength;
    if (longText || code == kMSRErrorCodeInvalidParameterValue || code == kMSRErrorCodeUserPropertyValueTooLong) {
      MSRAddErrorDetails(parameters, name, maxLength, value);
    }
  }
  return parameters;
}

void MSRLogErrorEvent(const MSRInternalEventLogger& logger, std::int64_t code) {
  MSRLogErrorEventWithDetails(logger, code, nullptr, 0, nullptr);
}

void MSRLogErrorEventWithDetails(const MSRInternalEventLogger& logger, std::int64_t code, const std::string* name,
                                 std::int64_t maxLength, const platform::Value* value) {
  auto parameters = MSRErrorEventParameters(code, name, maxLength, value);
  // Nothing is logged for code 0 or without a logger; otherwise the event goes out as "_err" with
  // the origin "auto".
  if (!parameters || !logger) return;
  logger("auto", std::string(kMSRErrorParameter), *parameters);
}
