// Field descriptors and the in-structure records the wire coder reads and writes.
//
// Every message type is a plain standard-layout structure plus a constant table of `pb_field_descriptor`s,
// one per field in increasing field-number order and ended by an entry whose field number is 0. The coder
// knows nothing else about a message: it walks the table over the structure. Write tables with the helpers
// of TableBuilder.h, which compute every offset from `offsetof`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Type byte: bits 0-3 logical type, bits 4-5 repetition, bits 6-7 allocation.
namespace pb_type {
// Logical types (bits 0-3).
inline constexpr uint8_t boolean = 0;             // 1-byte bool, wire type 0
inline constexpr uint8_t varint = 1;              // int32, int64, enum: signed integer of 1, 2, 4 or 8 bytes
inline constexpr uint8_t uvarint = 2;             // uint32, uint64: unsigned integer of 1, 2, 4 or 8 bytes
inline constexpr uint8_t svarint = 3;             // sint32, sint64 (zigzag): signed integer of 1, 2, 4 or 8 bytes
inline constexpr uint8_t fixed32 = 4;             // fixed32, sfixed32, float
inline constexpr uint8_t fixed64 = 5;             // fixed64, sfixed64, double
inline constexpr uint8_t bytes = 6;               // pb_bytes_block: u32 length, then the bytes
inline constexpr uint8_t string = 7;              // NUL-terminated characters
inline constexpr uint8_t submessage = 8;          // nested structure described by the descriptor's pointer
inline constexpr uint8_t extension = 9;           // pointer to the first pb_extension_record of a list
inline constexpr uint8_t fixed_length_bytes = 10; // exactly data-size raw bytes
inline constexpr uint8_t last_packable = fixed64;

// Repetition (bits 4-5).
inline constexpr uint8_t required = 0x00;
inline constexpr uint8_t optional = 0x10;
inline constexpr uint8_t repeated = 0x20;
inline constexpr uint8_t oneof = 0x30;

// Allocation (bits 6-7); 0xC0 is invalid.
inline constexpr uint8_t inline_storage = 0x00;
inline constexpr uint8_t callback = 0x40;
inline constexpr uint8_t allocated = 0x80;
inline constexpr uint8_t invalid_allocation = 0xC0;

constexpr uint8_t logical(uint8_t type) { return type & 0x0F; }
constexpr uint8_t repetition(uint8_t type) { return type & 0x30; }
constexpr uint8_t allocation(uint8_t type) { return type & 0xC0; }
constexpr bool packable(uint8_t type) { return logical(type) <= last_packable; }
constexpr bool counts_as_required(uint8_t type) { return repetition(type) == required && logical(type) != extension; }
} // namespace pb_type

// Wire types of the binary encoding.
enum pb_wire_type : uint8_t {
  pb_wire_varint = 0,
  pb_wire_fixed64 = 1,
  pb_wire_length_delimited = 2,
  pb_wire_fixed32 = 5,
};

struct pb_field_descriptor {
  uint32_t field_number; // 0 ends the table
  uint8_t type;          // type byte
  uint32_t data_offset;  // from the end of the previous field's storage (first field: from the structure's start)
  int32_t size_offset;   // from this field's storage to its presence flag, count or oneof selector; 0 = none
  uint32_t data_size;    // one element: scalar width, whole inline buffer, submessage structure, allocated element
  uint32_t array_size;   // capacity of an inline array, else 0
  const void* pointer;   // submessage: its descriptor table; extension placeholder: none; else default value or none
};

// A oneof member whose data offset is this value shares the storage of the member before it.
inline constexpr uint32_t pb_shares_previous_storage = 0xFFFFFFFF;

// The bytes of storage a field takes in its structure: what the next field's data offset is counted from.
constexpr size_t pb_storage_size(const pb_field_descriptor& field) {
  if (pb_type::allocation(field.type) == pb_type::allocated) {
    return sizeof(void*);
  }
  if (pb_type::allocation(field.type) == pb_type::inline_storage &&
      pb_type::repetition(field.type) == pb_type::repeated) {
    return size_t{field.data_size} * field.array_size;
  }
  return field.data_size;
}

inline const pb_field_descriptor* pb_sub_table(const pb_field_descriptor* field) {
  return static_cast<const pb_field_descriptor*>(field->pointer);
}

struct pb_input_stream;
struct pb_output_stream;

// Callback slot, in the structure where the field's data would be. The decoder calls `decode`, the encoder
// `encode`; set the one the next operation needs. `arg` is handed over by address so a callback can replace it.
using pb_decode_callback = bool (*)(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);
using pb_encode_callback = bool (*)(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);
struct pb_callback_slot {
  union {
    pb_decode_callback decode;
    pb_encode_callback encode;
  } function;
  void* arg;
};

// Bytes value: an unsigned 32-bit length followed by that many bytes. Allocated fields hold a pointer to a heap
// block of this form; inline fields hold a pb_inline_bytes<N>.
struct pb_bytes_block {
  uint32_t length;
};
inline uint8_t* pb_bytes_data(pb_bytes_block* block) {
  return reinterpret_cast<uint8_t*>(block) + sizeof(uint32_t);
}
inline const uint8_t* pb_bytes_data(const pb_bytes_block* block) {
  return reinterpret_cast<const uint8_t*>(block) + sizeof(uint32_t);
}
// A heap block holding a copy of the bytes, for the allocated bytes fields of a message; nullptr when memory
// is short. pb_free_message frees it with the message.
pb_bytes_block* pb_bytes_block_create(const void* bytes, uint32_t length);

template <size_t Capacity>
struct pb_inline_bytes {
  uint32_t length;
  uint8_t bytes[Capacity];
};

// Extensions: the structure's placeholder field points to a list of records.
struct pb_extension_record;
struct pb_extension_kind {
  // Custom decode: gets every field at or above the placeholder's number; answers success.
  bool (*decode)(pb_input_stream* stream, pb_extension_record* extension, uint32_t field_number,
                 uint8_t wire_type);
  // Custom encode: writes the extension's keys and values itself.
  bool (*encode)(pb_output_stream* stream, const pb_extension_record* extension);
  // Without custom functions: the extension's own pb_field_descriptor (one entry; its data offset is unused).
  const void* arg;
};
struct pb_extension_record {
  const pb_extension_kind* kind;
  // Storage of the value; an allocated extension keeps its value pointer in this word itself. An optional
  // extension's presence flag is `found`; a repeated one finds its count at the descriptor's size offset.
  void* destination;
  pb_extension_record* next;
  bool found;
};
