#pragma once
// The fixed tables of event names, error codes and ecommerce lists that validation, sanitising and the
// display names share. Each map is built once on first use and never changes.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

using MSRNameMap = std::map<std::string, std::string, std::less<>>;

// Public event name -> internal name (33 entries; "dazozova_campaign" and "za_campaign" share "_cmp").
const MSRNameMap& MSRPublicToInternalEventNames();
// The inverse; for "_cmp" it keeps "za_campaign".
const MSRNameMap& MSRInternalToPublicEventNames();
// The only reserved public name the application may log itself: "ad_impression".
const MSRNameMap& MSRAllowedPublicToInternalEventNames();
// Error code of the "_err" parameter -> its name ("InvalidParameterValue" for 4).
const std::map<std::int64_t, std::string>& MSRErrorCodeNames();

// Events that may carry an "items" array.
bool MSRIsEcommerceArrayEventName(std::string_view name);
// The standard parameter names of an item.
bool MSRIsEcommerceItemParameterName(std::string_view name);
// Events that count as conversions.
bool MSRIsConversionEventName(std::string_view name);

// Error codes of the "_err" parameter.
enum MSREventErrorCode : std::int64_t {
  kMSRErrorCodeNoError = 0,
  kMSRErrorCodeInvalidEventName = 2,
  kMSRErrorCodeInvalidParameterName = 3,
  kMSRErrorCodeInvalidParameterValue = 4,
  kMSRErrorCodeParameterLimitReached = 5,
  kMSRErrorCodeInvalidUserPropertyName = 6,
  kMSRErrorCodeUserPropertyValueTooLong = 7,
  kMSRErrorCodeConversionEventLimitReached = 10,
  kMSRErrorCodeEventIsBlocked = 11,
  kMSRErrorCodeEventNameIsReserved = 13,
  kMSRErrorCodeParameterNameIsReserved = 14,
  kMSRErrorCodeUserPropertyNameIsReserved = 15,
  kMSRErrorCodeTooManyExtraParamEvents = 17,
  kMSRErrorCodeValueIsNotNumeric = 18,
  kMSRErrorCodeCurrencyCodeIsMissingOrInvalid = 19,
  kMSRErrorCodeInvalidArrayParamName = 20,
  kMSRErrorCodeInvalidArrayParamEventName = 21,
  kMSRErrorCodeInvalidArrayParamNesting = 22,
  kMSRErrorCodeCustomParamsInArrayElement = 23,
};
