/*
 * Checks names, origins and values before they enter events or user properties. Each refusal is
 * logged to the measurement monitor and, when the caller passes a slot, also reported as a failure
 * code. Every validator method that takes a slot resets it to none first, then runs an ordered
 * chain: presence, type, UTF-8 validity, length, character classes, then reserved names and
 * prefixes. The chain stops at the first failure, so the code and the message describe that one.
 * Public names are internal names that must also start with a letter and avoid reserved tables and
 * prefixes. Values accept any present value but apply length rules only to strings.
 */
#include "measurement/events/MSRDataTypeValidator.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRQueryString.h"
#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRUserAttribute.h"
#include "platform/foundation/Format.h"

namespace {

using FailureCode = MSRDataTypeValidator::FailureCode;

// Every failure path writes through this, so callers that only need the boolean may pass null.
void setFailure(FailureCode* slot, FailureCode code) {
  if (slot != nullptr) *slot = code;
}

// Unknown types fall back to "Object" in messages rather than failing.
std::string subjectFor(std::int64_t type) {
  switch (type) {
    case kMSRValidatorEventName: return "Event name";
    case kMSRValidatorEventOrigin: return "Event origin";
    case kMSRValidatorEventParameterName: return "Event parameter name";
    case kMSRValidatorEventParameterValue: return "Event parameter value";
    case kMSRValidatorUserPropertyName: return "User property name";
    case kMSRValidatorUserPropertyValue: return "User property value";
    case kMSRValidatorScreenParameterValue: return "Screen parameter value";
    case kMSRValidatorConditionalUserPropertyOrigin: return "Conditional user property origin";
    case kMSRValidatorConditionalUserPropertyName: return "Conditional user property name";
    case kMSRValidatorConditionalUserPropertyValue: return "Conditional user property value";
    default: return "Object";
  }
}

// Only event parameter and user property values count here. Screen and conditional user property
// values are refused at the name level in checkText, and their empty strings are logged (13001).
bool isValueType(std::int64_t type) {
  return type == kMSRValidatorEventParameterValue || type == kMSRValidatorUserPropertyValue;
}

// Values are the caller's data, so their refusals are warnings; refused names are errors.
std::int64_t levelFor(std::int64_t type) { return isValueType(type) ? 3 : 0; }

// Always logs through a freshly made MSRMeasurementMonitor rather than an injected one.
void log(std::int64_t level, std::int64_t code, const std::string& message,
         std::vector<MSRMonitorContext> contexts = {}) {
  MSRMeasurementMonitor().logWithLevel(level, code, message, std::move(contexts));
}

// UTF-16 units of valid UTF-8 text.
std::uint64_t utf16Length(std::string_view text) {
  // A code point above U+FFFF counts two, as a surrogate pair. For example, "€" counts 1 and
  // U+1F600 counts 2.
  std::uint64_t units = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    units += (c >= 0x10000) ? 2 : 1;
  }
  return units;
}

// The string rule on text that is known to be a string; `object` is the context of "not a string".
bool checkText(std::string_view text, std::int64_t minLength, std::int64_t maxLength, std::int64_t type,
               FailureCode* failureCode) {
  // The order is encoding, emptiness, then maximum before minimum, so over-long text is never
  // reported as too short.
  const std::string subject = subjectFor(type);
  const std::int64_t level = levelFor(type);
  // Invalid UTF-8 is reported as the wrong type, with the same message as a non-string object.
  if (!MSRIsValidUTF8(text)) {
    setFailure(failureCode, kMSRValidatorFailureWrongType);
    log(level, 13000, subject + " must be of type NSString", {MSRMonitorContext(std::string(text))});
    return false;
  }
  // Empty text is refused only when a minimum is required. Empty values fail silently; empty names
  // log 13001.
  if (minLength >= 1 && text.empty()) {
    setFailure(failureCode, kMSRValidatorFailureMissing);
    if (!isValueType(type)) log(level, 13001, subject + " is required and can't be empty");
    return false;
  }
  // With a maximum of 40, a name of length 41 fails as too long. With a minimum of 1 the empty
  // case was caught above, so the too-short branch is reached only for minimums above 1.
  const auto length = static_cast<std::int64_t>(msr_UTF32Length(text));
  if (length > maxLength) {
    setFailure(failureCode, kMSRValidatorFailureTooLong);
    log(level, 13000, platform::format(subject + " is too long. The maximum supported length is %d", maxLength),
        {MSRMonitorContext(std::string(text))});
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, kMSRValidatorFailureTooShort);
    log(level, 13000, platform::format(subject + " is too short. The minimum supported length is %d", minLength),
        {MSRMonitorContext(std::string(text))});
    return false;
  }
  return true;
}

