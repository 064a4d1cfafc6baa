#include "measurement/script-runtime/MSRPRegex.h"

#include "measurement/script-runtime/MSRPExecutionContext.h"

#include <unicode/uregex.h>

#include <algorithm>
#include <memory>

namespace {

// Work is counted in ICU's match steps (about a millisecond each on a current machine), not by the clock, so
// a pattern fails the same way on a slow machine. A running program's context keeps the steps left for the
// event; outside a program one match gets the per-call limit.
constexpr int32_t kStackLimit = 1 << 20;

UBool recordSteps(const void* context, int32_t steps) {
  *static_cast<int32_t*>(const_cast<void*>(context)) = steps;
  return true;
}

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
  MSRPExecutionContext* context = MSRPExecutionContext::current();
  const int32_t limit = context ? context->regexStepsLeft() : MSRPExecutionContext::kRegexStepsPerCall;
  if (limit <= 0) {
    error = regexError(U_REGEX_TIME_OUT);
    return std::nullopt;
  }
  int32_t steps = 0;
  uregex_setTimeLimit(regex.get(), limit, &status);
  uregex_setMatchCallback(regex.get(), recordSteps, &steps, &status);
  uregex_setStackLimit(regex.get(), kStackLimit, &status);
  uregex_setText(regex.get(), text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  bool found = uregex_find(regex.get(), 0, &status);
  if (context) context->chargeRegexSteps(status == U_REGEX_TIME_OUT ? limit : steps);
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
