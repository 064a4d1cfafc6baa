/*
 * Converts text between UTF-8 and UTF-16 code units, and formats and parses numbers without using
 * the process locale. MSRPUtf16 and MSRPUtf8 write U+FFFD in place of malformed input.
 * MSRPNumberText takes the shortest scientific digits from std::to_chars and lays them out in
 * plain or exponent form. MSRPNumberFromText trims the text with MSRPTrimmed, checks the number
 * grammar by hand while building an ASCII copy, and passes that copy to std::from_chars. No state
 * is shared between calls.
 */
#include "measurement/script-runtime/MSRPText.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

std::u16string MSRPUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  // Only the lead byte is skipped, so the bytes after it are read again as new starts: a truncated
  // "\xE2\x82" at the end yields two U+FFFD, because 0x82 is not a valid lead.
  auto bad = [&] { out.push_back(u'\uFFFD'); ++i; };
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Counts continuation bytes from the lead byte; 0x80–0xC1 and 0xF5–0xFF are never accepted as
    // leads.
    int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    // The last continuation byte sits at i + extra, so it must still lie inside the input.
    if (extra < 0 || i + extra >= utf8.size()) {
      bad();
      continue;
    }
    // Keeps the lead byte's payload bits: the mask is 0x1F for one continuation byte, 0x0F for two
    // and 0x07 for three.
    uint32_t cp = c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF, and
    // encoded surrogates.
    if (!ok || cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      bad();
      continue;
    }
    // Splits into a surrogate pair, e.g. U+1F600: 0xF600 gives high 0xD800 + 0x3D = 0xD83D and low
    // 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string MSRPUtf8(std::u16string_view utf16) {
  std::string out;
  // This is only a lower bound: one code unit can take up to three bytes.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    // A high surrogate combines only with an immediately following low one; a lone half of either
    // kind becomes U+FFFD.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string MSRPNumberText(double value) {
  if (std::isnan(value)) {
    return u"NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? u"-Infinity" : u"Infinity";
  }
  // Negative zero compares equal to 0, so it also prints as "0".
  if (value == 0) {
    return u"0";
  }
  // The shortest digits that read back to the same double, laid out by the script language's rules.
  char buffer[64];
  // Without a precision argument, to_chars gives the shortest digits that round-trip, e.g. 123.45
  // becomes "1.2345e+02".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  size_t e = scientific.find('e');
  std::string digits;
  // Drops the point: "1.2345e+02" gives digits "12345", exponent 2, k = 5, n = 3, and the branch
  // at 141 writes "123.45".
  for (size_t i = 0; i < e; ++i) {
    if (scientific[i] != '.') {
      digits.push_back(scientific[i]);
    }
  }
  int exponent = std::atoi(scientific.c_str() + e + 1);
  int k = static_cast<int>(digits.size());
  int n = exponent + 1; // position of the decimal point relative to the digits
  std::string text = value < 0 ? "-" : "";
  if (std::fabs(value) >= 1e21 || std::fabs(value) < 1e-6) {
    text += digits.substr(0, 1);
    if (k > 1) {
      text += "." + digits.substr(1);
    }
    text += exponent < 0 ? "e-" : "e+";
    text += std::to_string(std::abs(exponent));
  } else if (k <= n) {
    // Digits end at or before the point: 1500 gives "15" with n = 4, padded to "1500".
    text += digits + std::string(n - k, '0');
  } else if (n > 0) {
    text += digits.substr(0, n) + "." + digits.substr(n);
  } else {
    // The point comes before all digits: 0.00012 gives exponent -4, n = -3, so "0." + "000" +
    // "12".
    text += "0." + std::string(-n, '0') + digits;
  }
  // The text is pure ASCII, so widening each byte is exact.
  return std::u16string(text.begin(), text.end());
}

bool MSRPIsWhiteSpaceOrNewline(char16_t unit) {
  // Works on a single code unit, so only characters in the Basic Multilingual Plane can match;
  // 0x09–0x0D and 0x85 are added to ICU's white space test.
  return u_isUWhiteSpace(unit) || (unit >= 0x09 && unit <= 0x0D) || unit == 0x85;
}

