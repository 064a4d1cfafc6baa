// Compile-time construction of descriptor tables from `offsetof` on standard-layout structures.
//
// Relative offsets are where hand-written tables go wrong, so nobody writes them: each field names its member
// (and its companion member), and pb_table computes every data offset, size offset, data size and array size,
// checks the member types against the type byte, and refuses (at compile time) tables whose fields are out of
// order or overlap.
//
//   struct Point { bool has_x; int32_t x; uint32_t tags_count; uint32_t tags[4]; };
//   inline constexpr auto Point_fields = pb_table<Point>({
//       PB_FIELD_WITH(Point, x, has_x, 1, pb_type::optional | pb_type::varint),
//       PB_FIELD_WITH(Point, tags, tags_count, 2, pb_type::repeated | pb_type::uvarint),
//   });
//   pb_encode_message(&stream, Point_fields, &point);
//
// The optional last argument of PB_FIELD and PB_FIELD_WITH is the descriptor's pointer: a submessage's table
// (`Sub_fields.data()`) or the address of a default value. Oneof members that share storage (members of one
// union with the same selector) are recognised and marked as sharing.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

// Where one field lives in its structure, gathered by the PB_FIELD macros.
struct pb_field_layout {
  uint32_t field_number;
  uint8_t type;
  size_t offset;      // of the member in the structure
  size_t member_size; // sizeof the member
  bool has_companion;
  size_t companion_offset;
  uint32_t data_size;
  uint32_t array_size;
  const void* pointer;
};

// A finished table: the descriptors (ended by a field number of 0) and, for layout checks, the absolute offsets
// each field's storage and companion must resolve to.
template <size_t N>
struct pb_message_table {
  pb_field_descriptor fields[N + 1]; // a plain array, so a recursive table can name itself: `Node_fields.fields`
  std::array<size_t, N> storage_offsets;
  std::array<ptrdiff_t, N> companion_offsets; // -1: none
  size_t structure_size;

  constexpr const pb_field_descriptor* data() const { return fields; }
  constexpr operator const pb_field_descriptor*() const { return fields; }
  static constexpr size_t field_count() { return N; }
};