// The value must be there (nil is refused with 13004).
bool checkValueObject(const MSRValue* value, std::int64_t type, FailureCode* failureCode) {
  if (value == nullptr) {
    setFailure(failureCode, kMSRValidatorFailureMissing);
    log(3, 13004, subjectFor(type) + " cannot be nil");
    return false;
  }
  return true;
}

// A name is reserved when it is a key of the public-to-internal table and is not in the allowed
// subset.
bool isReservedPublicEventName(std::string_view name) {
  const auto& reserved = MSRPublicToInternalEventNames();
  const auto& allowed = MSRAllowedPublicToInternalEventNames();
  return reserved.find(name) != reserved.end() && allowed.find(name) == allowed.end();
}

// These three names take the long value limit instead of the normal one.
bool isLongUserPropertyValueName(std::string_view name) {
  return name == "_id" || name == "_zbraid" || name == "_psmvalue";
}

}  // namespace

// U8_NEXT yields a negative code point for malformed or truncated sequences, which ends the scan
// as invalid. Text too long for int32 indexing is refused outright, since ICU indexes with int32.
// Empty text is valid.
bool MSRIsValidUTF8(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(length) != text.size()) return false;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Matches any Unicode letter category (upper, lower, title, modifier, other), not just ASCII.
bool MSRIsLetterCodePoint(std::uint32_t codePoint) {
  return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & U_GC_L_MASK) != 0;
}

// Name characters are the underscore, letters, and decimal digits (Nd) of any script.
bool MSRIsNameCodePoint(std::uint32_t codePoint) {
  return codePoint == '_' || MSRIsLetterCodePoint(codePoint) ||
         u_charType(static_cast<UChar32>(codePoint)) == U_DECIMAL_DIGIT_NUMBER;
}

// Null and non-string objects fail before any text rule. Both are logged at the level of the given
// type.
bool MSRDataTypeValidator::isValidString(const platform::Value& object, std::int64_t minLength,
                                         std::int64_t maxLength, std::int64_t type, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (object.isNull()) {
    setFailure(failureCode, kMSRValidatorFailureMissing);
    log(levelFor(type), 13001, subjectFor(type) + " is required and can't be nil");
    return false;
  }
  if (!object.isString()) {
    setFailure(failureCode, kMSRValidatorFailureWrongType);
    log(levelFor(type), 13000, subjectFor(type) + " must be of type NSString", {MSRMonitorContext(object)});
    return false;
  }
  return checkText(*object.string(), minLength, maxLength, type, failureCode);
}

// The minimum length is fixed at 1, so an empty name always fails as missing before its characters
// are checked.
bool MSRDataTypeValidator::isValidInternalName(std::string_view name, std::int64_t maxLength, std::int64_t type,
                                               FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (!checkText(name, 1, maxLength, type, failureCode)) return false;
  // The text has already passed UTF-8 validation, so every decoded code point here is
  // non-negative.
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(name.data(), i, length, c);
    if (!MSRIsNameCodePoint(static_cast<std::uint32_t>(c))) {
      setFailure(failureCode, kMSRValidatorFailureBadCharacters);
      log(0, 13002, subjectFor(type) + " must contain only letters, numbers, or underscores",
          {MSRMonitorContext(std::string(name))});
      return false;
    }
  }
  return true;
}

