// Inline fast paths of the stream primitives, shared by the coder's own sources (not part of the public API).
// Memory streams are by far the common case, so reads and writes check for them before calling through the
// stream's function pointer.
#pragma once

#include "VudavoDizuVuzorored/protobuf/Streams.h"

#include <cstring>

namespace pb_detail {

inline const uint8_t* read_cursor(const pb_input_stream* stream) {
  return static_cast<const uint8_t*>(stream->state);
}

inline bool read_byte(pb_input_stream* stream, uint8_t* out) {
  if (stream->bytes_left == 0) {
    return pb_fail(stream, "end-of-stream");
  }
  if (stream->read == pb_memory_read) {
    const uint8_t* cursor = read_cursor(stream);
    *out = *cursor;
    stream->state = const_cast<uint8_t*>(cursor + 1);
  } else if (!stream->read(stream, out, 1)) {
    return pb_fail(stream, "io error");
  }
  stream->bytes_left -= 1;
  return true;
}

// The continuation of a 32-bit varint whose first byte had its high bit set.
bool read_varint32_tail(pb_input_stream* stream, uint8_t first, uint32_t* out);
bool read_varint64_tail(pb_input_stream* stream, uint8_t first, uint64_t* out);

inline bool read_varint32(pb_input_stream* stream, uint32_t* out) {
  uint8_t byte;
  if (!read_byte(stream, &byte)) {
    return false;
  }
  if ((byte & 0x80) == 0) {
    *out = byte;
    return true;
  }
  return read_varint32_tail(stream, byte, out);
}

// A 64-bit varint from `available` bytes of memory: its length, or 0 when it does not end within them or
// within ten bytes.
inline size_t parse_varint64(const uint8_t* bytes, size_t available, uint64_t* out) {
  size_t most = available < 10 ? available : 10;
  uint64_t result = 0;
  for (size_t i = 0; i < most; ++i) {
    uint8_t byte = bytes[i];
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i); // bits above 63 fall off
    if ((byte & 0x80) == 0) {
      *out = result;
      return i + 1;
    }
  }
  return 0;
}

inline bool read_varint64(pb_input_stream* stream, uint64_t* out) {
  if (stream->read == pb_memory_read && stream->bytes_left >= 10) {
    const uint8_t* cursor = read_cursor(stream);
    size_t length = parse_varint64(cursor, 10, out);
    if (length == 0) {
      return pb_fail(stream, "varint overflow");
    }
    stream->state = const_cast<uint8_t*>(cursor + length);
    stream->bytes_left -= length;
    return true;
  }
  uint8_t byte;
  if (!read_byte(stream, &byte)) {
    return false;
  }
  if ((byte & 0x80) == 0) {
    *out = byte;
    return true;
  }
  return read_varint64_tail(stream, byte, out);
}

// A field key; a clean end of message (the stream exhausted at the key's first byte, or a key of 0) sets *end.
inline bool read_key(pb_input_stream* stream, uint8_t* wire_type, uint32_t* field_number, bool* end) {
  *end = false;
  if (stream->bytes_left == 0) {
    *end = true;
    return true;
  }
  uint32_t key;
  if (!read_varint32(stream, &key)) {
    return false;
  }
  if (key == 0) {
    *end = true;
    return true;
  }
  *field_number = key >> 3;
  *wire_type = static_cast<uint8_t>(key & 7);
  return true;
}

// Skips `count` bytes, as pb_stream_read with no destination does.
inline bool skip_bytes(pb_input_stream* stream, size_t count) {
  if (stream->read == pb_memory_read && count <= stream->bytes_left) {
    stream->state = const_cast<uint8_t*>(read_cursor(stream) + count);
    stream->bytes_left -= count;
    return true;
  }
  return pb_stream_read(stream, nullptr, count);
}

inline bool skip_field(pb_input_stream* stream, uint8_t wire_type) {
  switch (wire_type) {
  case pb_wire_varint: {
    uint8_t byte;
    do {
      if (!read_byte(stream, &byte)) {
        return false;
      }
    } while (byte & 0x80);
    return true;
  }
  case pb_wire_fixed64:
    return skip_bytes(stream, 8);
  case pb_wire_length_delimited: {
    uint32_t length;
    return read_varint32(stream, &length) && skip_bytes(stream, length);
  }
  case pb_wire_fixed32:
    return skip_bytes(stream, 4);
  default:
    return pb_fail(stream, "invalid wire_type");
  }
}

inline bool open_substream(pb_input_stream* parent, pb_input_stream* sub) {
  uint32_t length;
  if (!read_varint32(parent, &length)) {
    return false;
  }
  if (length > parent->bytes_left) {
    return pb_fail(parent, "parent stream too short");
  }
  if (parent->depth >= pb_max_nesting_depth) {
    return pb_fail(parent, "nesting too deep");
  }
  *sub = *parent;
  sub->bytes_left = length;
  sub->depth = parent->depth + 1;
  parent->bytes_left -= length;
  return true;
}

inline bool close_substream(pb_input_stream* parent, pb_input_stream* sub) {
  bool ok = sub->bytes_left == 0 || pb_stream_read(sub, nullptr, sub->bytes_left);
  parent->state = sub->state;
  parent->error = sub->error;
  return ok;
}

inline bool stream_write(pb_output_stream* stream, const uint8_t* source, size_t count) {
  if (count == 0 || stream->write == nullptr) {
    stream->bytes_written += count;
    return true;
  }
  size_t total = stream->bytes_written + count;
  if (total < count || total > stream->max_size) {
    return pb_fail(stream, "stream full");
  }
  if (stream->write == pb_memory_write) {
    uint8_t* cursor = static_cast<uint8_t*>(stream->state);
    std::memcpy(cursor, source, count);
    stream->state = cursor + count;
  } else if (!stream->write(stream, source, count)) {
    return pb_fail(stream, "io error");
  }
  stream->bytes_written = total;
  return true;
}

inline bool write_varint(pb_output_stream* stream, uint64_t value) {
  if (stream->write == nullptr) {
    stream->bytes_written += pb_varint_size(value);
    return true;
  }
  uint8_t scratch[10];
  size_t length = 0;
  while (value >= 0x80) {
    scratch[length++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  scratch[length++] = static_cast<uint8_t>(value);
  return stream_write(stream, scratch, length);
}

inline uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

inline int64_t unzigzag(uint64_t raw) {
  return static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
}

inline bool write_key(pb_output_stream* stream, uint8_t wire_type, uint32_t field_number) {
  return write_varint(stream, (uint64_t{field_number} << 3) | wire_type);
}

} // namespace pb_detail
