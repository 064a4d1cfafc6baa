#include "platform/foundation/Base64.h"

#include <array>
#include <cstring>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeReverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& t : table) t = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = makeReverse();

// The two characters of every 12-bit group.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr auto kPairs = makePairs();

}  // namespace

std::string base64Encode(const std::uint8_t* bytes, std::size_t size) {
  // Written into a buffer of the final size, two characters per 12 bits looked up at once: archives of
  // large payloads spend most of their encoding time here.
  std::string out((size + 2) / 3 * 4, '=');
  char* to = out.data();
  std::size_t i = 0;
  // Six bytes (eight characters) per step while a whole eight-byte load stays inside the input.
  for (; i + 8 <= size; i += 6) {
    std::uint64_t n;
    std::memcpy(&n, bytes + i, 8);
    n = __builtin_bswap64(n);  // the first byte in the highest bits
    std::memcpy(to, kPairs[(n >> 52) & 0xFFF].data(), 2);
    std::memcpy(to + 2, kPairs[(n >> 40) & 0xFFF].data(), 2);
    std::memcpy(to + 4, kPairs[(n >> 28) & 0xFFF].data(), 2);
    std::memcpy(to + 6, kPairs[(n >> 16) & 0xFFF].data(), 2);
    to += 8;
  }
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    std::memcpy(to, kPairs[n >> 12].data(), 2);
    std::memcpy(to + 2, kPairs[n & 0xFFF].data(), 2);
    to += 4;
  }
  if (size - i == 1) {
    const std::uint32_t n = bytes[i] << 16;
    to[0] = kAlphabet[(n >> 18) & 63];
    to[1] = kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    to[0] = kAlphabet[(n >> 18) & 63];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      n <<= 6;
      if (j >= digits) continue;  // a padding position, checked below
      const std::int8_t d = kReverse[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return std::nullopt;
      n |= static_cast<std::uint32_t>(d);
    }
    if (last) {
      for (std::size_t j = digits; j < 4; ++j) {
        if (text[i + j] != '=') return std::nullopt;
      }
      // Bits that no output byte carries must be zero, or two texts would decode to the same bytes.
      if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (digits >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (digits == 4) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace platform
