/*
 * Checks a string as a URL before wrapping it. parse first requires a scheme: a letter, then
 * letters, digits, '+', '-' or '.' up to a colon. It then walks every character, accepting only
 * the listed URL characters and rejecting a percent sign that is not followed by two hex digits.
 * query later slices the stored text.
 */
#include "measurement/reporters/MSRLinkURL.h"

#include <cctype>
#include <cstring>

namespace {

bool isURLCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  // The c != 0 test is needed because strchr also finds the terminating null of its set, so a zero
  // byte would otherwise pass as a URL character.
  return c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

bool hasScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<MSRLinkURL> MSRLinkURL::parse(std::string_view text) {
  if (text.empty() || !hasScheme(text)) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isURLCharacter(c)) return std::nullopt;
    // i + 2 >= size rejects a truncated escape. For example, "a:%4" has size 4 and '%' at 2, and 2
    // + 2 >= 4 rejects it.
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return std::nullopt;
    }
  }
  return MSRLinkURL(std::string(text));
}

std::string MSRLinkURL::query() const {
  const auto question = text_.find('?');
  if (question == std::string::npos) return {};
  const auto hash = text_.find('#', question);
  // For "x:/p?a=1#f", question is 4 and hash is 8, so the length is 8 - 4 - 1 = 3 and the result
  // is "a=1".
  return text_.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
}
