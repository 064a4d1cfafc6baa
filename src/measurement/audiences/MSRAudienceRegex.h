#pragma once
// A compiled regular expression of an audience string filter (ICU syntax). Matching is bounded in work, so
// that a catastrophic pattern from a downloaded configuration ends as "not evaluated" instead of stalling
// the worker queue.
#include <memory>
#include <optional>
#include <string>

struct URegularExpression;

class MSRAudienceRegex {
 public:
  // The compiled expression, or the ICU error text when the pattern does not compile.
  static std::shared_ptr<MSRAudienceRegex> compile(const std::string& pattern, bool caseSensitive,
                                                   std::string* errorText);
  ~MSRAudienceRegex();
  MSRAudienceRegex(const MSRAudienceRegex&) = delete;
  MSRAudienceRegex& operator=(const MSRAudienceRegex&) = delete;

  // Whether a match occurs anywhere in the text; none when matching ran out of its limits.
  std::optional<bool> findsMatch(const std::string& text);

 private:
  explicit MSRAudienceRegex(URegularExpression* regex) : regex_(regex) {}
  URegularExpression* regex_;
};
