// Fast paths of the decoder and of pb_free_message, over plans (FieldPlans.h).
//
// Decoding reads a memory stream's bytes directly and finds each key's field through its plan's index by
// number. The common shapes have handlers of their own; every other shape is handed, one value at a time, to
// the general decoder's decode_field. Anything else stops the walk: an error of any kind, a table it has no
// plan for, and the varints and skips it leaves to the general readers when they fail. The general decoder
// then decodes the message again from the start, and reports what went wrong, so both always agree. Unlike
// the encoder's walks, the decoder plans the whole tree of tables before reading a byte: a table it could not
// plan, met halfway, would cost a second decode of everything before it.
//
// Freeing walks the same plans, skipping at once every field and submessage that cannot hold heap blocks.
#include "VudavoDizuVuzorored/protobuf/DecodeRules.h"
#include "VudavoDizuVuzorored/protobuf/FieldPlans.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace pb_detail {
namespace {

// ---- Planning ----

// Field numbers below this are found through an index of one byte per number; larger ones by a search.
constexpr uint32_t max_indexed_numbers = 256;
// Deepest nesting of inline submessages whose defaults a plan collects.
constexpr unsigned max_default_depth = 16;

// The plans of one decode, with room for their indexes and defaults. Deliberately left uninitialised, as
// Plans is; the room is kept apart from the encoder's plans, whose walks it would only slow down.
class DecodePlans {
 public:
  explicit DecodePlans(const void* const* handlers) : plans(handlers) {}

  // Null when the room is used up.
  uint8_t* take_index(size_t size) {
    if (size > max_index_bytes - index_bytes_) {
      return nullptr;
    }
    index_bytes_ += size;
    return index_ + index_bytes_ - size;
  }
  DefaultValue* take_default() { return default_count_ < max_defaults ? &defaults_[default_count_++] : nullptr; }
  DefaultValue* next_default() { return defaults_ + default_count_; }

  Plans plans;

