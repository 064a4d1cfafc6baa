#pragma once
// Strict decimal numbers for audience number filters, secure random integers, and the fixed map from
// public to internal event parameter names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// A decimal number of at most 38 significant digits, as parsed from its text.
struct MSRDecimalNumber {
  bool negative = false;
  std::string digits;     // significant digits without leading zeros; "0" for zero
  std::int32_t exponent = 0;  // value = digits × 10^exponent
  double doubleValue() const;
  // Plain notation without exponent: "1.5", "-0.5", "100".
  std::string description() const;
  bool operator==(const MSRDecimalNumber&) const = default;
};

// YES for a non-empty string matching ^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$.
bool MSRIsDecimalNumberString(std::string_view text);
// The number, or empty with the reason logged (codes 26001 to 26003).
std::optional<MSRDecimalNumber> MSRDecimalNumberFromString(std::string_view text);

class MSRNumericUtil {
 public:
  // Eight bytes of the system's secure random source; 0 (logged, 26004) when it fails.
  static std::int64_t randomInt64();
};

// Public event parameter name → internal name (54 entries; several public names share one internal name).
const std::map<std::string, std::string, std::less<>>& MSRPublicToInternalParameterNames();
