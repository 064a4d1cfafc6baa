#pragma once
// Gzip compression and expansion of byte buffers over zlib. Compression writes the gzip wrapper (window
// bits 31); expansion accepts gzip or zlib data (the header is detected) and refuses to grow beyond a size
// cap, so a small hostile input cannot exhaust memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kDUUNSDataZlibErrorDomain = "com.duzeva.DUUNSDataZlibErrorDomain";
// User-info keys: the zlib status of a failed step, and the input bytes left after the end of the stream.
inline constexpr const char* kDUUNSDataZlibErrorKey = "DUUNSDataZlibErrorKey";
inline constexpr const char* kDUUNSDataZlibRemainingBytesKey = "DUUNSDataZlibRemainingBytesKey";

enum DUUNSDataZlibErrorCode : int {
  // The input does not fit an unsigned 32-bit length, or the expanded output would exceed the cap.
  kDUUNSDataZlibErrorTooLarge = 1024,
  // zlib refused to initialise or failed a step; the status is under kDUUNSDataZlibErrorKey.
  kDUUNSDataZlibErrorInternal = 1025,
  // The gzip stream ended with input bytes left over; their count is under kDUUNSDataZlibRemainingBytesKey.
  kDUUNSDataZlibErrorDataRemaining = 1026,
};

class DUUGzip {
 public:
  using Data = platform::Value::Data;

  // Largest input either direction accepts: what fits an unsigned 32-bit length.
  static constexpr std::uint64_t kMaxInputSize = 0xFFFFFFFFull;
  // Default cap on expanded output. Callers that know their data is smaller should pass a smaller cap.
  static constexpr std::size_t kDefaultMaxInflatedSize = std::size_t{256} << 20;

  // Empty input gives empty output and no error.
  static platform::Result<Data> duu_dataByGzippingData(std::span<const std::uint8_t> data);
  static platform::Result<Data> duu_dataByInflatingGzippedData(std::span<const std::uint8_t> data,
                                                               std::size_t maxOutputSize = kDefaultMaxInflatedSize);
};
