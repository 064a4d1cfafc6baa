// Fast paths of the encoder for messages whose fields need no callbacks (see EncodeRules.h).
//
// Measuring walks the message once, adding up sizes. Writing goes backwards, from the end of the free space
// towards its start: each submessage's length is known once its content is written, so no submessage is
// measured again at every level above it, as writing forwards needs. The bytes are the same.
//
// Both walks first turn each table they meet into a plan (FieldPlans.h). Plans are made when a table's first
// value is met, so encoding still never allocates; a message whose tables do not fit, or that nests deeper
// than the walks' own stack, takes the general path, as does anything the general path reports as an error.
#include "VudavoDizuVuzorored/protobuf/EncodeRules.h"
#include "VudavoDizuVuzorored/protobuf/FieldPlans.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <bit>
#include <limits>

namespace pb_detail {
namespace {

// Where a field's values are: `data` (the storage, or for allocated fields the stored pointer) and `count`.
enum class Found { absent, present, general_path };

PB_ALWAYS_INLINE Found find_values(const PlanField& field, const uint8_t* base, const void** data,
                                   uint32_t* count) {
  const uint8_t* storage = base + field.offset;
  const uint8_t* companion = base + field.companion;
  *data = storage;
  *count = 1;
  switch (field.shape()) {
  case Shape::never:
    return Found::absent;
  case Shape::always:
    return Found::present;
  case Shape::required_pointer:
    *data = pointer_at(storage);
    return *data != nullptr ? Found::present : Found::general_path;
  case Shape::flag:
    return *companion != 0 ? Found::present : Found::absent;
  case Shape::flag_pointer:
    if (*companion == 0) {
      return Found::absent;
    }
    *data = pointer_at(storage);
    return *data != nullptr || field.nullable() ? Found::present : Found::absent;
  case Shape::pointer:
    *data = pointer_at(storage);
    return *data != nullptr ? Found::present : Found::absent;
  case Shape::implicit:
    return field_is_zero(field.field, storage, nullptr) ? Found::absent : Found::present;
  case Shape::oneof:
    return count_at(companion) == field.field->field_number ? Found::present : Found::absent;
  case Shape::oneof_pointer:
    if (count_at(companion) != field.field->field_number) {
      return Found::absent;
    }
    *data = pointer_at(storage);
    return *data != nullptr || field.nullable() ? Found::present : Found::absent;
  case Shape::counted:
    *count = count_at(companion);
    if (*count == 0) {
      return Found::absent;
    }
    return *count <= field.field->array_size ? Found::present : Found::general_path;
  case Shape::counted_pointer:
    *count = count_at(companion);
    *data = pointer_at(storage);
    return *count != 0 && *data != nullptr ? Found::present : Found::absent;
  default: // fixed count
    *count = field.field->array_size;
    return *count != 0 ? Found::present : Found::absent;
  }
}

PB_ALWAYS_INLINE const void* element_of(const PlanField& field, const void* elements, uint32_t index) {
  const void* at = static_cast<const uint8_t*>(elements) + size_t{index} * field.stride;
  return field.indirect() ? pointer_at(at) : at;
}

// The varint an integer field of another width writes; false for a data size the general path reports.
bool integer_value(const pb_field_descriptor* field, const void* source, uint64_t* value) {
  uint8_t logical = pb_type::logical(field->type);
  if (logical == pb_type::uvarint) {
    switch (field->data_size) {
    case 1: *value = load<uint8_t>(source); return true;
    case 2: *value = load<uint16_t>(source); return true;
    case 4: *value = load<uint32_t>(source); return true;
    case 8: *value = load<uint64_t>(source); return true;
    default: return false;
    }
  }
  int64_t signed_value;
  switch (field->data_size) {
  case 1: signed_value = load<int8_t>(source); break;
  case 2: signed_value = load<int16_t>(source); break;
  case 4: signed_value = load<int32_t>(source); break;
  case 8: signed_value = load<int64_t>(source); break;
  default: return false;
  }
  *value = logical == pb_type::svarint ? zigzag(signed_value) : static_cast<uint64_t>(signed_value);
  return true;
}

// Length and first byte of a length-delimited value other than a submessage; false for what the general path
// reports.
PB_ALWAYS_INLINE bool payload_of(const PlanField& field, const void* source, const uint8_t** bytes,
                                 size_t* length) {
  switch (field.kind()) {
  case Kind::bytes_inline:
    *length = load<uint32_t>(source);
    *bytes = pb_bytes_data(static_cast<const pb_bytes_block*>(source));
    return *length + sizeof(uint32_t) <= field.stride;
  case Kind::bytes_pointer:
    if (source == nullptr) {
      *bytes = nullptr, *length = 0;
    } else {
      *length = load<uint32_t>(source);
      *bytes = pb_bytes_data(static_cast<const pb_bytes_block*>(source));
    }
    return true;
  case Kind::string_inline:
    *bytes = static_cast<const uint8_t*>(source);
    *length = strnlen(static_cast<const char*>(source), field.stride);
    return true;
  case Kind::string_pointer:
    *bytes = static_cast<const uint8_t*>(source);
    *length = source == nullptr ? 0 : std::strlen(static_cast<const char*>(source));
    return true;
  default: // fixed-length bytes
    *bytes = static_cast<const uint8_t*>(source);
    *length = field.stride;
    return true;
  }
}


// The walks dispatch on each field's op through a table of handler addresses, and every handler jumps to the
// next field's handler itself (threaded dispatch, a GNU extension that GCC and Clang share): a jump fewer per
// field than a loop around a switch, and each handler's jump is predicted on its own. The table lists the
// handlers in op order.
#define PB_HANDLER_ADDRESS_FLAG(K) &&flag_##K,
#define PB_HANDLER_ADDRESS_IMPLICIT(K) &&implicit_##K,
#define PB_HANDLER_ADDRESS_ALWAYS(K) &&always_##K,
#define PB_HANDLER_TABLE                                                                                             \
  static const void* const handlers[] = {                                                                            \
      &&general,                                                                                                     \
      PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_FLAG) PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_IMPLICIT)                          \
          PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_ALWAYS) &&pointer_bytes,                                                \
      &&flag_submessage,                                                                                             \
      &&general, /* implicit presence decides on the whole submessage */                                             \
      &&general, /* an array of submessages */                                                                       \
      &&end_of_message,                                                                                              \
  };                                                                                                                 \
  static_assert(sizeof(handlers) / sizeof(handlers[0]) == op::end + 1u)

