// Fast paths of the encoder for messages whose fields need no callbacks (see EncodeRules.h).
//
// Measuring walks the message once, adding up sizes. Writing goes backwards, from the end of the free space
// towards its start: each submessage's length is known once its content is written, so no submessage is
// measured again at every level above it, as writing forwards needs. The bytes are the same.
//
// Both walks first turn each table they meet into a plan: per field its storage and companion offsets, its
// key already encoded, and an op that says how the field is found and written, with a handler of its own for
// the common shapes (a scalar behind a presence flag, with implicit presence or required; allocated bytes; a
// submessage behind a flag) and one general handler for the rest. Reading the type byte, the data offsets and
// the presence rules once per table and encode, rather than once per value, is what keeps an array of a
// thousand submessages cheap. Plans are made when a table's first value is met and kept in a fixed arena on
// the stack, so encoding still never allocates; a message whose tables do not fit, or that nests deeper than
// the walks' own stack, takes the general path, as does anything the general path reports as an error.
#include "VudavoDizuVuzorored/protobuf/EncodeRules.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <array>
#include <bit>
#include <initializer_list>
#include <limits>

namespace pb_detail {
namespace {

// How a field's values are found; every shape answers the same as values_of.
enum class Shape : uint8_t {
  never,            // cannot be present: a oneof member without selector, an allocated array without count
  always,           // required inline
  required_pointer, // required allocated: a missing value is an error, which the general path reports
  flag,             // inline, behind a presence flag
  flag_pointer,     // allocated, behind a presence flag
  pointer,          // allocated, present when its pointer is set
  implicit,         // inline, present when not at its zero value
  oneof,            // inline oneof member
  oneof_pointer,    // allocated oneof member
  counted,          // inline array with a count
  counted_pointer,  // allocated array with a count
  fixed_count,      // inline array of exactly array-size elements
};

// How one value is written. The first nine are the scalars that have ops of their own (below).
enum class Kind : uint8_t {
  boolean,
  int32,
  int64,
  uint32,
  uint64,
  sint32,
  sint64,
  fixed32,
  fixed64,
  integer, // other widths, read by integer_value
  bytes_inline,
  bytes_pointer,
  string_inline,
  string_pointer,
  fixed_bytes,
  submessage,
  unsupported, // the general path reports it
};

constexpr uint8_t scalar_kinds = 9;

// What a walk does with a field: the common shapes have handlers of their own (a single scalar behind a
// presence flag, with implicit presence or required; allocated bytes; a submessage behind a flag); everything
// else is `general`, which looks at its shape, then its kind.
namespace op {
constexpr uint8_t general = 0;
constexpr uint8_t flag_scalar = 1;                                // + kind
constexpr uint8_t implicit_scalar = flag_scalar + scalar_kinds;   // + kind
constexpr uint8_t always_scalar = implicit_scalar + scalar_kinds; // + kind
constexpr uint8_t pointer_bytes = always_scalar + scalar_kinds;
constexpr uint8_t flag_submessage = pointer_bytes + 1;
constexpr uint8_t end = flag_submessage + 1; // stands before a plan's first field and after its last
} // namespace op

constexpr uint8_t operator+(uint8_t base, Kind kind) {
  return static_cast<uint8_t>(base + static_cast<uint8_t>(kind));
}

struct Plan;

// What the type byte, the size class and the presence of a companion say about a field: worked out at compile
// time for every combination (see type_facts) and copied into the plan as one word.
struct FieldTraits {
  uint8_t op;
  Shape shape;
  Kind kind;
  uint8_t flags; // PlanField's
};

struct PlanField {
  const void* handler; // the address of its op's handler in the walk that made the plan
  const pb_field_descriptor* field;
  Plan* sub;         // a submessage's plan, made when its first value is met
  uint64_t key_word; // the encoded key in the top key_size bytes, so one 8-byte store ending at the key writes it
  int64_t companion; // presence flag, count or selector: its offset from the structure's start
  uint32_t offset;   // of the storage from the structure's start
  uint32_t stride;   // data size
  uint8_t key_size;
  FieldTraits traits;

