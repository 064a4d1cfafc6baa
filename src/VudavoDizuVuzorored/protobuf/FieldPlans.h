// Plans: descriptor tables compiled for the fast walks of the encoder (FastEncode.cpp) and of the decoder
// (FastDecode.cpp), internal to the coder.
//
// A plan holds per field its storage and companion offsets, its key already encoded, its wire type, and an op
// that says how a walk handles it: the common shapes (a scalar behind a presence flag, with implicit presence
// or required; allocated bytes; a submessage behind a flag or with implicit presence; an allocated array of
// submessages) have handlers of their own, and one general handler takes the rest. Reading the type byte, the
// data offsets and the presence rules once per table and call, rather than once per value, is what keeps an
// array of a thousand submessages cheap. Plans live in a fixed arena on the stack, so making them allocates
// nothing; tables that do not fit, and tables with callbacks or extensions, get no plan and take the general
// path.
#pragma once

#include "VudavoDizuVuzorored/protobuf/EncodeRules.h"
#include "VudavoDizuVuzorored/protobuf/Streams.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace pb_detail {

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

// The scalar kinds with ops of their own, in Kind order.
#define PB_SCALAR_KINDS(X) X(boolean) X(int32) X(int64) X(uint32) X(uint64) X(sint32) X(sint64) X(fixed32) X(fixed64)

// What a walk does with a field: the common shapes have handlers of their own (a single scalar behind a
// presence flag, with implicit presence or required; allocated bytes; a submessage behind a flag or with
// implicit presence; an allocated array of submessages); everything else is `general`, which looks at its
// shape, then its kind. A walk may hand an op to its general handler when the shape gains nothing from one
// of its own there.
namespace op {
constexpr uint8_t general = 0;
constexpr uint8_t flag_scalar = 1;                                // + kind
constexpr uint8_t implicit_scalar = flag_scalar + scalar_kinds;   // + kind
constexpr uint8_t always_scalar = implicit_scalar + scalar_kinds; // + kind
constexpr uint8_t pointer_bytes = always_scalar + scalar_kinds;
constexpr uint8_t flag_submessage = pointer_bytes + 1;
constexpr uint8_t implicit_submessage = flag_submessage + 1;
constexpr uint8_t submessage_array = implicit_submessage + 1; // allocated, with a count
constexpr uint8_t end = submessage_array + 1; // stands before a plan's first field and after its last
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
  Plan* sub;         // a submessage's plan: encoding makes it when its first value is met, the others up front
  uint64_t key_word; // the encoded key in the top key_size bytes, so one 8-byte store ending at the key writes it
  int64_t companion; // presence flag, count or selector: its offset from the structure's start
  uint32_t offset;   // of the storage from the structure's start
  uint32_t stride;   // data size
  uint8_t key_size;
  FieldTraits traits;
  // Decoding: the values' own wire type (an array's unpacked one), none for the ends. Freeing: allocated, or a
  // submessage whose plan holds heap blocks. Set by the decoder's own planning (FastDecode.cpp).
  uint8_t wire_type;
  bool holds_heap;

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

// A value a zeroed structure takes that is not zero: a field's declared default, at its offset.
struct DefaultValue {
  uint32_t offset;
  uint32_t size;
  const void* value;
};

inline constexpr uint8_t no_wire_type = 0xFF;

struct Plan {
  const pb_field_descriptor* table;
  PlanField* fields; // fields[-1] and fields[count] are ends, so the walks need no count
  uint32_t count;
  // Decoding: fields by number (1 + the field's index, 0 for none) for the numbers below `indexed`; larger
  // numbers are searched for. And the defaults a zeroed value of this message takes, nested messages included.
  uint32_t indexed;
  const uint8_t* by_number;
  const DefaultValue* defaults;
  uint32_t default_count;
  bool holds_heap; // freeing: some field holds heap blocks, directly or through a submessage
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
  if (type == (pb_type::optional | pb_type::submessage)) {
    return companion ? op::flag_submessage : op::implicit_submessage;
  }
  if (type == (pb_type::allocated | pb_type::repeated | pb_type::submessage) && companion) {
    return op::submessage_array;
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

// The plans of one encode, decode or free. Deliberately left uninitialised: only what `make` fills is read.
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
    // What only decoding and freeing read is left for them to fill.
    Plan& plan = plans_[plan_count_++];
    plan.table = table;
    plan.fields = fields;
    plan.count = count;
    return &plan;
  }

  // The plan of a table and of every table below it; null when any of them has none.
  Plan* make_tree(const pb_field_descriptor* table) {
    size_t first = plan_count_;
    Plan* root = make(table);
    if (root == nullptr) {
      return nullptr;
    }
    // Plans made along the way are appended, so this also visits theirs; tables met again are found.
    for (size_t i = first; i < plan_count_; ++i) {
      for (PlanField* field = plans_[i].fields; field != plans_[i].fields + plans_[i].count; ++field) {
        if (field->kind() == Kind::submessage && sub_plan(*field) == nullptr) {
          return nullptr;
        }
      }
    }
    return root;
  }

  size_t plan_count() const { return plan_count_; }
  Plan& plan(size_t index) { return plans_[index]; }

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

} // namespace pb_detail
