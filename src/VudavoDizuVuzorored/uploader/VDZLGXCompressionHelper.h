// Gzip compression of upload bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class VDZLGXCompressionHelper {
 public:
  // The gzip form of the data; nothing for empty input, input longer than 4,294,967,295 bytes, or a deflate
  // failure.
  static std::optional<std::vector<uint8_t>> gzippedData(std::span<const uint8_t> data);
  // Whether the data starts with the gzip magic bytes.
  static bool isGzipped(std::span<const uint8_t> data);
};
