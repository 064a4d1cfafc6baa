#include "platform-utilities/DUUGzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Value;

namespace {

constexpr int kGzipWindowBits = 15 + 16;        // gzip header and trailer instead of the zlib wrapper
constexpr int kAutoDetectWindowBits = 15 + 32;  // accept a gzip or a zlib header
constexpr int kMemoryLevel = 8;

Error zlibError(int status, const char* message) {
  Value::Dict info{{kDUUNSDataZlibErrorKey, Value(status)}};
  if (message) info.emplace(platform::kLocalizedDescriptionKey, Value(message));
  return Error(kDUUNSDataZlibErrorDomain, kDUUNSDataZlibErrorInternal, std::move(info));
}

Error tooLargeError(const std::string& description) {
  return Error::withDescription(kDUUNSDataZlibErrorDomain, kDUUNSDataZlibErrorTooLarge, description);
}

// zlib counts in 32-bit windows; a buffer larger than that is handed over in slices.
uInt window(std::size_t available) { return static_cast<uInt>(std::min<std::size_t>(available, UINT_MAX)); }

// A first guess of the expanded size. A gzip stream ends with its expanded size modulo 2^32, which is
// only a hint (the data may be hostile, or zlib-wrapped, or hold several members): it is believed up to
// the most deflate can expand (about 1032:1), else four times the input is tried.
std::size_t initialCapacity(std::span<const std::uint8_t> data) {
  const std::size_t fallback = data.size() * 4;
  if (data.size() < 18 || data[0] != 0x1F || data[1] != 0x8B) return fallback;
  const std::uint8_t* tail = data.data() + data.size() - 4;
  std::size_t hinted = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 | std::size_t{tail[2]} << 16 |
                       std::size_t{tail[3]} << 24;
  if (hinted == 0 || hinted / 1032 > data.size()) return fallback;
  return hinted + 1;  // room to see that the stream ends there
}

// A compressor's state is about a quarter of a megabyte: making and freeing one per call dominated the
// cost of compressing small bodies (the heap grew and shrank, and the fresh pages had to be cleared).
// A few finished compressors are kept and reset for the next call, which gives the same output.
struct Deflater {
  z_stream stream{};
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&stream); }
};

constexpr std::size_t kMaxIdleDeflaters = 2;

struct DeflaterCache {
  std::mutex mutex;
  std::vector<std::unique_ptr<Deflater>> idle;
};

DeflaterCache& deflaterCache() {
  static auto* cache = new DeflaterCache;  // never destroyed: compressing may go on during exit
  return *cache;
}

// A compressor ready for a new gzip stream, or the zlib status of the failure to make one.
Result<std::unique_ptr<Deflater>> takeDeflater() {
  {
    auto& cache = deflaterCache();
    std::lock_guard lock(cache.mutex);
    if (!cache.idle.empty()) {
      auto deflater = std::move(cache.idle.back());
      cache.idle.pop_back();
      return deflater;
    }
  }
  auto deflater = std::make_unique<Deflater>();
  const int status = deflateInit2(&deflater->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                  kMemoryLevel, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    deflater->stream = z_stream{};  // nothing to end
    return zlibError(status, nullptr);
  }
  return deflater;
}

// Keeps a compressor for a later call when it can be reset; otherwise it is freed.
void returnDeflater(std::unique_ptr<Deflater> deflater) {
  if (deflateReset(&deflater->stream) != Z_OK) return;
  auto& cache = deflaterCache();
  std::lock_guard lock(cache.mutex);
  if (cache.idle.size() < kMaxIdleDeflaters) cache.idle.push_back(std::move(deflater));
}

}  // namespace

Result<DUUGzip::Data> DUUGzip::duu_dataByGzippingData(std::span<const std::uint8_t> data) {
  if (data.empty()) return Data{};
  if (data.size() > kMaxInputSize) {
    return tooLargeError(platform::format("Cannot compress %lu bytes: the input is larger than 4 GiB - 1 bytes",
                                          data.size()));
  }
  auto taken = takeDeflater();
  if (!taken) return taken.error();
  std::unique_ptr<Deflater> deflater = std::move(*taken);
  z_stream& stream = deflater->stream;
  int status = Z_OK;

  // The bound is large enough for one finishing call; the loop only matters for slices beyond 4 GiB.
  Data out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
    stream.next_out = out.data() + produced;
    uInt offered = window(out.size() - produced);
    stream.avail_out = offered;
    status = deflate(&stream, Z_FINISH);
    produced += offered - stream.avail_out;
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) return zlibError(status, nullptr);  // the compressor is freed, not kept
  }
  returnDeflater(std::move(deflater));
  out.resize(produced);
  return out;
}

Result<DUUGzip::Data> DUUGzip::duu_dataByInflatingGzippedData(std::span<const std::uint8_t> data,
                                                              std::size_t maxOutputSize) {
  if (data.empty()) return Data{};
  if (data.size() > kMaxInputSize) {
    return tooLargeError(platform::format("Cannot inflate %lu bytes: the input is larger than 4 GiB - 1 bytes",
                                          data.size()));
  }
  z_stream stream{};
  int status = inflateInit2(&stream, kAutoDetectWindowBits);
  if (status != Z_OK) return zlibError(status, stream.msg);

  // One byte beyond the cap is offered so that output reaching past it is seen, not silently cut.
  const std::size_t capacityLimit = maxOutputSize == SIZE_MAX ? SIZE_MAX : maxOutputSize + 1;
  Data out;
  out.resize(std::clamp<std::size_t>(initialCapacity(data), 1, capacityLimit));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      // Here out.size() < capacityLimit: a full buffer at the limit has already failed the cap check.
      std::size_t grown = out.size() > capacityLimit / 2 ? capacityLimit : out.size() * 2;
      out.resize(grown);
    }
    stream.next_out = out.data() + produced;
    uInt offered = window(out.size() - produced);
    stream.avail_out = offered;
    status = inflate(&stream, Z_NO_FLUSH);
    produced += offered - stream.avail_out;
    if (produced > maxOutputSize) {
      inflateEnd(&stream);
      return tooLargeError(
          platform::format("The inflated data exceeds the limit of %lu bytes", static_cast<unsigned long>(maxOutputSize)));
    }
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) {
      Error error = zlibError(status, stream.msg);
      inflateEnd(&stream);
      return error;
    }
  }
  std::size_t remaining = stream.avail_in;
  inflateEnd(&stream);
  if (remaining > 0) {
    return Error(kDUUNSDataZlibErrorDomain, kDUUNSDataZlibErrorDataRemaining,
                 {{kDUUNSDataZlibRemainingBytesKey, Value(remaining)}});
  }
  out.resize(produced);
  return out;
}
