/*
 * Parses decimal text and 64-bit integers into a normalized form: a sign, the significant digits
 * without leading or trailing zeros, and a power-of-ten exponent. That form makes equal values
 * share one representation, so comparison is exact. Numbers are ordered by sign first, then by the
 * position of the leading digit, then digit by digit. A separate function reads the same texts as
 * doubles with std::from_chars, turning out-of-range texts into an infinity or zero.
 */
#include "measurement/audiences/MSRAudienceDecimal.h"

#include <charconv>
#include <cmath>

bool MSRAudienceIsDecimalNumberString(std::string_view text) {
  // Only one sign is stripped; a second sign then fails as a non-digit, so "+-5" is rejected.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::size_t intDigits = 0, fracDigits = 0, dots = 0;
  for (char c : text) {
    if (c == '.') {
      // A second dot rejects the text, as in "1.2.3".
      if (++dots > 1) return false;
    } else if (c >= '0' && c <= '9') {
      (dots == 0 ? intDigits : fracDigits)++;
    } else {
      // Any other character rejects the text, including spaces and exponent forms such as "1e5".
      return false;
    }
  }
  // "5", "5.", "5.25", ".25"; not "" or ".".
  return intDigits > 0 || fracDigits > 0;
}

std::optional<MSRAudienceDecimal> MSRAudienceDecimal::fromString(std::string_view text) {
  if (!MSRAudienceIsDecimalNumberString(text)) return std::nullopt;
  MSRAudienceDecimal number;
  bool negative = false;
  // The text is non-empty here because validation already rejected the empty text.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  std::int64_t exponent = 0;
  bool afterDot = false;
  for (char c : text) {
    if (c == '.') {
      afterDot = true;
      continue;
    }
    // Leading zeros are dropped, but after the dot each one still lowers the exponent: "0.05"
    // gives digits "5" and exponent -2.
    if (digits.empty() && c == '0') {
      if (afterDot) exponent--;
      continue;
    }
    digits.push_back(c);
    // Each kept fraction digit lowers the exponent by one: "12.5" gives digits "125" and exponent
    // -1.
    if (afterDot) exponent--;
  }
  // Trailing zeros move into the exponent: "1200" becomes "12" with exponent 2, and "1.50" becomes
  // "15" with exponent -1.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    exponent++;
  }
  // The default number has digits "0", exponent 0 and no sign, so "-0.0" and "0" compare equal.
  if (digits.empty()) return number;  // zero, whatever its sign
  number.negative_ = negative;
  number.digits_ = std::move(digits);
  number.exponent_ = exponent;
  return number;
}

MSRAudienceDecimal MSRAudienceDecimal::fromInt64(std::int64_t value) {
  // The magnitude through unsigned arithmetic, so that the smallest int64 has one too.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string text = std::to_string(magnitude);
  if (value < 0) text.insert(text.begin(), '-');
  // The dereference cannot fail, because a sign followed by decimal digits always passes
  // validation.
  return *fromString(text);
}

std::strong_ordering MSRAudienceDecimal::operator<=>(const MSRAudienceDecimal& other) const {
  // Zero is recognized by the "0" digits marker that fromString sets.
  const bool zero = digits_ == "0", otherZero = other.digits_ == "0";
  const int sign = zero ? 0 : (negative_ ? -1 : 1);
  const int otherSign = otherZero ? 0 : (other.negative_ ? -1 : 1);
  if (sign != otherSign) return sign <=> otherSign;
  if (sign == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes by the position of the leading digit, then digit by digit.
  const std::int64_t top = static_cast<std::int64_t>(digits_.size()) + exponent_;
  const std::int64_t otherTop = static_cast<std::int64_t>(other.digits_.size()) + other.exponent_;
  std::strong_ordering magnitude = top <=> otherTop;
  if (magnitude == 0) {
    // For an equal top, a lexicographic comparison is exact because trailing zeros were stripped:
    // "12" against "125" is 1.2 against 1.25, and the shorter prefix is less.
    const int compared = digits_.compare(other.digits_);
    magnitude = compared <=> 0;
  }
  // For negative numbers the magnitude ordering is reversed.
  return sign > 0 ? magnitude : 0 <=> magnitude;
}

std::string MSRAudienceDecimal::description() const {
  std::string text = (negative_ ? "-" : "") + digits_;
  // The text shows the internal form, for example "125e-1" for 12.5 and "0" for zero.
  if (exponent_ != 0) text += "e" + std::to_string(exponent_);
  return text;
}

std::optional<double> MSRAudienceDoubleFromDecimalString(std::string_view text) {
  if (!MSRAudienceIsDecimalNumberString(text)) return std::nullopt;
  // The '+' is removed because std::from_chars does not accept a leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Beyond the doubles: a huge text becomes an infinity and a tiny one zero, both of the text's sign,
    // which still compare the right way.
    const bool negative = text.front() == '-';
    // The text is huge when a nonzero digit comes before the dot. When there is no dot, find
    // returns npos and any nonzero digit counts. A 1 followed by 400 zeros gives infinity, while
    // 0.000…1 with its first nonzero digit after the dot gives zero.
    const bool huge = text.find_first_of("123456789") < text.find('.');
    const double magnitude = huge ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
  }
  // Any other error, or text left unread, answers none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
