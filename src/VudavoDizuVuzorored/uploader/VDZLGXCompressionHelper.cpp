/*
 * Gzip-compresses bytes with zlib, either from one contiguous buffer or from pieces a caller
 * pushes through a write callback, and recognises gzip data by its first two bytes. Both
 * compressors use the same deflate settings and collect output through a fixed stack window
 * appended to a growing vector. Both return nullopt on empty, oversized or failed input.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

#include <algorithm>
#include <limits>
#include <string>
#include <zlib.h>

namespace {
constexpr size_t kOutputStep = 1024;
// 15 window bits plus 16, which makes zlib write a gzip header and trailer instead of a zlib
// wrapper.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;
} // namespace

std::optional<std::vector<uint8_t>> VDZLGXCompressionHelper::gzippedData(std::span<const uint8_t> data) {
  // The input is capped at 32 bits because it is handed to zlib in a single avail_in count.
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::vector<uint8_t> output;
  output.reserve(data.size() / 4);
  uint8_t window[kOutputStep];
  int status = Z_OK;
  // With Z_FINISH, each call fills at most 1024 output bytes and returns Z_OK while more remains,
  // so the loop drains the window until Z_STREAM_END. Any other status, including Z_BUF_ERROR,
  // abandons the stream.
  while (status != Z_STREAM_END) {
    stream.next_out = window;
    stream.avail_out = kOutputStep;
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END) {
      deflateEnd(&stream);
      return std::nullopt;
    }
    output.insert(output.end(), window, window + (kOutputStep - stream.avail_out));
  }
  if (stream.avail_in != 0) {
    vdzlgx_log::write(vdzlgx_log::kCodeUploaderError, vdzlgx_log::kLevelError,
                      "(VDZLGXCompressionHelper:80) : Should have finished deflating without using all input, " +
                          std::to_string(stream.avail_in) + " bytes left");
  }
  deflateEnd(&stream);
  return output;
}

std::optional<std::vector<uint8_t>> VDZLGXCompressionHelper::gzippedPieces(
    size_t totalSize, const std::function<void(const std::function<void(std::span<const uint8_t>)>& write)>& feed) {
  if (totalSize == 0 || totalSize > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::vector<uint8_t> output;
  output.reserve(totalSize / 4);
  uint8_t window[16 * kOutputStep];
  bool failed = false;
  size_t fed = 0;
  // Sets the input, then calls deflate until it is done with it. For Z_FINISH that means until the
  // stream ends; otherwise, until a call leaves free space in the window, which shows all input
  // was taken.
  auto run = [&](const uint8_t* bytes, size_t count, int flush) {
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = static_cast<uInt>(count);
    int status = Z_OK;
    do {
      stream.next_out = window;
      stream.avail_out = sizeof window;
      status = deflate(&stream, flush);
      // Z_BUF_ERROR only means no progress was possible, as when the previous call exactly filled
      // the window, so it is not treated as a failure.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        failed = true;
        return;
      }
      output.insert(output.end(), window, window + (sizeof window - stream.avail_out));
    } while (flush == Z_FINISH ? status != Z_STREAM_END : stream.avail_out == 0);
  };
  feed([&](std::span<const uint8_t> piece) {
    // Once a run has failed, later pieces are dropped and no longer counted.
    if (failed || piece.empty()) return;
    fed += piece.size();
    // Pieces may exceed what one call of deflate takes.
    for (size_t at = 0; at < piece.size() && !failed;) {
      const size_t count = std::min<size_t>(piece.size() - at, std::numeric_limits<uInt>::max());
      run(piece.data() + at, count, Z_NO_FLUSH);
      at += count;
    }
  });
  if (!failed) run(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  // A feed that wrote more or fewer bytes than totalSize also gives nullopt, even though the
  // compressed stream was finished.
  if (failed || fed != totalSize) {
    return std::nullopt;
  }
  return output;
}

bool VDZLGXCompressionHelper::isGzipped(std::span<const uint8_t> data) {
  // Checks only the two gzip magic bytes, 0x1F 0x8B.
  return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}