// A scalar's value as written: the varint, or the fixed-width bits. Zero exactly when its storage is zero.
template <Kind K>
PB_ALWAYS_INLINE uint64_t scalar_value(const uint8_t* source) {
  if constexpr (K == Kind::boolean) {
    return load<uint8_t>(source) != 0 ? 1 : 0;
  } else if constexpr (K == Kind::int32) {
    return static_cast<uint64_t>(int64_t{load<int32_t>(source)});
  } else if constexpr (K == Kind::uint32 || K == Kind::fixed32) {
    return load<uint32_t>(source);
  } else if constexpr (K == Kind::sint32) {
    return zigzag(load<int32_t>(source));
  } else if constexpr (K == Kind::sint64) {
    return zigzag(load<int64_t>(source));
  } else {
    return load<uint64_t>(source);
  }
}

template <Kind K>
PB_ALWAYS_INLINE size_t scalar_size(uint64_t value) {
  if constexpr (K == Kind::boolean) {
    return 1;
  } else if constexpr (K == Kind::fixed32) {
    return 4;
  } else if constexpr (K == Kind::fixed64) {
    return 8;
  } else {
    return pb_varint_size(value);
  }
}

// A submessage being walked, and where the walk of its parent resumes. The walks keep their own stack rather
// than recursing: entering and leaving a submessage then costs a few stores and loads, not a call, and the
// sizes and the cursor stay in registers.
template <typename Carried>
struct Frame {
  PlanField* field;    // the parent's submessage field
  const uint8_t* base; // the parent's structure
  PlanField* restart;  // where the walk of each value starts (one before its first field, or after its last)
  const uint8_t* next; // the value to walk after this one; a single value is an array of one
  uint32_t remaining;  // values still to walk after this one
  Carried carried;     // measuring: the parent's size so far; writing: where the value's content ends
};
// Deeper messages take the general path.
constexpr size_t max_depth = 32;

