/*
 * Implements the stream operations declared in Streams.h: memory-backed input and output streams,
 * raw reads with skipping, varint, zigzag and little-endian fixed decoding and encoding,
 * substreams, and a heap bytes block. Most public functions forward to the inline fast paths in
 * pb_detail, while this file holds the generic read path and the slow varint tails. A memory
 * stream keeps its cursor in `state`. Bounds live in the callers (`bytes_left` for input,
 * `max_size` for output), so the memory read and write functions themselves check nothing. Every
 * failure goes through pb_fail, which keeps only the first error text.
 */
#include "VudavoDizuVuzorored/protobuf/Streams.h"

#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <cstdlib>

using namespace pb_detail;

pb_input_stream pb_input_stream_for_buffer(const uint8_t* buffer, size_t length) {
  // Value-initialised, so `error` starts null and `depth` starts at 0.
  pb_input_stream stream{};
  stream.read = pb_memory_read;
  stream.state = const_cast<uint8_t*>(buffer);
  stream.bytes_left = length;
  return stream;
}

pb_output_stream pb_output_stream_for_buffer(uint8_t* buffer, size_t capacity) {
  // `bytes_written` starts at 0, and `capacity` becomes the `max_size` limit that stream_write
  // enforces.
  pb_output_stream stream{};
  stream.write = pb_memory_write;
  stream.state = buffer;
  stream.max_size = capacity;
  return stream;
}

// No bounds check here: pb_stream_read, read_byte and skip_bytes compare `count` with `bytes_left`
// first. A null destination only advances the cursor, which is how memory streams skip.
bool pb_memory_read(pb_input_stream* stream, uint8_t* destination, size_t count) {
  const uint8_t* cursor = read_cursor(stream);
  if (destination != nullptr) {
    std::memcpy(destination, cursor, count);
  }
  stream->state = const_cast<uint8_t*>(cursor + count);
  return true;
}

// stream_write has already checked the total against `max_size` before it reaches this function.
bool pb_memory_write(pb_output_stream* stream, const uint8_t* source, size_t count) {
  uint8_t* cursor = static_cast<uint8_t*>(stream->state);
  std::memcpy(cursor, source, count);
  stream->state = cursor + count;
  return true;
}

bool pb_stream_read(pb_input_stream* stream, uint8_t* destination, size_t count) {
  // A zero-length read succeeds even on an exhausted stream.
  if (count == 0) {
    return true;
  }
  if (count > stream->bytes_left) {
    return pb_fail(stream, "end-of-stream");
  }
  if (destination == nullptr && stream->read != pb_memory_read) {
    // Streams other than memory may not know how to skip; read through a small scratch buffer instead.
    uint8_t scratch[16];
    size_t remaining = count;
    while (remaining > 0) {
      size_t chunk = remaining < sizeof(scratch) ? remaining : sizeof(scratch);
      if (!stream->read(stream, scratch, chunk)) {
        return pb_fail(stream, "io error");
      }
      remaining -= chunk;
      // `bytes_left` shrinks chunk by chunk, so after an I/O failure it reflects the bytes
      // actually consumed.
      stream->bytes_left -= chunk;
    }
    return true;
  }
  if (!stream->read(stream, destination, count)) {
    return pb_fail(stream, "io error");
  }
  stream->bytes_left -= count;
  return true;
}

bool pb_read_byte(pb_input_stream* stream, uint8_t* out) {
  return read_byte(stream, out);
}

namespace pb_detail {

// The bytes at positions 7, 14 and 21 fill bits 7–27, and the byte at 28 fits only four bits,
// which is why a final byte there must have bits 4–6 clear. Later bytes are rejected unless they
// are padding. For example, -1 written as 64 bits is nine 0xFF bytes and then 0x01. The 0xFF at
// position 28 gives result 0xFFFFFFFF, every later 0xFF matches the sign extension, and the
// closing 0x01 at position 63 matches too.
bool read_varint32_tail(pb_input_stream* stream, uint8_t first, uint32_t* out) {
  uint32_t result = first & 0x7F;
  unsigned position = 7;
  uint8_t byte = first;
  do {
    // A continuation bit on the tenth byte (position 63 becomes 70) reaches here with position ≥
    // 64 and fails.
    if (position >= 64 || !read_byte(stream, &byte)) {
      return position >= 64 ? pb_fail(stream, "varint overflow") : false;
    }
    if (position >= 32) {
      // Only padding may follow the 32 bits kept: no payload, or the sign extension of a negative value
      // written as 64 bits.
      uint8_t sign_extension = position < 63 ? 0xFF : 0x01;
      bool padding = (byte & 0x7F) == 0;
      bool sign = (result & 0x80000000u) != 0 && byte == sign_extension;
      if (!padding && !sign) {
        return pb_fail(stream, "varint overflow");
      }
    } else if (position == 28) {
      if ((byte & 0x80) == 0 && (byte & 0x70) != 0) {
        return pb_fail(stream, "varint overflow");
      }
      result |= static_cast<uint32_t>(byte & 0x0F) << 28;
    } else {
      result |= static_cast<uint32_t>(byte & 0x7F) << position;
    }
    position += 7;
  } while (byte & 0x80);
  *out = result;
  return true;
}

// At most ten bytes are accepted. The tenth byte sits at position 63, so only its lowest bit
// survives and its higher bits are dropped, not rejected.
bool read_varint64_tail(pb_input_stream* stream, uint8_t first, uint64_t* out) {
  uint64_t result = first & 0x7F;
  unsigned position = 7;
  uint8_t byte = first;
  do {
    if (position >= 70) {
      return pb_fail(stream, "varint overflow");
    }
    if (!read_byte(stream, &byte)) {
      return false;
    }
    result |= static_cast<uint64_t>(byte & 0x7F) << position; // bits above 63 fall off
    position += 7;
  } while (byte & 0x80);
  *out = result;
  return true;
}

} // namespace pb_detail