namespace pb_table_detail {

template <typename T>
struct is_inline_bytes : std::false_type {};
template <size_t N>
struct is_inline_bytes<pb_inline_bytes<N>> : std::true_type {};

template <typename T>
constexpr bool is_integer_like = (std::is_integral_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, bool> &&
                                 (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The storage of one value of a logical type, inline.
template <typename T, uint8_t Logical>
constexpr void check_value() {
  if constexpr (Logical == pb_type::boolean) {
    static_assert(std::is_same_v<T, bool>, "bool fields are stored as bool");
  } else if constexpr (Logical == pb_type::varint || Logical == pb_type::uvarint || Logical == pb_type::svarint) {
    static_assert(is_integer_like<T>, "varint fields are integers of 1, 2, 4 or 8 bytes");
  } else if constexpr (Logical == pb_type::fixed32) {
    static_assert(std::is_arithmetic_v<T> && sizeof(T) == 4, "fixed32 fields take 4 bytes");
  } else if constexpr (Logical == pb_type::fixed64) {
    static_assert(std::is_arithmetic_v<T> && sizeof(T) == 8, "fixed64 fields take 8 bytes");
  } else if constexpr (Logical == pb_type::bytes) {
    static_assert(is_inline_bytes<T>::value, "inline bytes fields are pb_inline_bytes<N>");
  } else if constexpr (Logical == pb_type::string) {
    static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>,
                  "inline string fields are char arrays");
  } else if constexpr (Logical == pb_type::submessage) {
    static_assert(std::is_class_v<T> && std::is_standard_layout_v<T>,
                  "submessages are standard-layout structures");
  } else if constexpr (Logical == pb_type::fixed_length_bytes) {
    static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, uint8_t>,
                  "fixed-length bytes fields are uint8_t arrays");
  } else {
    static_assert(Logical <= pb_type::fixed_length_bytes, "unknown logical type");
  }
}

// Checks the member against the type byte and answers the descriptor's data size and array size.
template <typename Member, uint8_t Type>
constexpr std::pair<size_t, size_t> sizes() {
  constexpr uint8_t logical = pb_type::logical(Type);
  constexpr uint8_t repetition = pb_type::repetition(Type);
  constexpr uint8_t allocation = pb_type::allocation(Type);
  static_assert(allocation != pb_type::invalid_allocation, "allocation bits 3 are invalid");
  if constexpr (allocation == pb_type::callback) {
    static_assert(std::is_same_v<Member, pb_callback_slot>, "callback fields are pb_callback_slot");
    return {sizeof(pb_callback_slot), 0};
  } else if constexpr (logical == pb_type::extension) {
    static_assert(std::is_same_v<Member, pb_extension_record*>, "extension placeholders are pb_extension_record*");
    return {sizeof(Member), 0};
  } else if constexpr (allocation == pb_type::allocated) {
    static_assert(std::is_pointer_v<Member>, "allocated fields are pointers");
    using Element = std::remove_pointer_t<Member>;
    if constexpr (repetition == pb_type::repeated && logical == pb_type::string) {
      static_assert(std::is_same_v<Element, char*>, "allocated string arrays are char**");
    } else if constexpr (repetition == pb_type::repeated && logical == pb_type::bytes) {
      static_assert(std::is_same_v<Element, pb_bytes_block*>, "allocated bytes arrays are pb_bytes_block**");
    } else if constexpr (logical == pb_type::string) {
      static_assert(std::is_same_v<Element, char>, "allocated strings are char*");
    } else if constexpr (logical == pb_type::bytes) {
      static_assert(std::is_same_v<Element, pb_bytes_block>, "allocated bytes are pb_bytes_block*");
    } else {
      check_value<Element, logical>();
    }
    return {sizeof(Element), 0};
  } else if constexpr (repetition == pb_type::repeated) {
    static_assert(std::is_array_v<Member> && std::extent_v<Member> > 0, "inline arrays are arrays");
    check_value<std::remove_extent_t<Member>, logical>();
    return {sizeof(std::remove_extent_t<Member>), std::extent_v<Member>};
  } else {
    check_value<Member, logical>();
    return {sizeof(Member), 0};
  }
}

template <typename Companion, uint8_t Type>
constexpr void check_companion() {
  constexpr uint8_t repetition = pb_type::repetition(Type);
  if constexpr (std::is_void_v<Companion>) {
    static_assert(repetition != pb_type::oneof || pb_type::allocation(Type) == pb_type::callback,
                  "oneof members need their selector");
    static_assert(repetition != pb_type::repeated || pb_type::allocation(Type) != pb_type::allocated,
                  "allocated arrays need their count");
  } else {
    static_assert(pb_type::allocation(Type) != pb_type::callback, "callback fields have no companion");
    if constexpr (repetition == pb_type::optional) {
      static_assert(std::is_same_v<Companion, bool>, "presence flags are bool");
    } else {
      static_assert(repetition != pb_type::required, "required fields have no companion");
      static_assert(std::is_same_v<Companion, uint32_t>, "counts and oneof selectors are uint32_t");
    }
  }
}

// Stops constant evaluation with the message in the compiler's diagnostic.
inline void table_error(const char*) {}
#define PB_TABLE_REQUIRE(condition, message) \
  do {                                       \
    if (!(condition)) {                      \
      pb_table_detail::table_error(message); \
      throw message;                         \
    }                                        \
  } while (false)

} // namespace pb_table_detail

template <typename Member, typename Companion, uint8_t Type>
constexpr pb_field_layout pb_layout(uint32_t field_number, size_t offset, size_t companion_offset,
                                    const void* pointer = nullptr) {
  pb_table_detail::check_companion<Companion, Type>();
  // A submessage without its table is refused by the coder at run time ("invalid field descriptor"); comparing
  // addresses of inline variables with none is not a constant expression under every compiler setting.
  auto [data_size, array_size] = pb_table_detail::sizes<Member, Type>();
  return pb_field_layout{field_number,
                         Type,
                         offset,
                         sizeof(Member),
                         !std::is_void_v<Companion>,
                         companion_offset,
                         static_cast<uint32_t>(data_size),
                         static_cast<uint32_t>(array_size),
                         pointer};
}

