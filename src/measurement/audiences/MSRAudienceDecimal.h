#pragma once
// Exact decimal numbers for the number filters of audiences: comparison values arrive as decimal text and
// integer values and event counts are compared with them exactly, never through a double.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class MSRAudienceDecimal {
 public:
  // The number of a text accepted by MSRAudienceIsDecimalNumberString; none for any other text.
  static std::optional<MSRAudienceDecimal> fromString(std::string_view text);
  static MSRAudienceDecimal fromInt64(std::int64_t value);

  std::strong_ordering operator<=>(const MSRAudienceDecimal& other) const;
  bool operator==(const MSRAudienceDecimal& other) const { return (*this <=> other) == 0; }
  std::string description() const;

 private:
  bool negative_ = false;
  std::string digits_ = "0";  // significant digits, no leading or trailing zeros; "0" for zero
  std::int64_t exponent_ = 0;  // value = digits × 10^exponent
};

// YES for a non-empty text matching ^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$.
bool MSRAudienceIsDecimalNumberString(std::string_view text);
// The double of a decimal text, read independently of the process locale; none for any other text.
std::optional<double> MSRAudienceDoubleFromDecimalString(std::string_view text);