// ---- Measuring ----

// The bytes of one value without its key, other than a submessage; false for what the general path reports.
PB_ALWAYS_INLINE bool measure_element(const PlanField& field, const void* source, size_t* size) {
  const auto* bytes_at = static_cast<const uint8_t*>(source);
  uint64_t value;
  switch (field.kind()) {
  case Kind::boolean:
    *size = 1;
    return true;
  case Kind::int32:
    value = scalar_value<Kind::int32>(bytes_at);
    break;
  case Kind::int64:
  case Kind::uint64:
    value = scalar_value<Kind::uint64>(bytes_at);
    break;
  case Kind::uint32:
    value = scalar_value<Kind::uint32>(bytes_at);
    break;
  case Kind::sint32:
    value = scalar_value<Kind::sint32>(bytes_at);
    break;
  case Kind::sint64:
    value = scalar_value<Kind::sint64>(bytes_at);
    break;
  case Kind::integer:
    if (!integer_value(field.field, source, &value)) {
      return false;
    }
    break;
  case Kind::fixed32:
    *size = 4;
    return true;
  case Kind::fixed64:
    *size = 8;
    return true;
  case Kind::submessage:
  case Kind::unsupported:
    return false;
  default: {
    const uint8_t* bytes;
    size_t length;
    if (!payload_of(field, source, &bytes, &length)) {
      return false;
    }
    *size = pb_varint_size(length) + length;
    return true;
  }
  }
  *size = pb_varint_size(value);
  return true;
}

// Adds the keys and values of a field found present that has no op of its own and is not a submessage.
bool measure_values(const PlanField& field, const void* data, uint32_t count, size_t* total) {
  if (!field.repeated()) {
    size_t element;
    if (!measure_element(field, data, &element)) {
      return false;
    }
    *total += field.key_size + element;
  } else if (field.packed()) {
    size_t payload = 0;
    if (field.kind() == Kind::fixed32) {
      payload = size_t{4} * count;
    } else if (field.kind() == Kind::fixed64) {
      payload = size_t{8} * count;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        size_t element;
        if (!measure_element(field, element_of(field, data, i), &element)) {
          return false;
        }
        payload += element;
      }
    }
    *total += field.key_size + pb_varint_size(payload) + payload;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      size_t element;
      if (!measure_element(field, element_of(field, data, i), &element)) {
        return false;
      }
      *total += field.key_size + element;
    }
  }
  return true;
}

bool measure_walk(const pb_field_descriptor* table, const uint8_t* structure, size_t* size) {
  PB_HANDLER_TABLE;
  Plans plans(handlers);
  Plan* plan = plans.make(table);
  if (plan == nullptr) {
    return false;
  }
  Frame<size_t> stack[max_depth];
  Frame<size_t>* top = stack; // above the innermost submessage
  size_t total = 0;
  const uint8_t* base = structure;
  PlanField* field = plan->fields;
  const uint8_t* storage; // the current field's, set by each handler that reads it
  const void* elements;
  uint32_t count;
#define PB_NEXT_FIELD()                                                                                              \
  do {                                                                                                               \
    ++field;                                                                                                         \
    goto* field->handler;                                                                                            \
  } while (false)
  goto* field->handler;

#define PB_MEASURE_SCALAR(K)                                                                                         \
  flag_##K:                                                                                                          \
  storage = base + field->offset;                                                                                    \
  if (base[field->companion] != 0) {                                                                                 \
    total += field->key_size + scalar_size<Kind::K>(scalar_value<Kind::K>(storage));                                 \
  }                                                                                                                  \
  PB_NEXT_FIELD();                                                                                                   \
  implicit_##K : {                                                                                                   \
    storage = base + field->offset;                                                                                  \
    uint64_t value = scalar_value<Kind::K>(storage);                                                                 \
    if (value != 0) {                                                                                                \
      total += field->key_size + scalar_size<Kind::K>(value);                                                        \
    }                                                                                                                \
  }                                                                                                                  \
  PB_NEXT_FIELD();                                                                                                   \
  always_##K:                                                                                                        \
  storage = base + field->offset;                                                                                    \
  total += field->key_size + scalar_size<Kind::K>(scalar_value<Kind::K>(storage));                                   \
  PB_NEXT_FIELD();
  PB_SCALAR_KINDS(PB_MEASURE_SCALAR)