// Adds only the first-character rule: "_a" and "1a" pass isValidInternalName but fail here with
// 13003.
bool MSRDataTypeValidator::isValidPublicName(std::string_view name, std::int64_t maxLength, std::int64_t type,
                                             FailureCode* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  std::int32_t i = 0;
  UChar32 first;
  U8_NEXT(name.data(), i, static_cast<std::int32_t>(name.size()), first);
  if (!MSRIsLetterCodePoint(static_cast<std::uint32_t>(first))) {
    setFailure(failureCode, kMSRValidatorFailureBadCharacters);
    log(0, 13003, subjectFor(type) + " must start with a letter", {MSRMonitorContext(std::string(name))});
    return false;
  }
  return true;
}

// Present non-string values such as numbers pass; the minimum and maximum apply only to strings.
bool MSRDataTypeValidator::isValidValue(const MSRValue* value, std::int64_t minLength, std::int64_t maxLength,
                                        std::int64_t type, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (!checkValueObject(value, type, failureCode)) return false;
  if (const std::string* text = value->stringValue()) return checkText(*text, minLength, maxLength, type, failureCode);
  return true;
}

// These are case-sensitive byte-prefix checks that neither log nor set a code; callers do both.
bool MSRDataTypeValidator::hasReservedPrefixes(std::string_view text) {
  return text.starts_with("dazozova_") || text.starts_with("duzeva_") || text.starts_with("za_");
}

// "screen_view" passes even if it is listed as reserved. The table check runs before the prefix
// check, so a name matching both is reported as 13006.
bool MSRDataTypeValidator::isValidPublicEventName(std::string_view name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kMSRMaxEventNameLength, kMSRValidatorEventName, failureCode)) return false;
  if (name == "screen_view") return true;
  if (isReservedPublicEventName(name)) {
    setFailure(failureCode, kMSRValidatorFailureReserved);
    log(0, 13006, "Event name is reserved. Ignoring event", {MSRMonitorContext(std::string(name))});
    return false;
  }
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kMSRValidatorFailureReserved);
    log(0, 13007, "Event name uses reserved prefix. Ignoring event", {MSRMonitorContext(std::string(name))});
    return false;
  }
  return true;
}

// Internal names skip the first-letter, reserved-name and prefix rules.
bool MSRDataTypeValidator::isValidInternalEventName(std::string_view name, FailureCode* failureCode) {
  return isValidInternalName(name, kMSRMaxEventNameLength, kMSRValidatorEventName, failureCode);
}

// Parameter names have no reserved-name table, only the prefix rule.
bool MSRDataTypeValidator::isValidPublicEventParameterName(std::string_view name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kMSRMaxParameterNameLength, kMSRValidatorEventParameterName, failureCode)) {
    return false;
  }
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kMSRValidatorFailureReserved);
    log(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter", {MSRMonitorContext(std::string(name))});
    return false;
  }
  return true;
}

bool MSRDataTypeValidator::isValidInternalEventParameterName(std::string_view name, FailureCode* failureCode) {
  return isValidInternalName(name, kMSRMaxParameterNameLength, kMSRValidatorEventParameterName, failureCode);
}

// A minimum of 0 allows empty strings. The public and internal checks differ only in the maximum.
bool MSRDataTypeValidator::isValidPublicEventParameterValue(const MSRValue* value, FailureCode* failureCode) {
  return isValidValue(value, 0, kMSRMaxPublicParameterValueLength, kMSRValidatorEventParameterValue, failureCode);
}

bool MSRDataTypeValidator::isValidInternalEventParameterValue(const MSRValue* value, FailureCode* failureCode) {
  return isValidValue(value, 0, kMSRMaxInternalParameterValueLength, kMSRValidatorEventParameterValue,
                      failureCode);
}

bool MSRDataTypeValidator::isValidInternalEventOrigin(std::string_view origin, FailureCode* failureCode) {
  return isValidInternalName(origin, kMSRMaxOriginLength, kMSRValidatorEventOrigin, failureCode);
}

