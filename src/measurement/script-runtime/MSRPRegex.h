// Regular expressions of the string methods: ICU syntax, no options, with a bound on matching work so that a
// catastrophic pattern from a downloaded program ends with an error instead of stalling the engine.
#pragma once

#include "measurement/script-runtime/MSRPErrors.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

struct URegularExpression;

inline constexpr const char* kMSRPRegexErrorDomain = "org.unicode.icu.regex";

struct MSRPRegexMatch {
  size_t start;
  size_t length;
};

// The first match of the pattern in the text; none when there is no match. An invalid pattern or a match
// that runs out of its time limit reports the engine's error (domain above, the ICU error code). Inside a
// running program the work is charged to the program's context (MSRPExecutionContext).
std::optional<MSRPRegexMatch> MSRPRegexFirstMatch(const std::u16string& pattern, const std::u16string& text,
                                                  MSRPError& error);

// The patterns one runtime has compiled, by their text, so that rules that match every event against the
// same patterns compile each of them once. Only short patterns are kept, and a bounded number of them: a
// full cache starts over.
class MSRPRegexCache {
 public:
  static constexpr size_t kMaximumPatterns = 64;
  static constexpr size_t kMaximumPatternLength = 1024;

  struct Closer {
    void operator()(URegularExpression* regex) const;
  };
  using Compiled = std::unique_ptr<URegularExpression, Closer>;

  // The compiled pattern of that text, or null.
  URegularExpression* find(const std::u16string& pattern) const;
  // Keeps a pattern compiled from that text when it is short enough; answers the pattern either way, owned
  // by the cache or left in `compiled`.
  URegularExpression* keep(const std::u16string& pattern, Compiled& compiled);

 private:
  std::unordered_map<std::u16string, Compiled> patterns_;
};