#undef PB_MEASURE_SCALAR

pointer_bytes:
  storage = base + field->offset;
  if (const void* block = pointer_at(storage); block != nullptr) {
    size_t length = load<uint32_t>(block);
    total += field->key_size + pb_varint_size(length) + length;
  }
  PB_NEXT_FIELD();

flag_submessage:
  storage = base + field->offset;
  if (base[field->companion] == 0) {
    PB_NEXT_FIELD();
  }
  elements = storage;
  count = 1;
  goto enter_submessage;

general:
  switch (find_values(*field, base, &elements, &count)) {
  case Found::absent:
    PB_NEXT_FIELD();
  case Found::general_path:
    return false;
  case Found::present:
    break;
  }
  if (field->kind() == Kind::submessage) {
    goto enter_submessage;
  }
  if (!measure_values(*field, elements, count, &total)) {
    return false;
  }
  PB_NEXT_FIELD();

end_of_message:
  if (top == stack) {
    *size = total;
    return true;
  }
  {
    // The end of a submessage's value: its key, length and content go to the parent's size.
    Frame<size_t>& frame = top[-1];
    total = frame.carried + frame.field->key_size + pb_varint_size(total) + total;
    if (frame.remaining > 0) {
      --frame.remaining;
      frame.carried = total;
      total = 0;
      base = frame.next;
      frame.next += frame.field->stride;
      field = frame.restart;
    } else {
      field = frame.field;
      base = frame.base;
      --top;
    }
  }
  PB_NEXT_FIELD();

enter_submessage:
  // Into the first value of a submessage field.
  {
    Plan* sub = plans.sub_plan(*field);
    if (sub == nullptr || top == stack + max_depth) {
      return false;
    }
    const auto* values = static_cast<const uint8_t*>(elements);
    *top++ = {field, base, sub->fields - 1, values + field->stride, count - 1, total};
    total = 0;
    base = values;
    field = sub->fields - 1;
  }
  PB_NEXT_FIELD();
#undef PB_NEXT_FIELD
}

// ---- Writing backwards ----
//
// The free space still unwritten is [begin, end); everything is put just below `end`. The cursor travels by
// value and comes back as the result (none: it did not fit, or the general path must report something), so
// it stays in a register.

constexpr bool little_endian_host = std::endian::native == std::endian::little;