// The empty-origin and missing-suffix refusals set a code without logging. "app+ztm" strips to
// "app", which must then be a valid internal origin; "+ztm" alone strips to empty and fails as
// missing.
bool MSRDataTypeValidator::isValidForwardedEventOrigin(std::string_view origin, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (origin.empty()) {
    setFailure(failureCode, kMSRValidatorFailureMissing);
    return false;
  }
  constexpr std::string_view kSuffix = "+ztm";
  if (!origin.ends_with(kSuffix)) {
    setFailure(failureCode, kMSRValidatorFailureNoForwardedSuffix);
    return false;
  }
  return isValidInternalName(origin.substr(0, origin.size() - kSuffix.size()), kMSRMaxOriginLength,
                             kMSRValidatorEventOrigin, failureCode);
}

// Any key of the public-to-internal user property table is refused; unlike event names, there is
// no allowed subset.
bool MSRDataTypeValidator::isValidPublicUserAttributeName(std::string_view name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kMSRMaxUserPropertyNameLength, kMSRValidatorUserPropertyName, failureCode)) {
    return false;
  }
  if (const auto& reserved = MSRPublicToInternalUserPropertyNames(); reserved.find(name) != reserved.end()) {
    setFailure(failureCode, kMSRValidatorFailureReserved);
    log(0, 13009, "User property name is reserved. Ignoring user property", {MSRMonitorContext(std::string(name))});
    return false;
  }
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kMSRValidatorFailureReserved);
    log(0, 13010, "User property name uses reserved prefix. Ignoring user property",
        {MSRMonitorContext(std::string(name))});
    return false;
  }
  return true;
}

bool MSRDataTypeValidator::isValidInternalUserAttributeName(std::string_view name, FailureCode* failureCode) {
  return isValidInternalName(name, kMSRMaxUserPropertyNameLength, kMSRValidatorUserPropertyName, failureCode);
}

bool MSRDataTypeValidator::isValidPublicUserAttributeValue(const MSRValue* value, FailureCode* failureCode) {
  // A minimum of 1 refuses empty strings, silently, because this is a value type.
  return isValidValue(value, 1, kMSRMaxUserPropertyValueLength, kMSRValidatorUserPropertyValue, failureCode);
}

bool MSRDataTypeValidator::isValidInternalUserAttributeValue(const MSRValue* value, std::string_view name,
                                                             FailureCode* failureCode) {
  // The maximum depends on the property name: the long limit for the three names in
  // isLongUserPropertyValueName, and the normal one otherwise.
  const std::int64_t maxLength =
      isLongUserPropertyValueName(name) ? kMSRMaxLongUserPropertyValueLength : kMSRMaxUserPropertyValueLength;
  return isValidValue(value, 1, maxLength, kMSRValidatorUserPropertyValue, failureCode);
}

// This takes a raw platform value, so a null is refused as missing and a non-string as the wrong
// type.
bool MSRDataTypeValidator::isValidScreenParameterValue(const platform::Value& object, FailureCode* failureCode) {
  return isValidString(object, 1, kMSRMaxScreenParameterValueLength, kMSRValidatorScreenParameterValue,
                       failureCode);
}

// The conditional user property checks reuse the internal rules with their own message subject.
// Their refusals are logged at the name level even for values.
bool MSRDataTypeValidator::isValidConditionalUserPropertyOrigin(std::string_view origin, FailureCode* failureCode) {
  return isValidInternalName(origin, kMSRMaxOriginLength, kMSRValidatorConditionalUserPropertyOrigin, failureCode);
}

bool MSRDataTypeValidator::isValidConditionalUserPropertyName(std::string_view name, FailureCode* failureCode) {
  return isValidInternalName(name, kMSRMaxUserPropertyNameLength, kMSRValidatorConditionalUserPropertyName,
                             failureCode);
}

bool MSRDataTypeValidator::isValidConditionalUserPropertyValue(const MSRValue* value, FailureCode* failureCode) {
  return isValidValue(value, 1, kMSRMaxUserPropertyValueLength, kMSRValidatorConditionalUserPropertyValue,
                      failureCode);
}

