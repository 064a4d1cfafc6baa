#pragma once
// The one rule book of what the engine accepts as an event name, origin, parameter name or value, user
// property name or value, screen parameter, and conditional user property origin, name or value. Every
// check answers whether it passed, writes its failure code when a slot is given (0 first), and logs why
// it refused. Lengths are Unicode code points of the UTF-8 text; text that is not valid UTF-8 is refused
// as not being a string.
#include <cstdint>
#include <string_view>

#include "measurement/events/MSRValue.h"
#include "platform/foundation/Value.h"

enum MSRValidatorFailureCode : std::int64_t {
  kMSRValidatorFailureNone = 0,
  kMSRValidatorFailureMissing = 1,
  kMSRValidatorFailureTooLong = 2,
  kMSRValidatorFailureBadCharacters = 3,
  kMSRValidatorFailureReserved = 4,
  kMSRValidatorFailureWrongType = 5,
  kMSRValidatorFailureNoForwardedSuffix = 6,
  kMSRValidatorFailureTooShort = 7,
  kMSRValidatorFailureNotNumeric = 8,
  kMSRValidatorFailureInvalidCurrency = 9,
  kMSRValidatorFailureArrayOnNonEcommerceEvent = 10,
  kMSRValidatorFailureArrayNotNamedItems = 11,
  kMSRValidatorFailureTooManyItems = 12,
  kMSRValidatorFailureNestedArray = 13,
  kMSRValidatorFailureItemNotDictionary = 14,
};

// What is being checked; it picks the subject that messages begin with ("Event name", ...).
enum MSRValidatorValueType : std::int64_t {
  kMSRValidatorEventName = 0,
  kMSRValidatorEventOrigin = 1,
  kMSRValidatorEventParameterName = 2,
  kMSRValidatorEventParameterValue = 3,
  kMSRValidatorUserPropertyName = 4,
  kMSRValidatorUserPropertyValue = 5,
  kMSRValidatorScreenParameterValue = 6,
  kMSRValidatorConditionalUserPropertyOrigin = 7,
  kMSRValidatorConditionalUserPropertyName = 8,
  kMSRValidatorConditionalUserPropertyValue = 9,
};

inline constexpr std::int64_t kMSRMaxEventNameLength = 40;
inline constexpr std::int64_t kMSRMaxOriginLength = 32;
inline constexpr std::int64_t kMSRMaxParameterNameLength = 40;
inline constexpr std::int64_t kMSRMaxPublicParameterValueLength = 100;
inline constexpr std::int64_t kMSRMaxInternalParameterValueLength = 256;
inline constexpr std::int64_t kMSRMaxScreenParameterValueLength = 100;
inline constexpr std::int64_t kMSRMaxUserPropertyNameLength = 24;
inline constexpr std::int64_t kMSRMaxUserPropertyValueLength = 36;
inline constexpr std::int64_t kMSRMaxLongUserPropertyValueLength = 256;
inline constexpr std::uint64_t kMSRMaxArrayItems = 200;
inline constexpr std::string_view kMSRItemsParameterName = "items";

class MSRDataTypeValidator {
 public:
  using FailureCode = std::int64_t;

  // Building blocks. `object` may be null (nil) or of any kind.
  static bool isValidString(const platform::Value& object, std::int64_t minLength, std::int64_t maxLength,
                            std::int64_t type, FailureCode* failureCode);
  static bool isValidInternalName(std::string_view name, std::int64_t maxLength, std::int64_t type,
                                  FailureCode* failureCode);
  static bool isValidPublicName(std::string_view name, std::int64_t maxLength, std::int64_t type,
                                FailureCode* failureCode);
  // `value` null stands for nil; numbers and arrays pass, strings are held to the bounds.
  static bool isValidValue(const MSRValue* value, std::int64_t minLength, std::int64_t maxLength,
                           std::int64_t type, FailureCode* failureCode);
  static bool hasReservedPrefixes(std::string_view text);

  static bool isValidPublicEventName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalEventName(std::string_view name, FailureCode* failureCode);
  static bool isValidPublicEventParameterName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalEventParameterName(std::string_view name, FailureCode* failureCode);
  static bool isValidPublicEventParameterValue(const MSRValue* value, FailureCode* failureCode);
  static bool isValidInternalEventParameterValue(const MSRValue* value, FailureCode* failureCode);
  static bool isValidInternalEventOrigin(std::string_view origin, FailureCode* failureCode);
  // "<origin>+ztm" with a valid internal origin before the suffix; nothing is logged for 1 and 6.
  static bool isValidForwardedEventOrigin(std::string_view origin, FailureCode* failureCode);
  static bool isValidPublicUserAttributeName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalUserAttributeName(std::string_view name, FailureCode* failureCode);
  static bool isValidPublicUserAttributeValue(const MSRValue* value, FailureCode* failureCode);
  static bool isValidInternalUserAttributeValue(const MSRValue* value, std::string_view name,
                                                FailureCode* failureCode);
  static bool isValidScreenParameterValue(const platform::Value& object, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyOrigin(std::string_view origin, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyName(std::string_view name, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyValue(const MSRValue* value, FailureCode* failureCode);
  static bool isValidNumericValue(const MSRValue* value, FailureCode* failureCode);
  static bool isValidCurrencyCode(const MSRValue* value, FailureCode* failureCode);
  // `eventName` none: no event (default parameters), which is never an ecommerce event.
  static bool isValidArrayParamForEvent(const std::string* eventName, std::string_view paramName,
                                        std::uint64_t arrayCount, bool isNestedArrayParam,
                                        FailureCode* failureCode);
  static bool isValidArrayParamItem(const platform::Value& item, FailureCode* failureCode);
};

// Unicode classes of the rules: letters are the general categories L*, name characters add decimal digits
// (Nd) and "_".
bool MSRIsLetterCodePoint(std::uint32_t codePoint);
bool MSRIsNameCodePoint(std::uint32_t codePoint);
bool MSRIsValidUTF8(std::string_view text);
