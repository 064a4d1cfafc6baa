#include "measurement/script-runtime/MSRPRegex.h"

#include "measurement/script-runtime/MSRPExecutionContext.h"

#include <unicode/uregex.h>

#include <algorithm>

namespace {

// Matching work is counted in ICU's match steps (10000 units of the matcher's work each), not by the clock,
// so a pattern fails the same way on a slow machine. A running program's context keeps the steps left for
// the event and is charged the steps each match reports (none for one that ends before its first step),
// plus one step for each pattern it compiles; outside a program one match gets the per-call limit.
constexpr int32_t kStackLimit = 1 << 20;

UBool recordSteps(const void* context, int32_t steps) {
  *static_cast<int32_t*>(const_cast<void*>(context)) = steps;
  return true;
}

platform::Error regexError(UErrorCode status) { return platform::Error(kMSRPRegexErrorDomain, status); }

MSRPRegexCache::Compiled compile(const std::u16string& pattern, MSRPError& error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  MSRPRegexCache::Compiled regex(
      uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), 0, &parseError, &status));
  uregex_setStackLimit(regex.get(), kStackLimit, &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    regex.reset();
  }
  return regex;
}

// A kept pattern must not point into the text or the step count of a call that has ended.
struct CallEnded {
  URegularExpression* regex;
  ~CallEnded() {
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex, u"", 0, &status);
    uregex_setMatchCallback(regex, nullptr, nullptr, &status);
  }
};

} // namespace

void MSRPRegexCache::Closer::operator()(URegularExpression* regex) const { uregex_close(regex); }

URegularExpression* MSRPRegexCache::find(const std::u16string& pattern) const {
  if (pattern.size() > kMaximumPatternLength) {
    return nullptr;
  }
  auto found = patterns_.find(pattern);
  return found == patterns_.end() ? nullptr : found->second.get();
}

URegularExpression* MSRPRegexCache::keep(const std::u16string& pattern, Compiled& compiled) {
  if (pattern.size() > kMaximumPatternLength) {
    return compiled.get();
  }
  if (patterns_.size() >= kMaximumPatterns) {
    patterns_.clear();
  }
  URegularExpression* regex = compiled.get();
  patterns_[pattern] = std::move(compiled);
  return regex;
}

std::optional<MSRPRegexMatch> MSRPRegexFirstMatch(const std::u16string& pattern, const std::u16string& text,
                                                  MSRPError& error) {
  MSRPExecutionContext* context = MSRPExecutionContext::current();
  MSRPRegexCache::Compiled compiledNow;
  URegularExpression* regex = context ? context->regexCache().find(pattern) : nullptr;
  if (regex == nullptr) {
    if (context && context->regexStepsLeft() <= 0) {
      error = regexError(U_REGEX_TIME_OUT);
      return std::nullopt;
    }
    compiledNow = compile(pattern, error);
    if (context) context->chargeRegexSteps(1);
    if (!compiledNow) {
      return std::nullopt;
    }
    regex = context ? context->regexCache().keep(pattern, compiledNow) : compiledNow.get();
  }
  CallEnded ended{regex};

  // A match may always take up to its first step: one that ends before it costs nothing.
  const int32_t limit = context ? std::clamp(context->regexStepsLeft(), 1, MSRPExecutionContext::kRegexStepsPerCall)
                                : MSRPExecutionContext::kRegexStepsPerCall;
  UErrorCode status = U_ZERO_ERROR;
  int32_t steps = 0;
  uregex_setTimeLimit(regex, limit, &status);
  uregex_setMatchCallback(regex, recordSteps, &steps, &status);
  uregex_setText(regex, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  bool found = uregex_find(regex, 0, &status);
  if (context) context->chargeRegexSteps(status == U_REGEX_TIME_OUT ? limit : steps);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  if (!found) {
    return std::nullopt;
  }
  int32_t start = uregex_start(regex, 0, &status);
  int32_t end = uregex_end(regex, 0, &status);
  if (U_FAILURE(status)) {
    error = regexError(status);
    return std::nullopt;
  }
  return MSRPRegexMatch{static_cast<size_t>(start), static_cast<size_t>(end - start)};
}