bool pb_read_varint32(pb_input_stream* stream, uint32_t* out) {
  return read_varint32(stream, out);
}

bool pb_read_varint64(pb_input_stream* stream, uint64_t* out) {
  return read_varint64(stream, out);
}

bool pb_read_zigzag64(pb_input_stream* stream, int64_t* out) {
  uint64_t raw;
  if (!read_varint64(stream, &raw)) {
    return false;
  }
  *out = unzigzag(raw);
  return true;
}

bool pb_read_fixed32(pb_input_stream* stream, void* out) {
  uint8_t bytes[4];
  if (!pb_stream_read(stream, bytes, 4)) {
    return false;
  }
  // The value is assembled little-endian regardless of host byte order. memcpy then stores it into
  // `out`, which may be a float or unaligned.
  uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  std::memcpy(out, &value, 4);
  return true;
}

bool pb_read_fixed64(pb_input_stream* stream, void* out) {
  uint8_t bytes[8];
  if (!pb_stream_read(stream, bytes, 8)) {
    return false;
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  std::memcpy(out, &value, 8);
  return true;
}

bool pb_read_key(pb_input_stream* stream, uint8_t* wire_type, uint32_t* field_number, bool* end) {
  return read_key(stream, wire_type, field_number, end);
}

bool pb_skip_field(pb_input_stream* stream, uint8_t wire_type) {
  return skip_field(stream, wire_type);
}

bool pb_open_substream(pb_input_stream* parent, pb_input_stream* sub) {
  return open_substream(parent, sub);
}

bool pb_close_substream(pb_input_stream* parent, pb_input_stream* sub) {
  return close_substream(parent, sub);
}

bool pb_stream_write(pb_output_stream* stream, const uint8_t* source, size_t count) {
  return stream_write(stream, source, count);
}

bool pb_write_varint(pb_output_stream* stream, uint64_t value) {
  return write_varint(stream, value);
}

bool pb_write_zigzag_varint(pb_output_stream* stream, int64_t value) {
  // Zigzag maps -1→1 and 1→2, so a small negative number takes one byte instead of ten.
  return write_varint(stream, zigzag(value));
}

bool pb_write_fixed32(pb_output_stream* stream, const void* value) {
  uint32_t v;
  std::memcpy(&v, value, 4);
  uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
  return stream_write(stream, bytes, 4);
}

bool pb_write_fixed64(pb_output_stream* stream, const void* value) {
  uint64_t v;
  std::memcpy(&v, value, 8);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return stream_write(stream, bytes, 8);
}

bool pb_write_key(pb_output_stream* stream, uint8_t wire_type, uint32_t field_number) {
  return write_key(stream, wire_type, field_number);
}

bool pb_write_field_tag(pb_output_stream* stream, const pb_field_descriptor* field) {
  // Only these logical types have a wire type; any other logical type, such as an extension
  // placeholder, fails.
  switch (pb_type::logical(field->type)) {
  case pb_type::boolean:
  case pb_type::varint:
  case pb_type::uvarint:
  case pb_type::svarint:
    return write_key(stream, pb_wire_varint, field->field_number);
  case pb_type::fixed32:
    return write_key(stream, pb_wire_fixed32, field->field_number);
  case pb_type::fixed64:
    return write_key(stream, pb_wire_fixed64, field->field_number);
  case pb_type::bytes:
  case pb_type::string:
  case pb_type::submessage:
  case pb_type::fixed_length_bytes:
    return write_key(stream, pb_wire_length_delimited, field->field_number);
  default:
    return pb_fail(stream, "invalid field type");
  }
}

bool pb_write_length_delimited(pb_output_stream* stream, const uint8_t* bytes, size_t length) {
  // On a counting stream both steps only add to `bytes_written`: three bytes count as 1 + 3 = 4.
  return write_varint(stream, length) && stream_write(stream, bytes, length);
}

pb_bytes_block* pb_bytes_block_create(const void* bytes, uint32_t length) {
  // The block is sized as a uint32_t length header plus the payload, so a zero length still gets
  // its header. The copy is skipped for a zero length, so `bytes` is never read then.
  auto* block = static_cast<pb_bytes_block*>(std::malloc(sizeof(uint32_t) + size_t{length}));
  if (block == nullptr) {
    return nullptr;
  }
  block->length = length;
  if (length > 0) {
    std::memcpy(pb_bytes_data(block), bytes, length);
  }
  return block;
}
