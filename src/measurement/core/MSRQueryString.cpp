/*
 * Converts text for URLs and counts text by Unicode scalar. The encoders percent-escape every byte
 * outside a fixed allowed set, and msr_queryString joins a dictionary's keys and values into
 * "k=v&k=v". msr_stringByUnescapingFromURLArgument reverses the escaping and refuses any result
 * that is not valid UTF-8. msr_dictionaryWithHttpArgumentsString splits a query and unescapes each
 * of its pairs. decodeUtf8 is shared by the validity check and by the scalar counting and
 * conversion.
 */
#include "measurement/core/MSRQueryString.h"

#include <vector>

namespace {

// One UTF-8 sequence at text[at]: its scalar value and length; a malformed byte counts as one character.
struct Decoded {
  char32_t scalar;
  std::size_t length;
  bool valid;
};

Decoded decodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  // The lead byte sets the length, for example 0xC3 (110xxxxx) gives 2. A continuation byte or a
  // byte of 0xF8 or above gives 0 and is treated as malformed.
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1, false};
  char32_t scalar = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    scalar = (scalar << 6) | (byte(at + k) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates. C3 A9 decodes to 0xE9 and passes.
  // C0 80 decodes to 0, which is below 0x80, and is rejected.
  if (scalar < kMinimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {scalar, length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decodeUtf8(text, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

bool isQueryAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Keeps the reserved sub-delimiters together with ':', '@', '/' and '?'. Any other byte,
  // including each byte of a multi-byte character, is escaped, so a space becomes "%20".
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string MSRPercentEncodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isQueryAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string MSRPercentEncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Uses the same set as the query encoder except for '/' and '?', so that a segment cannot
    // split the path.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string msr_queryString(const platform::Value::Dict& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += "&";
    out += MSRPercentEncodeQueryComponent(key) + "=" + MSRPercentEncodeQueryComponent(value.description());
  }
  return out;
}

std::optional<std::string> msr_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A '%' needs two more characters. "%4" at the end of the text returns nothing.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::map<std::string, std::string> msr_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto amp = text.find('&', start);
    parts.push_back(text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::map<std::string, std::string> arguments;
  // From last to first, so that for a repeated key the first occurrence is stored last and wins.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    const auto equals = it->find('=');
    const std::string_view rawKey = it->substr(0, equals);
    const std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : it->substr(equals + 1);
    arguments[msr_stringByUnescapingFromURLArgument(rawKey).value_or("")] =
        msr_stringByUnescapingFromURLArgument(rawValue).value_or("");
  }
  return arguments;
}

std::uint64_t msr_UTF32Length(std::string_view text) {
  std::uint64_t count = 0;
  // A malformed byte advances by one, so each bad byte counts as one scalar.
  for (std::size_t at = 0; at < text.size(); ++count) at += decodeUtf8(text, at).length;
  return count;
}

std::size_t msr_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::uint64_t maxBytes) {
  std::size_t written = 0;
  // Writes each scalar as four little-endian bytes and stops before a scalar that would not fit,
  // so the result is a multiple of 4. A malformed byte is written as U+FFFD.
  for (std::size_t at = 0; at < text.size() && written + 4 <= maxBytes;) {
    const Decoded d = decodeUtf8(text, at);
    for (int shift = 0; shift < 32; shift += 8) buffer[written++] = static_cast<std::uint8_t>(d.scalar >> shift);
    at += d.length;
  }
  return written;
}