 private:
  static constexpr size_t max_index_bytes = 1024;
  static constexpr size_t max_defaults = 32;
  size_t index_bytes_ = 0;
  size_t default_count_ = 0;
  uint8_t index_[max_index_bytes];
  DefaultValue defaults_[max_defaults];
};

// Indexes a plan's fields by number, and gives each its wire type; the ends before and after the fields take
// none, so that a number the table does not have, found as the end before the first field, matches no key.
// False for a table that names a number twice: the general decoder finds whichever of them comes first from
// where its last field was, which an index cannot follow.
bool index_fields(DecodePlans& plans, Plan& plan) {
  uint32_t highest = 0;
  for (PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
    highest = std::max(highest, field->field->field_number);
    field->wire_type = wire_type_of(field->field->type);
  }
  for (PlanField* end : {plan.fields - 1, plan.fields + plan.count}) {
    end->wire_type = no_wire_type;
    end->traits.flags = 0;
  }
  plan.indexed = std::min(highest + 1, max_indexed_numbers);
  uint8_t* index = plans.take_index(plan.indexed);
  if (index == nullptr || plan.count >= std::numeric_limits<uint8_t>::max()) {
    return false;
  }
  std::memset(index, 0, plan.indexed);
  for (uint32_t i = 0; i < plan.count; ++i) {
    uint32_t number = plan.fields[i].field->field_number;
    if (number < plan.indexed) {
      if (index[number] != 0) {
        return false;
      }
      index[number] = static_cast<uint8_t>(i + 1);
      continue;
    }
    for (uint32_t j = 0; j < i; ++j) {
      if (plan.fields[j].field->field_number == number) {
        return false;
      }
    }
  }
  plan.by_number = index;
  return true;
}

// The declared defaults a zeroed value of `plan`'s message takes, at `base` within it: what the general
// decoder's set_defaults_over_zero sets, found once per decode.
bool collect_defaults(DecodePlans& plans, const Plan& plan, uint64_t base, unsigned depth) {
  if (depth > max_default_depth) {
    return false;
  }
  for (const PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
    uint8_t type = field->field->type;
    uint8_t repetition = pb_type::repetition(type);
    if (pb_type::allocation(type) != pb_type::inline_storage ||
        (repetition != pb_type::required && repetition != pb_type::optional)) {
      continue;
    }
    uint64_t offset = base + field->offset;
    if (offset > std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    if (pb_type::logical(type) == pb_type::submessage) {
      if (field->sub != nullptr && !collect_defaults(plans, *field->sub, offset, depth + 1)) {
        return false;
      }
    } else if (field->field->pointer != nullptr) {
      DefaultValue* value = plans.take_default();
      if (value == nullptr) {
        return false;
      }
      *value = {static_cast<uint32_t>(offset), field->stride, field->field->pointer};
    }
  }
  return true;
}

// The plans of every table of a message, ready for decoding; null when the general decoder must take it.
// Required fields and fixed-count arrays are checked at the end of each message, which the walk leaves out.
Plan* plan_for_decoding(DecodePlans& plans, const pb_field_descriptor* table) {
  Plan* root = plans.plans.make_tree(table);
  if (root == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < plans.plans.plan_count(); ++i) {
    Plan& plan = plans.plans.plan(i);
    for (const PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
      Shape shape = field->shape();
      if (shape == Shape::always || shape == Shape::required_pointer || shape == Shape::fixed_count) {
        return nullptr;
      }
    }
    if (!index_fields(plans, plan)) {
      return nullptr;
    }
    plan.defaults = plans.next_default();
    if (!collect_defaults(plans, plan, 0, 0)) {
      return nullptr;
    }
    plan.default_count = static_cast<uint32_t>(plans.next_default() - plan.defaults);
  }
  return root;
}

// Marks the fields and plans that hold heap blocks, directly or through submessages (recursive tables
// included, hence the rounds until nothing changes).
void mark_heap(Plans& plans) {
  for (size_t i = 0; i < plans.plan_count(); ++i) {
    Plan& plan = plans.plan(i);
    plan.holds_heap = false;
    for (PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
      field->holds_heap = pb_type::allocation(field->field->type) == pb_type::allocated;
      plan.holds_heap = plan.holds_heap || field->holds_heap;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < plans.plan_count(); ++i) {
      Plan& plan = plans.plan(i);
      for (PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
        if (!field->holds_heap && field->sub != nullptr && field->sub->holds_heap) {
          field->holds_heap = true;
          plan.holds_heap = true;
          changed = true;
        }
      }
    }
  }
}

// ---- Shared by the walks ----

// The general iterator on a planned field. Its required index is left 0: decoding and freeing one field do not
// read it.
PB_ALWAYS_INLINE pb_field_iterator iterator_at(const Plan& plan, const PlanField& field, uint8_t* base) {
  pb_field_iterator iter;
  iter.start = plan.table;
  iter.current = field.field;
  iter.required_index = 0;
  iter.structure = base;
  iter.storage = base + field.offset;
  iter.companion = field.field->size_offset != 0 ? base + field.companion : nullptr;
  iter.storage_offset = field.offset;
  return iter;
}

// ---- Decoding ----

// A memory stream over [at, limit), for the general readers.
PB_ALWAYS_INLINE pb_input_stream stream_over(const uint8_t* at, const uint8_t* limit, uint32_t depth) {
  pb_input_stream stream;
  stream.read = pb_memory_read;
  stream.state = const_cast<uint8_t*>(at);
  stream.bytes_left = static_cast<uint64_t>(limit - at);
  stream.error = nullptr;
  stream.depth = depth;
  return stream;
}

[[gnu::noinline]] bool read_varint32_slow(const uint8_t*& at, const uint8_t* limit, uint32_t* out) {
  pb_input_stream stream = stream_over(at, limit, 0);
  if (!read_varint32(&stream, out)) {
    return false;
  }
  at = read_cursor(&stream);
  return true;
}

// Keys and lengths: one and two bytes here, the rest (and every failure) as read_varint32 reads them.
PB_ALWAYS_INLINE bool read_varint32_at(const uint8_t*& at, const uint8_t* limit, uint32_t* out) {
  if (at < limit && *at < 0x80) {
    *out = *at++;
    return true;
  }
  if (limit - at >= 2 && at[1] < 0x80) {
    *out = (at[0] & 0x7Fu) | uint32_t{at[1]} << 7;
    at += 2;
    return true;
  }
  return read_varint32_slow(at, limit, out);
}

PB_ALWAYS_INLINE bool read_varint64_at(const uint8_t*& at, const uint8_t* limit, uint64_t* out) {
  if (at < limit && *at < 0x80) {
    *out = *at++;
    return true;
  }
  size_t length = parse_varint64(at, static_cast<size_t>(limit - at), out);
  at += length;
  return length != 0;
}

template <size_t Width>
PB_ALWAYS_INLINE bool read_little_endian(const uint8_t*& at, const uint8_t* limit, uint8_t* destination) {
  if (static_cast<size_t>(limit - at) < Width) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < Width; ++i) {
    value |= uint64_t{at[i]} << (8 * i);
  }
  if constexpr (Width == 4) {
    store(destination, static_cast<uint32_t>(value));
  } else {
    store(destination, value);
  }
  at += Width;
  return true;
}

// One value of a scalar kind, as decode_element stores it; false where that fails.
template <Kind K>
PB_ALWAYS_INLINE bool read_scalar(const uint8_t*& at, const uint8_t* limit, uint8_t* destination) {
  if constexpr (K == Kind::fixed32) {
    return read_little_endian<4>(at, limit, destination);
  } else if constexpr (K == Kind::fixed64) {
    return read_little_endian<8>(at, limit, destination);
  } else if constexpr (K == Kind::boolean) {
    uint32_t value;
    if (!read_varint32_at(at, limit, &value)) {
      return false;
    }
    *destination = value != 0 ? 1 : 0;
    return true;
  } else {
    uint64_t value;
    if (!read_varint64_at(at, limit, &value)) {
      return false;
    }
    if constexpr (K == Kind::int32) {
      store(destination, static_cast<uint32_t>(value)); // the low 32 bits of a sign-extended value
    } else if constexpr (K == Kind::uint32) {
      if (value > std::numeric_limits<uint32_t>::max()) {
        return false;
      }
      store(destination, static_cast<uint32_t>(value));
    } else if constexpr (K == Kind::sint32) {
      int64_t decoded = unzigzag(value);
      if (decoded != static_cast<int32_t>(decoded)) {
        return false;
      }
      store(destination, static_cast<int32_t>(decoded));
    } else if constexpr (K == Kind::sint64) {
      store(destination, unzigzag(value));
    } else {
      store(destination, value);
    }
    return true;
  }
}

[[gnu::noinline]] PlanField* field_beyond_index(const Plan& plan, uint32_t number) {
  for (PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
    if (field->field->field_number == number) {
      return field;
    }
  }
  return plan.fields - 1;
}

// The planned field of a number, or the end before the first field (whose wire type matches none) for a
// number the table does not have.
PB_ALWAYS_INLINE PlanField* field_of(const Plan& plan, uint32_t number) {
  if (number < plan.indexed) [[likely]] {
    return plan.fields + plan.by_number[number] - 1;
  }
  return field_beyond_index(plan, number);
}

// A new element of an allocated array, as the general decoder's initialise_element leaves it.
PB_ALWAYS_INLINE void initialise(const Plan& plan, uint8_t* element, size_t size) {
  std::memset(element, 0, size);
  for (const DefaultValue* value = plan.defaults; value != plan.defaults + plan.default_count; ++value) {
    std::memcpy(element + value->offset, value->value, value->size);
  }
}

// A message whose submessages are open: where the walk of each parent resumes.
struct DecodeFrame {
  Plan* plan;
  uint8_t* base;
  const uint8_t* limit;
};

#define PB_HANDLER_ADDRESS_FLAG(K) &&flag_##K,
#define PB_HANDLER_ADDRESS_IMPLICIT(K) &&implicit_##K,
#define PB_HANDLER_ADDRESS_GENERAL(K) &&general,
#define PB_HANDLER_TABLE                                                                                             \
  static const void* const handlers[] = {                                                                            \
      &&general,                                                                                                     \
      PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_FLAG) PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_IMPLICIT)                          \
          PB_SCALAR_KINDS(PB_HANDLER_ADDRESS_GENERAL) /* required fields: never planned */                           \
      &&pointer_bytes,                                                                                               \
      &&flag_submessage,                                                                                             \
      &&implicit_submessage,                                                                                         \
      &&submessage_array,                                                                                            \
      &&fail, /* the ends: their wire type matches no key */                                                         \
  };                                                                                                                 \
  static_assert(sizeof(handlers) / sizeof(handlers[0]) == op::end + 1u)