// Writes a varint of pb_varint_size(value) bytes from `out` on.
PB_ALWAYS_INLINE void put_varint_unchecked(uint8_t* out, uint64_t value) {
  // Two bytes a round: half the loop's jumps for the long values (times, identifiers) messages carry.
  while (value >= 0x4000) {
    out[0] = static_cast<uint8_t>(value | 0x80);
    out[1] = static_cast<uint8_t>((value >> 7) | 0x80);
    out += 2;
    value >>= 14;
  }
  if (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out = static_cast<uint8_t>(value);
}

PB_ALWAYS_INLINE bool put_varint(uint8_t* begin, uint8_t*& end, uint64_t value) {
  auto room = static_cast<size_t>(end - begin);
  if (value < 0x80) {
    if (room == 0) {
      return false;
    }
    *--end = static_cast<uint8_t>(value);
    return true;
  }
  size_t size = pb_varint_size(value);
  if (room < size) {
    return false;
  }
  end -= size;
  put_varint_unchecked(end, value);
  return true;
}

PB_ALWAYS_INLINE bool put_key(uint8_t* begin, uint8_t*& end, const PlanField& field) {
  auto room = static_cast<size_t>(end - begin);
  if (little_endian_host && room >= sizeof(uint64_t)) [[likely]] {
    // One 8-byte store that ends at the cursor; the bytes below the key are free space, overwritten by
    // whatever comes before it.
    std::memcpy(end - sizeof(uint64_t), &field.key_word, sizeof(uint64_t));
    end -= field.key_size;
    return true;
  }
  if (room < field.key_size) {
    return false;
  }
  end -= field.key_size;
  for (unsigned i = 0; i < field.key_size; ++i) {
    end[i] = static_cast<uint8_t>(field.key_word >> (8 * (8 - field.key_size + i)));
  }
  return true;
}

// Copies short values without a call: most strings and bytes in messages are short. From 16 to 64 bytes, four
// overlapping 16-byte moves at 0, min(16, d), max(d - 16, 0) and d = length - 16 cover the value whatever its
// length, without a branch on it, and read nothing outside it.
PB_ALWAYS_INLINE void copy_bytes(uint8_t* out, const uint8_t* in, size_t length) {
  if (length >= 16 && length <= 64) {
    size_t last = length - 16;
    size_t second = last < 16 ? last : 16;
    size_t third = last > 16 ? last - 16 : 0;
    uint8_t chunks[4][16];
    std::memcpy(chunks[0], in, 16);
    std::memcpy(chunks[1], in + second, 16);
    std::memcpy(chunks[2], in + third, 16);
    std::memcpy(chunks[3], in + last, 16);
    std::memcpy(out, chunks[0], 16);
    std::memcpy(out + second, chunks[1], 16);
    std::memcpy(out + third, chunks[2], 16);
    std::memcpy(out + last, chunks[3], 16);
  } else if (length >= 8 && length < 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + length - 8, in + length - 8, 8);
  } else if (length > 0) {
    std::memcpy(out, in, length);
  }
}

PB_ALWAYS_INLINE bool put_bytes(uint8_t* begin, uint8_t*& end, const void* bytes, size_t length) {
  if (static_cast<size_t>(end - begin) < length) {
    return false;
  }
  end -= length;
  copy_bytes(end, static_cast<const uint8_t*>(bytes), length);
  return true;
}

