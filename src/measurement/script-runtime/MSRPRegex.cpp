#include "measurement/script-runtime/MSRPRegex.h"

#include <unicode/uregex.h>

#include <memory>

namespace {

// In ICU's match steps (about a millisecond each on a current machine); the count of steps, not the clock,
// decides, so a pattern fails the same way on a slow machine.
constexpr int32_t kTimeLimit = 300;
constexpr int32_t kStackLimit = 1 << 20;

struct RegexCloser {
  void operator()(URegularExpression* regex) const { uregex_close(regex); }
};

platform::Error regexError(UErrorCode status) { return platform::Error(kMSRPRegexErrorDomain, status); }

} // namespace

std::optional<MSRPRegexMatch> MSRPRegexFirstMatch(const std::u16string& pattern, const std::u16string& text,
                                                  MSRPError& error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<URegularExpression, RegexCloser> regex(
      uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), 0, &parseError, &status));
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  uregex_setTimeLimit(regex.get(), kTimeLimit, &status);
  uregex_setStackLimit(regex.get(), kStackLimit, &status);
  uregex_setText(regex.get(), text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  bool found = uregex_find(regex.get(), 0, &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  if (!found) {
    return std::nullopt;
  }
  int32_t start = uregex_start(regex.get(), 0, &status);
  int32_t end = uregex_end(regex.get(), 0, &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  return MSRPRegexMatch{static_cast<size_t>(start), static_cast<size_t>(end - start)};
}