std::u16string MSRPTrimmed(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && MSRPIsWhiteSpaceOrNewline(text[begin])) {
    ++begin;
  }
  while (end > begin && MSRPIsWhiteSpaceOrNewline(text[end - 1])) {
    --end;
  }
  return std::u16string(text.substr(begin, end - begin));
}

double MSRPNumberFromText(std::u16string_view text) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::u16string trimmed = MSRPTrimmed(text);
  if (trimmed.empty()) {
    return 0;
  }
  // Only these exact spellings are accepted; "+Infinity" fails later because no mantissa digit
  // follows the sign.
  if (trimmed == u"NaN") {
    return nan;
  }
  if (trimmed == u"Infinity") {
    return std::numeric_limits<double>::infinity();
  }
  if (trimmed == u"-Infinity") {
    return -std::numeric_limits<double>::infinity();
  }
  // Grammar: [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa digit.
  std::string ascii;
  size_t i = 0;
  bool negative = false;
  // The sign is kept out of the ASCII copy, because from_chars rejects a leading '+'; it is
  // applied at the end.
  if (trimmed[i] == u'+' || trimmed[i] == u'-') {
    negative = trimmed[i] == u'-';
    ++i;
  }
  size_t mantissaDigits = 0;
  int leadingPosition = 0; // decimal position of the first non-zero digit, relative to the point
  bool seenNonZero = false;
  int integerDigits = 0;
  int zerosAfterPoint = 0;
  while (i < trimmed.size() && trimmed[i] >= u'0' && trimmed[i] <= u'9') {
    if (trimmed[i] != u'0') {
      seenNonZero = true;
    }
    // Counts integer digits from the first non-zero one, so "00120" gives 3.
    if (seenNonZero) {
      ++integerDigits;
    }
    ascii.push_back(static_cast<char>(trimmed[i++]));
    ++mantissaDigits;
  }
  if (i < trimmed.size() && trimmed[i] == u'.') {
    ascii.push_back('.');
    ++i;
    // Either side of the point may be empty ("5." and ".5" parse), but a lone "." has no mantissa
    // digit and gives NaN.
    while (i < trimmed.size() && trimmed[i] >= u'0' && trimmed[i] <= u'9') {
      if (!seenNonZero) {
        // Counts zeros after the point only while no non-zero digit has appeared: "0.0012" gives
        // 2.
        if (trimmed[i] == u'0') {
          ++zerosAfterPoint;
        } else {
          seenNonZero = true;
        }
      }
      ascii.push_back(static_cast<char>(trimmed[i++]));
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) {
    return nan;
  }
  long long exponent = 0;
  if (i < trimmed.size() && (trimmed[i] == u'e' || trimmed[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    bool negativeExponent = false;
    if (i < trimmed.size() && (trimmed[i] == u'+' || trimmed[i] == u'-')) {
      negativeExponent = trimmed[i] == u'-';
      ascii.push_back(static_cast<char>(trimmed[i++]));
    }
    size_t exponentDigits = 0;
    while (i < trimmed.size() && trimmed[i] >= u'0' && trimmed[i] <= u'9') {
      // Stops growing the exponent once it reaches 100000, so the integer cannot overflow; every
      // digit still goes into the copy.
      if (exponent < 100000) {
        exponent = exponent * 10 + (trimmed[i] - u'0');
      }
      ascii.push_back(static_cast<char>(trimmed[i++]));
      ++exponentDigits;
    }
    if (exponentDigits == 0) {
      return nan;
    }
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  // Any trailing character, such as in "12px" or "0x10", makes the whole text NaN.
  if (i != trimmed.size()) {
    return nan;
  }
  double value = 0;
  auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // On result_out_of_range, the position of the leading digit plus the exponent picks the
    // result: "1e400" gives 1 + 400 ≥ 0, so Infinity; "0.001e-400" gives -2 - 400 < 0, so 0.
    leadingPosition = seenNonZero ? (integerDigits > 0 ? integerDigits : -zerosAfterPoint) : 0;
    value = !seenNonZero || leadingPosition + exponent < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) {
    return nan;
  }
  // The sign is applied last, so "-0" yields negative zero.
  return negative ? -value : value;
}