namespace pb_table_detail {

constexpr pb_field_descriptor descriptor_of(const pb_field_layout& field) {
  pb_field_descriptor descriptor{field.field_number, field.type, 0, 0, field.data_size, field.array_size,
                                 field.pointer};
  if (field.has_companion) {
    auto distance = static_cast<ptrdiff_t>(field.companion_offset) - static_cast<ptrdiff_t>(field.offset);
    PB_TABLE_REQUIRE(distance != 0 && distance >= std::numeric_limits<int32_t>::min() &&
                         distance <= std::numeric_limits<int32_t>::max(),
                     "companion must be a distinct member near its field");
    descriptor.size_offset = static_cast<int32_t>(distance);
  }
  PB_TABLE_REQUIRE(pb_storage_size(descriptor) == field.member_size, "member size differs from its storage");
  return descriptor;
}

constexpr bool shares_storage(const pb_field_layout& previous, const pb_field_layout& field) {
  return pb_type::repetition(field.type) == pb_type::oneof && pb_type::repetition(previous.type) == pb_type::oneof &&
         field.offset == previous.offset && field.has_companion && previous.has_companion &&
         field.companion_offset == previous.companion_offset;
}

} // namespace pb_table_detail

template <typename Struct, size_t N>
constexpr pb_message_table<N> pb_table(const pb_field_layout (&layouts)[N]) {
  static_assert(std::is_standard_layout_v<Struct>, "message structures are standard-layout");
  pb_message_table<N> table{};
  table.structure_size = sizeof(Struct);
  size_t end_of_previous = 0;
  for (size_t i = 0; i < N; ++i) {
    const pb_field_layout& field = layouts[i];
    PB_TABLE_REQUIRE(field.field_number != 0, "field number 0 ends a table");
    PB_TABLE_REQUIRE(field.offset + field.member_size <= sizeof(Struct), "member outside its structure");
    pb_field_descriptor descriptor = pb_table_detail::descriptor_of(field);
    if (i > 0) {
      PB_TABLE_REQUIRE(field.field_number > layouts[i - 1].field_number, "field numbers must increase");
    }
    if (i > 0 && pb_table_detail::shares_storage(layouts[i - 1], field)) {
      descriptor.data_offset = pb_shares_previous_storage;
    } else {
      PB_TABLE_REQUIRE(field.offset >= end_of_previous, "members must follow field-number order");
      PB_TABLE_REQUIRE(field.offset - end_of_previous < pb_shares_previous_storage, "structure too large");
      descriptor.data_offset = static_cast<uint32_t>(field.offset - end_of_previous);
    }
    end_of_previous = field.offset + pb_storage_size(descriptor);
    table.fields[i] = descriptor;
    table.storage_offsets[i] = field.offset;
    table.companion_offsets[i] = field.has_companion ? static_cast<ptrdiff_t>(field.companion_offset) : -1;
  }
  table.fields[N] = pb_field_descriptor{};
  return table;
}

// A table with no fields: encodes to nothing and skips whatever it decodes.
template <typename Struct>
constexpr pb_message_table<0> pb_empty_table() {
  pb_message_table<0> table{};
  table.structure_size = sizeof(Struct);
  return table;
}

// The one-field table of an extension (pb_extension_kind::arg) whose value lives at the given member of a
// holder structure; point the record's destination at that member (an allocated extension keeps its pointer
// in the destination word itself).
template <size_t N>
constexpr std::array<pb_field_descriptor, 2> pb_extension_table(const pb_field_layout (&layout)[N]) {
  static_assert(N == 1, "an extension has one field");
  std::array<pb_field_descriptor, 2> table{};
  table[0] = pb_table_detail::descriptor_of(layout[0]);
  return table;
}

#define PB_MEMBER_TYPE(Struct, member) decltype(std::declval<Struct&>().member)

// A field without companion: required, optional with implicit presence, fixed-count array, callback.
#define PB_FIELD(Struct, member, number, type, ...)                                                       \
  pb_layout<PB_MEMBER_TYPE(Struct, member), void, static_cast<uint8_t>(type)>((number), offsetof(Struct, member), \
                                                                               0 __VA_OPT__(, ) __VA_ARGS__)

// A field with its presence flag (bool), element count (uint32_t) or oneof selector (uint32_t).
#define PB_FIELD_WITH(Struct, member, companion, number, type, ...)                                       \
  pb_layout<PB_MEMBER_TYPE(Struct, member), PB_MEMBER_TYPE(Struct, companion), static_cast<uint8_t>(type)>( \
      (number), offsetof(Struct, member), offsetof(Struct, companion) __VA_OPT__(, ) __VA_ARGS__)

// The extension placeholder: a pb_extension_record* member; extensions have field numbers from `first` on.
#define PB_EXTENSIONS(Struct, member, first) \
  PB_FIELD(Struct, member, first, pb_type::optional | pb_type::extension)
