#include "measurement/audiences/MSRAudienceRegex.h"

#include <unicode/uregex.h>
#include <unicode/unistr.h>

namespace {

// ICU's match steps (about a millisecond each); counted work rather than the clock decides, so a pattern
// fails the same way on a slow machine. The same bounds as the string methods of the script runtime.
constexpr int32_t kTimeLimit = 300;
constexpr int32_t kStackLimit = 1 << 20;

}  // namespace

std::shared_ptr<MSRAudienceRegex> MSRAudienceRegex::compile(const std::string& pattern, bool caseSensitive,
                                                            std::string* errorText) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* regex = uregex_open(source.getBuffer(), source.length(),
                                          caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, &parseError, &status);
  if (U_SUCCESS(status)) {
    uregex_setTimeLimit(regex, kTimeLimit, &status);
    uregex_setStackLimit(regex, kStackLimit, &status);
  }
  if (U_FAILURE(status)) {
    if (regex != nullptr) uregex_close(regex);
    if (errorText != nullptr) *errorText = u_errorName(status);
    return nullptr;
  }
  return std::shared_ptr<MSRAudienceRegex>(new MSRAudienceRegex(regex));
}

MSRAudienceRegex::~MSRAudienceRegex() { uregex_close(regex_); }

std::optional<bool> MSRAudienceRegex::findsMatch(const std::string& text) {
  icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(regex_, subject.getBuffer(), subject.length(), &status);
  const bool found = U_SUCCESS(status) && uregex_find(regex_, 0, &status);
  // The text belongs to this call only.
  UErrorCode reset = U_ZERO_ERROR;
  uregex_setText(regex_, u"", 0, &reset);
  if (U_FAILURE(status)) return std::nullopt;
  return found;
}
