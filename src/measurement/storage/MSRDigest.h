#pragma once
// MD5 digests of the engine: the upload checksum and the fingerprint of bundle metadata (which the database
// computes, hence here, below the core). Identity of content, not security.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The 16-byte MD5 digest of the bytes.
std::array<std::uint8_t, 16> msr_MD5Data(std::string_view bytes);
// The last eight bytes read as a big-endian signed 64-bit integer; fewer bytes are read whole.
std::int64_t msr_64LeastSignificantBits(std::string_view bytes);
// Bytes 8 to 15 of the MD5 digest, big-endian, signed.
std::int64_t msr_64LSBMD5(std::string_view bytes);
// 32 lowercase hexadecimal digits of the MD5 of the UTF-8 text; empty when the text is not valid UTF-8.
std::optional<std::string> msr_MD5String(std::string_view text);
