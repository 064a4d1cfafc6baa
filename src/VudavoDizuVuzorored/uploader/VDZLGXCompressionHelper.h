// Gzip compression of upload bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

class VDZLGXCompressionHelper {
 public:
  // The gzip form of the data; nothing for empty input, input longer than 4,294,967,295 bytes, or a deflate
  // failure.
  static std::optional<std::vector<uint8_t>> gzippedData(std::span<const uint8_t> data);
  // The gzip form of bytes handed over in pieces: `write` calls `feed` with a function that takes one
  // piece; nothing for no input, input longer than 4,294,967,295 bytes, or a deflate failure. Only the
  // compressed output is held, never the whole input.
  static std::optional<std::vector<uint8_t>> gzippedPieces(
      size_t totalSize, const std::function<void(const std::function<void(std::span<const uint8_t>)>& write)>& feed);
  // Whether the data starts with the gzip magic bytes.
  static bool isGzipped(std::span<const uint8_t> data);
};
