// Input and output streams of the wire coder, and the primitive reads and writes.
//
// Every operation answers success; on failure the stream's `error` holds a constant text saying why. Only the
// first failure's text is kept.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

#include <bit>
#include <cstddef>
#include <cstdint>

struct pb_input_stream {
  // Reads `count` bytes into `destination`, or skips them when it is none; answers success.
  bool (*read)(pb_input_stream* stream, uint8_t* destination, size_t count);
  void* state; // memory stream: the read cursor
  uint64_t bytes_left;
  const char* error;
  // Submessages and length-delimited callback fields open so far above this stream; keeps hostile nesting
  // from exhausting the call stack.
  uint32_t depth;
};

struct pb_output_stream {
  // Writes `count` bytes; none makes this a counting stream that only adds to bytes_written.
  bool (*write)(pb_output_stream* stream, const uint8_t* source, size_t count);
  void* state; // memory stream: the write cursor
  size_t max_size;
  size_t bytes_written;
  const char* error;
};

// Deepest nesting of submessages a decode accepts.
inline constexpr uint32_t pb_max_nesting_depth = 100;

// Sets the stream's error unless one is set already, and answers false.
inline bool pb_fail(pb_input_stream* stream, const char* message) {
  if (stream->error == nullptr) {
    stream->error = message;
  }
  return false;
}
inline bool pb_fail(pb_output_stream* stream, const char* message) {
  if (stream->error == nullptr) {
    stream->error = message;
  }
  return false;
}
// The stream's error, or "(none)", for log lines.
inline const char* pb_error_text(const pb_input_stream* stream) {
  return stream->error != nullptr ? stream->error : "(none)";
}
inline const char* pb_error_text(const pb_output_stream* stream) {
  return stream->error != nullptr ? stream->error : "(none)";
}

// Memory streams.
pb_input_stream pb_input_stream_for_buffer(const uint8_t* buffer, size_t length);
pb_output_stream pb_output_stream_for_buffer(uint8_t* buffer, size_t capacity);
bool pb_memory_read(pb_input_stream* stream, uint8_t* destination, size_t count);
bool pb_memory_write(pb_output_stream* stream, const uint8_t* source, size_t count);

// Reading.
bool pb_stream_read(pb_input_stream* stream, uint8_t* destination, size_t count);
bool pb_read_byte(pb_input_stream* stream, uint8_t* out);
bool pb_read_varint32(pb_input_stream* stream, uint32_t* out);
bool pb_read_varint64(pb_input_stream* stream, uint64_t* out);
bool pb_read_zigzag64(pb_input_stream* stream, int64_t* out);
bool pb_read_fixed32(pb_input_stream* stream, void* out);
bool pb_read_fixed64(pb_input_stream* stream, void* out);
// Reads a field key. At a clean end of message (stream exhausted at the key's first byte, or a key of 0) it
// answers true with *end set.
bool pb_read_key(pb_input_stream* stream, uint8_t* wire_type, uint32_t* field_number, bool* end);
bool pb_skip_field(pb_input_stream* stream, uint8_t wire_type);

// Substreams over a length-delimited value: open reads the length, close skips what is left and hands the
// state and error back to the parent.
bool pb_open_substream(pb_input_stream* parent, pb_input_stream* sub);
bool pb_close_substream(pb_input_stream* parent, pb_input_stream* sub);

// Writing.
bool pb_stream_write(pb_output_stream* stream, const uint8_t* source, size_t count);
bool pb_write_varint(pb_output_stream* stream, uint64_t value);
bool pb_write_zigzag_varint(pb_output_stream* stream, int64_t value);
bool pb_write_fixed32(pb_output_stream* stream, const void* value);
bool pb_write_fixed64(pb_output_stream* stream, const void* value);
bool pb_write_key(pb_output_stream* stream, uint8_t wire_type, uint32_t field_number);
bool pb_write_field_tag(pb_output_stream* stream, const pb_field_descriptor* field);
bool pb_write_length_delimited(pb_output_stream* stream, const uint8_t* bytes, size_t length);

// Bytes a varint of this value takes.
constexpr size_t pb_varint_size(uint64_t value) {
  // 7 bits a byte: (bits * 9 + 64) / 64 is bits / 7 rounded up, for 1 to 64 bits, without a division. Written
  // with the index of the top bit (bits - 1), which is what the processor's bit scan gives.
  auto top = 63u ^ static_cast<unsigned>(std::countl_zero(value | 1));
  return (top * 9u + 73u) / 64u;
}