PB_ALWAYS_INLINE bool put_little_endian(uint8_t* begin, uint8_t*& end, uint64_t value, size_t width) {
  if (static_cast<size_t>(end - begin) < width) {
    return false;
  }
  end -= width;
  for (size_t i = 0; i < width; ++i) {
    end[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return true;
}

// Room below the cursor for the longest value (10 bytes) and a key's 8-byte store: the cursor at or above
// room_limit(begin). One comparison covers both.
constexpr size_t value_and_key_room = 10 + sizeof(uint64_t);
PB_ALWAYS_INLINE uintptr_t room_limit(const uint8_t* begin) {
  return reinterpret_cast<uintptr_t>(begin) + value_and_key_room;
}

// A scalar field: its value, then its key before it.
template <Kind K>
PB_ALWAYS_INLINE bool put_scalar_field(uint8_t* begin, uint8_t*& end, uintptr_t limit, uint64_t value,
                                       const PlanField& field) {
  if (little_endian_host && reinterpret_cast<uintptr_t>(end) >= limit) [[likely]] {
    if constexpr (K == Kind::fixed32) {
      end -= 4;
      auto bits = static_cast<uint32_t>(value);
      std::memcpy(end, &bits, 4);
    } else if constexpr (K == Kind::fixed64) {
      end -= 8;
      std::memcpy(end, &value, 8);
    } else if (value < 0x80) {
      *--end = static_cast<uint8_t>(value);
    } else {
      end -= pb_varint_size(value);
      put_varint_unchecked(end, value);
    }
    std::memcpy(end - sizeof(uint64_t), &field.key_word, sizeof(uint64_t));
    end -= field.key_size;
    return true;
  }
  bool ok;
  if constexpr (K == Kind::fixed32) {
    ok = put_little_endian(begin, end, value, 4);
  } else if constexpr (K == Kind::fixed64) {
    ok = put_little_endian(begin, end, value, 8);
  } else {
    ok = put_varint(begin, end, value);
  }
  return ok && put_key(begin, end, field);
}

// A length-delimited value's length, then its key before it.
PB_ALWAYS_INLINE bool put_length_and_key(uint8_t* begin, uint8_t*& end, uintptr_t limit, size_t length,
                                         const PlanField& field) {
  return put_scalar_field<Kind::uint64>(begin, end, limit, length, field);
}

// One value without its key, other than a submessage.
PB_ALWAYS_INLINE bool write_element(const PlanField& field, const void* source, uint8_t* begin, uint8_t*& end) {
  const auto* bytes_at = static_cast<const uint8_t*>(source);
  uint64_t value;
  switch (field.kind()) {
  case Kind::boolean:
    value = scalar_value<Kind::boolean>(bytes_at);
    break;
  case Kind::int32:
    value = scalar_value<Kind::int32>(bytes_at);
    break;
  case Kind::int64:
  case Kind::uint64:
    value = scalar_value<Kind::uint64>(bytes_at);
    break;
  case Kind::uint32:
    value = scalar_value<Kind::uint32>(bytes_at);
    break;
  case Kind::sint32:
    value = scalar_value<Kind::sint32>(bytes_at);
    break;
  case Kind::sint64:
    value = scalar_value<Kind::sint64>(bytes_at);
    break;
  case Kind::integer:
    if (!integer_value(field.field, source, &value)) {
      return false;
    }
    break;
  case Kind::fixed32:
    return put_little_endian(begin, end, scalar_value<Kind::fixed32>(bytes_at), 4);
  case Kind::fixed64:
    return put_little_endian(begin, end, scalar_value<Kind::fixed64>(bytes_at), 8);
  case Kind::submessage:
  case Kind::unsupported:
    return false;
  default: {
    const uint8_t* bytes;
    size_t length;
    return payload_of(field, source, &bytes, &length) && put_bytes(begin, end, bytes, length) &&
           put_varint(begin, end, length);
  }
  }
  return put_varint(begin, end, value);
}

// Writes the keys and values of a field found present that has no op of its own and is not a submessage.
bool write_values(const PlanField& field, const void* data, uint32_t count, uint8_t* begin, uint8_t*& end) {
  if (!field.repeated()) {
    return write_element(field, data, begin, end) && put_key(begin, end, field);
  }
  if (field.packed()) {
    uint8_t* payload_end = end;
    if (little_endian_host && ((field.kind() == Kind::fixed32 && field.stride == 4) ||
                               (field.kind() == Kind::fixed64 && field.stride == 8))) {
      if (!put_bytes(begin, end, data, size_t{count} * field.stride)) {
        return false;
      }
    } else {
      for (uint32_t i = count; i-- > 0;) {
        if (!write_element(field, element_of(field, data, i), begin, end)) {
          return false;
        }
      }
    }
    return put_varint(begin, end, static_cast<size_t>(payload_end - end)) && put_key(begin, end, field);
  }
  for (uint32_t i = count; i-- > 0;) {
    if (!write_element(field, element_of(field, data, i), begin, end) || !put_key(begin, end, field)) {
      return false;
    }
  }
  return true;
}

// Fields are written last to first, and so are the values of an array.
uint8_t* write_walk(const pb_field_descriptor* table, const uint8_t* structure, uint8_t* begin, uint8_t* end) {
  PB_HANDLER_TABLE;
  Plans plans(handlers);
  Plan* plan = plans.make(table);
  if (plan == nullptr) {
    return nullptr;
  }
  Frame<uint8_t*> stack[max_depth];
  Frame<uint8_t*>* top = stack; // above the innermost submessage
  const uint8_t* base = structure;
  const uintptr_t limit = room_limit(begin);
  PlanField* field = plan->fields + plan->count - 1;
  const uint8_t* storage; // the current field's, set by each handler that reads it
  const void* elements;
  uint32_t count;
#define PB_NEXT_FIELD()                                                                                              \
  do {                                                                                                               \
    --field;                                                                                                         \
    goto* field->handler;                                                                                            \
  } while (false)
  goto* field->handler;

#define PB_WRITE_SCALAR(K)                                                                                           \
  flag_##K:                                                                                                          \
  storage = base + field->offset;                                                                                    \
  if (base[field->companion] != 0 &&                                                                                 \
      !put_scalar_field<Kind::K>(begin, end, limit, scalar_value<Kind::K>(storage), *field)) {                       \
    return nullptr;                                                                                                  \
  }                                                                                                                  \
  PB_NEXT_FIELD();                                                                                                   \
  implicit_##K : {                                                                                                   \
    storage = base + field->offset;                                                                                  \
    uint64_t value = scalar_value<Kind::K>(storage);                                                                 \
    if (value != 0 && !put_scalar_field<Kind::K>(begin, end, limit, value, *field)) {                                \
      return nullptr;                                                                                                \
    }                                                                                                                \
  }                                                                                                                  \
  PB_NEXT_FIELD();                                                                                                   \
  always_##K:                                                                                                        \
  storage = base + field->offset;                                                                                    \
  if (!put_scalar_field<Kind::K>(begin, end, limit, scalar_value<Kind::K>(storage), *field)) {                       \
    return nullptr;                                                                                                  \
  }                                                                                                                  \
  PB_NEXT_FIELD();
  PB_SCALAR_KINDS(PB_WRITE_SCALAR)
#undef PB_WRITE_SCALAR

pointer_bytes:
  storage = base + field->offset;
  if (const void* block = pointer_at(storage); block != nullptr) {
    size_t length = load<uint32_t>(block);
    if (!(put_bytes(begin, end, pb_bytes_data(static_cast<const pb_bytes_block*>(block)), length) &&
          put_length_and_key(begin, end, limit, length, *field))) {
      return nullptr;
    }
  }
  PB_NEXT_FIELD();

flag_submessage:
  storage = base + field->offset;
  if (base[field->companion] == 0) {
    PB_NEXT_FIELD();
  }
  elements = storage;
  count = 1;
  goto enter_submessage;

general:
  switch (find_values(*field, base, &elements, &count)) {
  case Found::absent:
    PB_NEXT_FIELD();
  case Found::general_path:
    return nullptr;
  case Found::present:
    break;
  }
  if (field->kind() == Kind::submessage) {
    goto enter_submessage;
  }
  if (!write_values(*field, elements, count, begin, end)) {
    return nullptr;
  }
  PB_NEXT_FIELD();

end_of_message:
  if (top == stack) {
    return end;
  }
  {
    // The start of a submessage's value: its length and key go before it.
    Frame<uint8_t*>& frame = top[-1];
    if (!put_length_and_key(begin, end, limit, static_cast<size_t>(frame.carried - end), *frame.field)) {
      return nullptr;
    }
    if (frame.remaining > 0) {
      frame.carried = end;
      base = frame.next;
      if (--frame.remaining > 0) {
        frame.next -= frame.field->stride;
      }
      field = frame.restart;
    } else {
      field = frame.field;
      base = frame.base;
      --top;
    }
  }
  PB_NEXT_FIELD();

enter_submessage:
  // Into the last value of a submessage field.
  {
    Plan* sub = plans.sub_plan(*field);
    if (sub == nullptr || top == stack + max_depth) {
      return nullptr;
    }
    // Walked last to first; `next` moves only while values remain, so it never points before the array.
    const uint8_t* last = static_cast<const uint8_t*>(elements) + size_t{count - 1} * field->stride;
    *top++ = {field, base, sub->fields + sub->count, count > 1 ? last - field->stride : last, count - 1, end};
    base = last;
    field = sub->fields + sub->count;
  }
  PB_NEXT_FIELD();
#undef PB_NEXT_FIELD
}

#undef PB_HANDLER_TABLE
#undef PB_HANDLER_ADDRESS_ALWAYS
#undef PB_HANDLER_ADDRESS_IMPLICIT
#undef PB_HANDLER_ADDRESS_FLAG

} // namespace

bool measure_message(const pb_field_descriptor* table, const void* structure, size_t* size) {
  return measure_walk(table, static_cast<const uint8_t*>(structure), size);
}

bool write_message_backwards(const pb_field_descriptor* table, const void* structure, uint8_t* begin,
                             uint8_t** end) {
  uint8_t* start = write_walk(table, static_cast<const uint8_t*>(structure), begin, *end);
  if (start == nullptr) {
    return false;
  }
  *end = start;
  return true;
}

} // namespace pb_detail