  static constexpr uint8_t repeated_flag = 1;
  static constexpr uint8_t packed_flag = 2;
  static constexpr uint8_t indirect_flag = 4; // allocated strings and bytes: array elements point to blocks
  static constexpr uint8_t nullable_flag = 8; // a missing block still writes (an empty value)
  Shape shape() const { return traits.shape; }
  Kind kind() const { return traits.kind; }
  bool repeated() const { return (traits.flags & repeated_flag) != 0; }
  bool packed() const { return (traits.flags & packed_flag) != 0; }
  bool indirect() const { return (traits.flags & indirect_flag) != 0; }
  bool nullable() const { return (traits.flags & nullable_flag) != 0; }
};

struct Plan {
  const pb_field_descriptor* table;
  PlanField* fields; // fields[-1] and fields[count] are ends, so the walks need no count
  uint32_t count;
};

constexpr uint8_t wire_type_of(uint8_t type) {
  switch (pb_type::logical(type)) {
  case pb_type::fixed32:
    return pb_wire_fixed32;
  case pb_type::fixed64:
    return pb_wire_fixed64;
  case pb_type::bytes:
  case pb_type::string:
  case pb_type::submessage:
  case pb_type::fixed_length_bytes:
    return pb_wire_length_delimited;
  default:
    return pb_wire_varint;
  }
}

constexpr Shape shape_of_type(uint8_t type, bool companion) {
  bool allocated = pb_type::allocation(type) == pb_type::allocated;
  switch (pb_type::repetition(type)) {
  case pb_type::required:
    return allocated ? Shape::required_pointer : Shape::always;
  case pb_type::optional:
    if (companion) {
      return allocated ? Shape::flag_pointer : Shape::flag;
    }
    return allocated ? Shape::pointer : Shape::implicit;
  case pb_type::oneof:
    if (!companion) {
      return Shape::never;
    }
    return allocated ? Shape::oneof_pointer : Shape::oneof;
  default: // repeated
    if (companion) {
      return allocated ? Shape::counted_pointer : Shape::counted;
    }
    return allocated ? Shape::never : Shape::fixed_count;
  }
}

// The bytes a scalar kind reads.
constexpr uint8_t width_of(Kind kind) {
  switch (kind) {
  case Kind::boolean:
    return 1;
  case Kind::int32:
  case Kind::uint32:
  case Kind::sint32:
  case Kind::fixed32:
    return 4;
  default:
    return 8;
  }
}

// Data sizes that decide a field's kind and op: 1, 4, 8 and any other.
constexpr uint32_t size_of_class[] = {1, 4, 8, 3};
constexpr unsigned size_class(uint32_t size) { return size == 4 ? 1 : size == 8 ? 2 : size == 1 ? 0 : 3; }

// What the type byte says about a field, worked out at compile time for all 256 type bytes so that planning a
// field is a few lookups.
struct TypeFacts {
  FieldTraits traits[2][4]; // without, with a companion; by size class
  uint8_t wire_type;        // of the key: 2 for a packed array
  uint8_t storage;          // how the field's storage size follows from it (see storage_rule)
  bool general_only;        // callbacks, extension placeholders and invalid allocations need the general encoder
  bool submessage;          // without a sub-table: unsupported
};

// The bytes of storage a field takes (pb_storage_size), by rule.
namespace storage_rule {
constexpr uint8_t data_size = 0;
constexpr uint8_t pointer = 1;
constexpr uint8_t inline_array = 2;
} // namespace storage_rule

constexpr Kind kind_of_type(uint8_t type, uint32_t size) {
  bool allocated = pb_type::allocation(type) == pb_type::allocated;
  switch (pb_type::logical(type)) {
  case pb_type::boolean:
    return Kind::boolean;
  case pb_type::varint:
    return size == 4 ? Kind::int32 : size == 8 ? Kind::int64 : Kind::integer;
  case pb_type::uvarint:
    return size == 4 ? Kind::uint32 : size == 8 ? Kind::uint64 : Kind::integer;
  case pb_type::svarint:
    return size == 4 ? Kind::sint32 : size == 8 ? Kind::sint64 : Kind::integer;
  case pb_type::fixed32:
    return Kind::fixed32;
  case pb_type::fixed64:
    return Kind::fixed64;
  case pb_type::bytes:
    return allocated ? Kind::bytes_pointer : Kind::bytes_inline;
  case pb_type::string:
    return allocated ? Kind::string_pointer : Kind::string_inline;
  case pb_type::fixed_length_bytes:
    return Kind::fixed_bytes;
  case pb_type::submessage:
    return Kind::submessage;
  default:
    return Kind::unsupported;
  }
}

constexpr uint8_t op_of_type(uint8_t type, bool companion, Kind kind, uint32_t size) {
  uint8_t allocation = pb_type::allocation(type);
  uint8_t repetition = pb_type::repetition(type);
  if (allocation == pb_type::inline_storage && static_cast<uint8_t>(kind) < scalar_kinds) {
    if (repetition == pb_type::required) {
      return op::always_scalar + kind;
    }
    if (repetition == pb_type::optional && companion) {
      return op::flag_scalar + kind;
    }
    // The zero test of implicit presence reads the whole storage; the op reads what its kind reads.
    if (repetition == pb_type::optional && size == width_of(kind)) {
      return op::implicit_scalar + kind;
    }
    return op::general;
  }
  if (type == (pb_type::allocated | pb_type::optional | pb_type::bytes) && !companion) {
    return op::pointer_bytes;
  }
  if (type == (pb_type::optional | pb_type::submessage) && companion) {
    return op::flag_submessage;
  }
  return op::general;
}

constexpr std::array<TypeFacts, 256> type_facts = [] {
  std::array<TypeFacts, 256> facts{};
  for (unsigned i = 0; i < facts.size(); ++i) {
    auto type = static_cast<uint8_t>(i);
    uint8_t logical = pb_type::logical(type);
    uint8_t allocation = pb_type::allocation(type);
    bool repeated = pb_type::repetition(type) == pb_type::repeated;
    bool packed = repeated && pb_type::packable(type);
    bool text = logical == pb_type::string || logical == pb_type::bytes;
    auto flags = static_cast<uint8_t>(
        (repeated ? PlanField::repeated_flag : 0) | (packed ? PlanField::packed_flag : 0) |
        (allocation == pb_type::allocated && text ? PlanField::indirect_flag : 0) |
        (text ? PlanField::nullable_flag : 0));
    TypeFacts& f = facts[i];
    for (unsigned size_class = 0; size_class < 4; ++size_class) {
      uint32_t size = size_of_class[size_class];
      Kind kind = kind_of_type(type, size);
      for (unsigned companion = 0; companion < 2; ++companion) {
        f.traits[companion][size_class] = {op_of_type(type, companion != 0, kind, size),
                                           shape_of_type(type, companion != 0), kind, flags};
      }
    }
    f.wire_type = packed ? uint8_t{pb_wire_length_delimited} : wire_type_of(type);
    f.storage = allocation == pb_type::allocated                     ? storage_rule::pointer
                : allocation == pb_type::inline_storage && repeated ? storage_rule::inline_array
                                                                     : storage_rule::data_size;
    f.general_only = allocation == pb_type::callback || allocation == pb_type::invalid_allocation ||
                     logical == pb_type::extension;
    f.submessage = logical == pb_type::submessage;
  }
  return facts;
}();

// Plans one field whose storage is at `offset`.
PB_ALWAYS_INLINE void plan_field(const pb_field_descriptor* field, const TypeFacts& facts, uint32_t offset,
                                 const void* const* handlers, PlanField* out) {
  uint32_t size = field->data_size;
  out->traits = facts.traits[field->size_offset != 0][size_class(size)];
  if (facts.submessage && field->pointer == nullptr) {
    out->traits.kind = Kind::unsupported;
    out->traits.op = op::general;
  }
  uint64_t key = (uint64_t{field->field_number} << 3) | facts.wire_type;
  uint64_t encoded = key;
  uint8_t key_size = 1;
  if (key >= 0x80) {
    key_size = static_cast<uint8_t>(pb_varint_size(key));
    encoded = 0;
    for (unsigned i = 0; i < key_size; ++i, key >>= 7) {
      encoded |= uint64_t{static_cast<uint8_t>((key & 0x7F) | (key >= 0x80 ? 0x80 : 0))} << (8 * i);
    }
  }
  out->handler = handlers[out->traits.op];
  out->field = field;
  out->sub = nullptr;
  out->key_word = encoded << (8 * (8 - key_size));
  out->companion = int64_t{offset} + field->size_offset;
  out->offset = offset;
  out->stride = size;
  out->key_size = key_size;
}

// The plans of one encode. Deliberately left uninitialised: only what `make` fills is read.
class Plans {
 public:
  // `handlers`: the walk's handler addresses, in op order.
  explicit Plans(const void* const* handlers) : handlers_(handlers) {}