// Only int64 and double pass; a string holding digits fails with 13011.
bool MSRDataTypeValidator::isValidNumericValue(const MSRValue* value, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (!checkValueObject(value, kMSRValidatorEventParameterValue, failureCode)) return false;
  if (value->isInt64() || value->isDouble()) return true;
  setFailure(failureCode, kMSRValidatorFailureNotNumeric);
  log(3, 13011, "Event parameter value must be specified with a numeric type. value",
      {MSRMonitorContext(value->description())});
  return false;
}

// A code is valid as exactly three letters counted in UTF-16 units; any script passes and case is
// not checked. So "usd" and "USD" pass, while "US1" and "US" fail, as do non-string values.
bool MSRDataTypeValidator::isValidCurrencyCode(const MSRValue* value, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (!checkValueObject(value, kMSRValidatorEventParameterValue, failureCode)) return false;
  bool valid = false;
  if (const std::string* text = value->stringValue(); text != nullptr && MSRIsValidUTF8(*text)) {
    valid = utf16Length(*text) == 3;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text->size());
    while (valid && i < length) {
      UChar32 c;
      U8_NEXT(text->data(), i, length, c);
      valid = MSRIsLetterCodePoint(static_cast<std::uint32_t>(c));
    }
  }
  if (valid) return true;
  setFailure(failureCode, kMSRValidatorFailureInvalidCurrency);
  log(3, 13012, platform::format("Event parameter value must contain a %d-letter ISO_4217 currency code. value", 3),
      {MSRMonitorContext(value->value())});
  return false;
}

// The checks run in order: nesting, ecommerce event, parameter name, then item count. Every
// failure logs 13013, so only the failure code tells them apart.
bool MSRDataTypeValidator::isValidArrayParamForEvent(const std::string* eventName, std::string_view paramName,
                                                     std::uint64_t arrayCount, bool isNestedArrayParam,
                                                     FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (isNestedArrayParam) {
    setFailure(failureCode, kMSRValidatorFailureNestedArray);
    log(0, 13013, "Nested array parameters are not allowed. Name", {MSRMonitorContext(std::string(paramName))});
    return false;
  }
  if (eventName == nullptr || !MSRIsEcommerceArrayEventName(*eventName)) {
    setFailure(failureCode, kMSRValidatorFailureArrayOnNonEcommerceEvent);
    log(0, 13013, "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
        {eventName ? MSRMonitorContext(*eventName) : MSRMonitorContext()});
    return false;
  }
  if (paramName != kMSRItemsParameterName) {
    setFailure(failureCode, kMSRValidatorFailureArrayNotNamedItems);
    log(0, 13013,
        platform::format("Event parameter name is an invalid ecommerce items. The name of array parameters for "
                         "ecommerce should be \"%@\". Invalid parameter name",
                         kMSRItemsParameterName),
        {MSRMonitorContext(std::string(paramName))});
    return false;
  }
  // A count equal to the maximum is allowed; one more fails.
  if (arrayCount > kMSRMaxArrayItems) {
    setFailure(failureCode, kMSRValidatorFailureTooManyItems);
    log(0, 13013,
        platform::format("Array parameter has too many items. The maximum number of supported items is %d. Invalid "
                         "array size",
                         static_cast<std::int64_t>(kMSRMaxArrayItems)),
        {MSRMonitorContext(arrayCount)});
    return false;
  }
  return true;
}

// Every array item must be a dictionary; anything else fails with 13014.
bool MSRDataTypeValidator::isValidArrayParamItem(const platform::Value& item, FailureCode* failureCode) {
  setFailure(failureCode, kMSRValidatorFailureNone);
  if (item.isDictionary()) return true;
  setFailure(failureCode, kMSRValidatorFailureItemNotDictionary);
  log(0, 13014, "Array param must be a dictionary. Parameters", {MSRMonitorContext(item)});
  return false;
}
