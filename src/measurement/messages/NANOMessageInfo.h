// The in-memory form of a measurement message: a message info with one value slot per field index, the
// field kinds of its type and its name; and the static description of each message type that the codec and
// the accessors walk.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

#include <cstddef>
#include <cstdint>

// Field kinds: one cardinality bit or-ed with one type bit.
namespace nano_kind {
inline constexpr uint32_t singular = 0x2;
inline constexpr uint32_t repeated = 0x8;
inline constexpr uint32_t boolean = 0x20;
inline constexpr uint32_t enumeration = 0x40;
inline constexpr uint32_t int32 = 0x80;
inline constexpr uint32_t uint32 = 0x100;
inline constexpr uint32_t int64 = 0x200;
inline constexpr uint32_t uint64 = 0x400;
inline constexpr uint32_t floating = 0x800;
inline constexpr uint32_t dbl = 0x1000;
inline constexpr uint32_t string = 0x2000;
inline constexpr uint32_t message = 0x4000;
inline constexpr uint32_t bytes = 0x8000;
inline constexpr uint32_t type_bits = 0xFFE0;
} // namespace nano_kind

// A string or bytes value: fill cursor (0 for a single value), length, the bytes (no terminator required).
struct NANOByteHeader {
  uint32_t cursor;
  uint32_t length;
  uint8_t* bytes;
};

// A repeated field: fill cursor, element count, the element pointers (each to a cell, byte header or message
// info). Present from the message's initialisation on; empty when count is 0.
struct NANOArrayHeader {
  uint32_t cursor;
  uint32_t count;
  void** items;
};

struct NANOMessageSchema;

struct NANOMessageInfo {
  void** values;                   // one slot per field index; empty = unset; owned
  const uint32_t* kinds;           // static, shared by all messages of the type
  const char* name;                // static
  const NANOMessageSchema* schema; // static: what the codec needs to walk this message
};

// One field, at its runtime index.
struct NANOFieldSchema {
  const char* name;
  uint32_t number;
  uint32_t kind;
  const NANOMessageSchema* message; // nested or element message type, else none
  uint32_t position = 0;            // place of the field in the number-ordered coding table
};

using NANOInitFn = bool (*)(NANOMessageInfo*);
using NANODeallocFn = bool (*)(NANOMessageInfo*);
using NANODeallocFieldFn = bool (*)(NANOMessageInfo*, int32_t);
using NANOCopyFn = bool (*)(NANOMessageInfo**, const NANOMessageInfo*);
using NANODecodeFn = bool (*)(const uint8_t*, size_t, NANOMessageInfo*);
using NANOEncodeFn = int32_t (*)(const NANOMessageInfo*, uint8_t**);

struct NANOMessageSchema {
  const char* name;
  uint32_t field_count;
  const NANOFieldSchema* fields; // by runtime index
  const uint32_t* kinds;         // by runtime index
  // The coding structure: its descriptor table (field-number order) and where each field's data and has-flag
  // lie, by table position.
  const pb_field_descriptor* table;
  const size_t* storage_offsets;
  const ptrdiff_t* companion_offsets;
  size_t coding_size;
  // The wire coder's callbacks for a repeated field whose elements are this message.
  pb_decode_callback decode_element;
  pb_encode_callback encode_elements;
};