  // Null when the table needs the general path or the arena is full.
  [[gnu::noinline]] Plan* make(const pb_field_descriptor* table) {
    for (size_t i = 0; i < plan_count_; ++i) {
      if (plans_[i].table == table) {
        return &plans_[i];
      }
    }
    if (plan_count_ == max_plans || field_count_ + 2 > max_fields) {
      return nullptr;
    }
    PlanField* fields = fields_ + field_count_ + 1;
    PlanField* out = fields;
    PlanField* last_slot = fields_ + max_fields - 1; // kept for the end after the last field
    uint64_t offset = 0;
    uint64_t previous_storage = 0;
    for (const pb_field_descriptor* field = table; field->field_number != 0; ++field, ++out) {
      const TypeFacts& facts = type_facts[field->type];
      if (out == last_slot || facts.general_only) {
        return nullptr;
      }
      if (field->data_offset != pb_shares_previous_storage) {
        offset += previous_storage + field->data_offset;
      }
      previous_storage = facts.storage == storage_rule::data_size ? field->data_size
                         : facts.storage == storage_rule::pointer ? sizeof(void*)
                                                                  : uint64_t{field->data_size} * field->array_size;
      if (offset > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
      }
      plan_field(field, facts, static_cast<uint32_t>(offset), handlers_, out);
    }
    for (PlanField* end : {fields - 1, out}) {
      end->traits.op = op::end;
      end->handler = handlers_[op::end];
      end->offset = 0;
    }
    auto count = static_cast<uint32_t>(out - fields);
    field_count_ += count + 2;
    plans_[plan_count_] = {table, fields, count};
    return &plans_[plan_count_++];
  }

  PB_ALWAYS_INLINE Plan* sub_plan(PlanField& field) {
    if (field.sub == nullptr) {
      field.sub = make(pb_sub_table(field.field));
    }
    return field.sub;
  }

 private:
  static constexpr size_t max_fields = 128;
  static constexpr size_t max_plans = 24;
  const void* const* handlers_;
  size_t field_count_ = 0;
  size_t plan_count_ = 0;
  PlanField fields_[max_fields];
  Plan plans_[max_plans];
};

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

// The scalar kinds with ops of their own, in Kind order.
#define PB_SCALAR_KINDS(X) X(boolean) X(int32) X(int64) X(uint32) X(uint64) X(sint32) X(sint64) X(fixed32) X(fixed64)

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
#undef PB_SCALAR_KINDS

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
