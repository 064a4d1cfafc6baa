#pragma once
// Turns incoming parameter dictionaries into valid values, and records what had to be dropped as error
// parameters: "_err" (the first error code found), "_ev" (the offending name, trimmed) and "_el" (the
// offending value's length). Also the value-and-currency rule of monetary events and the error event "_err"
// through which the engine reports misuse of its API.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/events/MSRValue.h"

class MSRRemoteConfig;

inline constexpr std::string_view kMSRErrorParameter = "_err";
inline constexpr std::string_view kMSRErrorNameParameter = "_ev";
inline constexpr std::string_view kMSRErrorLengthParameter = "_el";

// The configuration whose maxPublicEventParams limits public parameters per event. The engine hands in its
// own; without one, or once it is gone, the default configuration answers.
void MSRSetParameterLimitsConfig(std::weak_ptr<MSRRemoteConfig> config);
std::int32_t MSRMaxPublicEventParams();

// None for no parameters. `eventName` none: no event (default parameters). Item mode sanitises one element
// of an "items" array, where custom public parameters are not allowed.
std::optional<MSRParameters> MSRSanitizeEventParameters(const MSRParameterInput& parameters,
                                                        const std::string* eventName, bool isPublic,
                                                        bool itemMode);
// Default event parameters: no event name, not an item.
std::optional<MSRParameters> MSRSanitizeParameters(const MSRParameterInput& parameters, bool isPublic);

// Whether the name may be a parameter name; on refusal records error 14 (reserved prefix) or 3.
bool MSRValidateParameterName(std::string_view name, bool isPublic, MSRParameters& errorParameters);
// Removes public parameters, those whose names sort last first, until at most `limit` are left; internal
// ones are neither counted nor removed, and in item mode neither are the standard item parameters.
void MSRTrimParametersToLimit(MSRParameters& parameters, std::int32_t limit, bool itemMode);
void MSRTrimDefaultEventParameters(MSRParameters& parameters, std::int32_t limit);
std::uint32_t MSRCountCustomParameters(const MSRParameters& parameters, bool itemMode);
// A "value" needs a numeric value and a valid "currency"; otherwise "value" is removed, error 18 or 19
// recorded, and the answer is NO.
bool MSRValidateValueAndCurrency(MSRParameters& parameters);

void MSRSetErrorCodeIfAbsent(MSRParameters& parameters, std::int64_t code);
// Records the error with its details unless an error, name or length is already recorded.
void MSRRecordParameterError(MSRParameters& parameters, std::int64_t code, const std::string* name,
                             std::int64_t maxLength, const platform::Value* value);
// "_ev" = the name (none: "(nil)"), trimmed to maxLength code points plus "..."; "_el" = the length of the
// value when one is given. Nothing when "_ev" or "_el" is already there.
void MSRAddErrorDetails(MSRParameters& parameters, const std::string* name, std::int64_t maxLength,
                        const platform::Value* value);
// Maps a failure of the array check to its error (10 -> 21 with the event name; 11 -> 20, 12 -> 17,
// 13 -> 22 with the parameter name).
void MSRRecordArrayParameterError(MSRParameters& parameters, std::int64_t failureCode, std::string_view paramName,
                                  const std::string* eventName);

// Non-empty and not starting with "_"; an empty name is logged (18003).
bool MSRIsPublicName(std::string_view name);
bool MSRIsNotErrorEventName(std::string_view name);
bool MSRHasScreenParameters(const MSRParameters& parameters);
MSRParameters MSRScreenParametersFromParameters(const MSRParameters& parameters);

// Where error events go: the analytics facade's internal-event entry (origin, name, parameters).
using MSRInternalEventLogger =
    std::function<void(const std::string& origin, const std::string& name, const MSRParameters& parameters)>;
// The parameters of the error event for that code, none for code 0. Details are added when a value is given
// and it is a string longer than maxLength code points, or the code is 4 or 7.
std::optional<MSRParameters> MSRErrorEventParameters(std::int64_t code, const std::string* name,
                                                     std::int64_t maxLength, const platform::Value* value);
void MSRLogErrorEvent(const MSRInternalEventLogger& logger, std::int64_t code);
void MSRLogErrorEventWithDetails(const MSRInternalEventLogger& logger, std::int64_t code, const std::string* name,
                                 std::int64_t maxLength, const platform::Value* value);