FastDecode decode_walk(pb_input_stream* stream, const pb_field_descriptor* table, uint8_t* structure) {
  PB_HANDLER_TABLE;
  DecodePlans plans(handlers);
  Plan* plan = plan_for_decoding(plans, table);
  if (plan == nullptr) {
    return FastDecode::declined;
  }
  const uint8_t* const start = read_cursor(stream);
  const uint8_t* ptr = start;
  const uint8_t* limit = start + stream->bytes_left; // of the innermost open message
  uint32_t depth = stream->depth;
  uint8_t* base = structure;
  DecodeFrame stack[pb_max_nesting_depth];
  DecodeFrame* top = stack; // above the innermost open submessage
  PlanField* field;
  uint32_t key;
  uint8_t* value; // the structure a submessage handler enters

  // Every handler ends by reading the next key and jumping to its field's handler (threaded dispatch, see
  // FastEncode.cpp): one- and two-byte keys here, longer ones, the ends of messages and keys of another wire
  // type than their field's at shared labels.
#define PB_NEXT_FIELD()                                                                                              \
  do {                                                                                                               \
    if (ptr >= limit) {                                                                                              \
      goto end_of_message;                                                                                           \
    }                                                                                                                \
    key = *ptr;                                                                                                      \
    if (key < 0x80) {                                                                                                \
      ++ptr;                                                                                                         \
    } else if (limit - ptr >= 2 && ptr[1] < 0x80) {                                                                  \
      key = (key & 0x7Fu) | uint32_t{ptr[1]} << 7;                                                                   \
      ptr += 2;                                                                                                      \
    } else {                                                                                                         \
      goto long_key;                                                                                                 \
    }                                                                                                                \
    field = field_of(*plan, key >> 3);                                                                               \
    if (field->wire_type != (key & 7)) {                                                                             \
      goto other_wire_type;                                                                                          \
    }                                                                                                                \
    goto* field->handler;                                                                                            \
  } while (false)

  PB_NEXT_FIELD();

#define PB_DECODE_SCALAR(K)                                                                                          \
  flag_##K:                                                                                                          \
  base[field->companion] = 1;                                                                                        \
  implicit_##K:                                                                                                      \
  if (!read_scalar<Kind::K>(ptr, limit, base + field->offset)) {                                                     \
    goto fail;                                                                                                       \
  }                                                                                                                  \
  PB_NEXT_FIELD();
  PB_SCALAR_KINDS(PB_DECODE_SCALAR)
#undef PB_DECODE_SCALAR

pointer_bytes: {
  uint32_t length;
  if (!read_varint32_at(ptr, limit, &length) || length > static_cast<size_t>(limit - ptr)) {
    goto fail;
  }
  // A value met again reuses its block, as decode_bytes does.
  void* block = std::realloc(load<void*>(base + field->offset), sizeof(uint32_t) + size_t{length});
  if (block == nullptr) {
    goto fail;
  }
  store(base + field->offset, block);
  store(block, length);
  std::memcpy(pb_bytes_data(static_cast<pb_bytes_block*>(block)), ptr, length);
  ptr += length;
}
  PB_NEXT_FIELD();

flag_submessage:
  base[field->companion] = 1;
implicit_submessage:
  value = base + field->offset;
  goto enter_submessage;

submessage_array: {
  if (field->stride == 0) {
    goto general; // which reports the element size
  }
  uint32_t count = load<uint32_t>(base + field->companion);
  pb_input_stream here = stream_over(ptr, limit, depth);
  if (!reserve_unpacked_element(&here, pb_wire_length_delimited, field->field, base + field->offset, count)) {
    goto fail;
  }
  // Counted before decoding, so that a failure still frees what the element holds.
  value = load<uint8_t*>(base + field->offset) + size_t{count} * field->stride;
  initialise(*field->sub, value, field->stride);
  store(base + field->companion, count + 1);
}
  goto enter_submessage;

enter_submessage: {
  uint32_t length;
  if (!read_varint32_at(ptr, limit, &length) || length > static_cast<size_t>(limit - ptr) ||
      depth >= pb_max_nesting_depth) {
    goto fail;
  }
  *top++ = {plan, base, limit};
  plan = field->sub;
  base = value;
  limit = ptr + length;
  ++depth;
}
  PB_NEXT_FIELD();

general: {
  pb_input_stream here = stream_over(ptr, limit, depth);
  pb_field_iterator iter = iterator_at(*plan, *field, base);
  if (!decode_field(&here, static_cast<uint8_t>(key & 7), iter, static_cast<uint32_t*>(iter.companion))) {
    goto fail;
  }
  ptr = read_cursor(&here);
}
  PB_NEXT_FIELD();

long_key:
  if (!read_varint32_slow(ptr, limit, &key)) {
    goto fail;
  }
  field = field_of(*plan, key >> 3);
  if (field->wire_type == (key & 7)) {
    goto* field->handler;
  }
  // falls through
other_wire_type:
  if (key == 0) {
    goto zero_key;
  }
  if ((key & 7) == pb_wire_length_delimited && field->packed()) {
    goto general;
  }
  {
    // Unknown fields, and values of another wire type than their field's, are passed over.
    pb_input_stream here = stream_over(ptr, limit, depth);
    if (!skip_field(&here, static_cast<uint8_t>(key & 7))) {
      goto fail;
    }
    ptr = read_cursor(&here);
  }
  PB_NEXT_FIELD();

zero_key:
  // A key of 0 ends a message; a submessage's remaining bytes are skipped.
  if (top == stack) {
    goto done;
  }
  ptr = limit;
  // falls through
end_of_message:
  if (top == stack) {
    goto done;
  }
  --top;
  plan = top->plan;
  base = top->base;
  limit = top->limit;
  --depth;
  PB_NEXT_FIELD();

done:
  stream->state = const_cast<uint8_t*>(ptr);
  stream->bytes_left -= static_cast<uint64_t>(ptr - start);
  return FastDecode::decoded;

fail:
  return FastDecode::failed;
#undef PB_NEXT_FIELD
}

