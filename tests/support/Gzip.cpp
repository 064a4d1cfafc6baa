/*
 * Wraps zlib for gzip in both directions: gunzip inflates all of its input and answers empty for
 * anything that does not end cleanly, while gzipCompress deflates in a single call into a buffer
 * sized beforehand.
 */
#include "support/Gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace testsupport {

std::optional<std::string> gunzip(std::string_view compressed) {
  if (compressed.empty()) return std::nullopt;
  std::string out;
  z_stream stream{};
  // 15 asks for the largest window, and adding 16 makes zlib expect a gzip header and trailer
  // instead of a zlib one.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  char buffer[16384];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_STREAM_END) {
      // A member has ended; with no input left the result is complete, otherwise inflating resumes
      // at the next member's first byte.
      if (stream.avail_in == 0) break;
      if (inflateReset(&stream) != Z_OK) break;  // the next member of a concatenated stream
      continue;
    }
    if (rc != Z_OK) {
      inflateEnd(&stream);
      return std::nullopt;
    }
    if (stream.avail_in == 0 && stream.avail_out != 0) {  // truncated input
      inflateEnd(&stream);
      return std::nullopt;
    }
  }
  inflateEnd(&stream);
  return out;
}

std::string gzipCompress(std::string_view plain) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is the most deflate can produce for this length, so one Z_FINISH call fits
  // everything; the string is cut to total_out afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // deflateEnd runs before this check, so the stream is freed also when it throws.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace testsupport
