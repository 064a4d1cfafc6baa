#pragma once
// Standard base64 (RFC 4648 alphabet, with padding). Decoding is strict: no white space, padding only at
// the end, and unused bits zero, so every byte string has exactly one text and the reverse holds too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(const std::uint8_t* bytes, std::size_t size);
inline std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  return base64Encode(bytes.data(), bytes.size());
}
// Empty when the text is not canonical base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
