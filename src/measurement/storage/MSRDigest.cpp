/*
 * Computes MD5 digests with GLib's GChecksum and derives two forms from them: a signed 64-bit
 * integer built from the digest's last eight bytes, and 32 lowercase hex digits, produced only for
 * text that passes a UTF-8 check.
 */
#include "measurement/storage/MSRDigest.h"

#include <glib.h>

std::array<std::uint8_t, 16> msr_MD5Data(std::string_view bytes) {
  std::array<std::uint8_t, 16> digest{};
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  return digest;
}

std::int64_t msr_64LeastSignificantBits(std::string_view bytes) {
  const std::string_view tail = bytes.size() > 8 ? bytes.substr(bytes.size() - 8) : bytes;
  std::uint64_t value = 0;
  // Bytes shift in most significant first, so {0x01, 0x02} gives 258; with eight bytes, a first
  // byte of 0x80 or more makes the result negative.
  for (unsigned char byte : tail) value = (value << 8) | byte;
  return static_cast<std::int64_t>(value);
}

std::int64_t msr_64LSBMD5(std::string_view bytes) {
  const auto digest = msr_MD5Data(bytes);
  return msr_64LeastSignificantBits(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> msr_MD5String(std::string_view text) {
  // Text that is not UTF-8 cannot be encoded as such.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. Any other lead byte, or a sequence running past the end, rejects the text.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      // Each following byte must be 10xxxxxx: C3 A9 passes, since C3>>5 is 6 and A9&0xC0 is 0x80.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += length;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : msr_MD5Data(text)) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}
