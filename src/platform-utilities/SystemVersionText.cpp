/*
 * Turns version numbers, or the leading numbers of a version text, into the telemetry's version
 * text, leaving out a patch of 0.
 */
#include "platform-utilities/SystemVersionText.h"

#include <cctype>
#include <limits>
#include <optional>

#include "platform/foundation/Format.h"

namespace duu_environment {
namespace {

// A run of digits as a number, saturating; nothing when there is no digit.
std::optional<long> leadingNumber(std::string_view& s) {
  // Requires a digit at the front, so a text such as "rc1" gives nothing and is left as it was.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  long value = 0;
  while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
    int digit = s.front() - '0';
    // Saturates at the largest long instead of overflowing, while still consuming the remaining
    // digits.
    value = value > (std::numeric_limits<long>::max() - digit) / 10 ? std::numeric_limits<long>::max()
                                                                     : value * 10 + digit;
    s.remove_prefix(1);
  }
  return value;
}

}  // namespace

std::string systemVersionText(long major, long minor, long patch) {
  if (patch != 0) return platform::format("%ld.%ld.%ld", major, minor, patch);
  return platform::format("%ld.%ld", major, minor);
}

std::string systemVersionText(std::string_view text) {
  long parts[3] = {0, 0, 0};
  auto major = leadingNumber(text);
  if (!major) return "0.0";
  parts[0] = *major;
  // Takes at most a minor and a patch, each only after a dot that more text follows:
  // "6.1.0-18-amd64" gives 6, 1 and 0, so "6.1", while "14." stops at the lone dot and gives
  // "14.0".
  for (int i = 1; i < 3 && text.size() > 1 && text.front() == '.'; ++i) {
    text.remove_prefix(1);
    auto next = leadingNumber(text);
    if (!next) break;
    parts[i] = *next;
  }
  return systemVersionText(parts[0], parts[1], parts[2]);
}

}  // namespace duu_environment
