#include "VudavoDizuVuzorored/uploader/VDZLGXEncode.h"

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

#include <limits>
#include <string>

std::vector<uint8_t> VDZLGXEncodeMessage(const pb_field_descriptor* table, const void* message, long logCode) {
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, table, message)) {
    vdzlgx_log::write(logCode, vdzlgx_log::kLevelError,
                      std::string("Error in wirepb encoding for size: ") + pb_error_text(&counter));
    return {};
  }
  std::vector<uint8_t> bytes(counter.bytes_written);
  pb_output_stream writer = pb_output_stream_for_buffer(bytes.data(), bytes.size());
  if (!pb_encode_message(&writer, table, message)) {
    vdzlgx_log::write(logCode, vdzlgx_log::kLevelError,
                      std::string("Error in wirepb encoding for bytes: ") + pb_error_text(&writer));
  }
  // Only what was written: a failed pass must not leave zero filler in the body.
  bytes.resize(writer.bytes_written);
  return bytes;
}

pb_bytes_block* VDZLGXBytesBlock(const void* bytes, size_t length) {
  if (length > std::numeric_limits<uint32_t>::max()) {
    return nullptr; // no field of the wire format can carry it
  }
  return pb_bytes_block_create(bytes, static_cast<uint32_t>(length));
}