#undef PB_HANDLER_TABLE
#undef PB_HANDLER_ADDRESS_GENERAL
#undef PB_HANDLER_ADDRESS_IMPLICIT
#undef PB_HANDLER_ADDRESS_FLAG

// ---- Freeing ----

void free_walk(const Plan& plan, uint8_t* base) {
  for (const PlanField* field = plan.fields; field != plan.fields + plan.count; ++field) {
    if (!field->holds_heap) {
      continue;
    }
    free_field_with(iterator_at(plan, *field, base), [field](const pb_field_descriptor*, void* values, size_t count) {
      const Plan* sub = field->sub;
      if (sub == nullptr || !sub->holds_heap) {
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        free_walk(*sub, static_cast<uint8_t*>(values) + i * field->stride);
      }
    });
  }
}

} // namespace

FastDecode decode_message_fast(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  if (stream->read != pb_memory_read || table == nullptr) {
    return FastDecode::declined;
  }
  return decode_walk(stream, table, static_cast<uint8_t*>(structure));
}

bool free_message_fast(const pb_field_descriptor* table, void* structure) {
  static const void* const no_handlers[op::end + 1] = {};
  Plans plans(no_handlers);
  Plan* plan = plans.make_tree(table);
  if (plan == nullptr) {
    return false;
  }
  mark_heap(plans);
  if (plan->holds_heap) {
    free_walk(*plan, static_cast<uint8_t*>(structure));
  }
  return true;
}

} // namespace pb_detail
