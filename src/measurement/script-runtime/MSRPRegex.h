// Regular expressions of the string methods: ICU syntax, no options, with a bound on matching work so that a
// catastrophic pattern from a downloaded program ends with an error instead of stalling the engine.
#pragma once

#include "measurement/script-runtime/MSRPErrors.h"

#include <optional>
#include <string>

inline constexpr const char* kMSRPRegexErrorDomain = "org.unicode.icu.regex";

struct MSRPRegexMatch {
  size_t start;
  size_t length;
};

// The first match of the pattern in the text; none when there is no match. An invalid pattern or a match
// that runs out of its time limit reports the engine's error (domain above, the ICU error code).
std::optional<MSRPRegexMatch> MSRPRegexFirstMatch(const std::u16string& pattern, const std::u16string& text,
                                                  MSRPError& error);
