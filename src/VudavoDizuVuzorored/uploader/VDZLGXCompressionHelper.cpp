#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

#include <limits>
#include <string>
#include <zlib.h>

namespace {
constexpr size_t kOutputStep = 1024;
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;
} // namespace

std::optional<std::vector<uint8_t>> VDZLGXCompressionHelper::gzippedData(std::span<const uint8_t> data) {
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

bool VDZLGXCompressionHelper::isGzipped(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}
