// Compile-time construction of the message schemas: the fields by runtime index, with each field's place in
// the number-ordered coding table worked out from the field numbers.
#pragma once

#include "measurement/messages/NANOMessageCodec.h"
#include "measurement/messages/NANOMessageInfo.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace nano_field {
// Each constant ORs a cardinality flag from nano_kind (singular or repeated) with a value kind, so
// a single uint32_t carries both and serves as the kind of a NANOFieldSchema.
inline constexpr uint32_t boolean = nano_kind::singular | nano_kind::boolean;
inline constexpr uint32_t enumeration = nano_kind::singular | nano_kind::enumeration;
inline constexpr uint32_t int32 = nano_kind::singular | nano_kind::int32;
inline constexpr uint32_t int64 = nano_kind::singular | nano_kind::int64;
inline constexpr uint32_t floating = nano_kind::singular | nano_kind::floating;
inline constexpr uint32_t dbl = nano_kind::singular | nano_kind::dbl;
inline constexpr uint32_t string = nano_kind::singular | nano_kind::string;
inline constexpr uint32_t message = nano_kind::singular | nano_kind::message;
// The repeated forms; uint32 and uint64 appear only as repeated constants here.
inline constexpr uint32_t messages = nano_kind::repeated | nano_kind::message;
inline constexpr uint32_t strings = nano_kind::repeated | nano_kind::string;
inline constexpr uint32_t int64s = nano_kind::repeated | nano_kind::int64;
inline constexpr uint32_t uint32s = nano_kind::repeated | nano_kind::uint32;
inline constexpr uint32_t uint64s = nano_kind::repeated | nano_kind::uint64;
} // namespace nano_field

// Takes the fields in runtime-index order and sets each one's position to the number of fields
// with a smaller field number, which is its index in number order. For example, numbers {3, 1, 2}
// give positions {2, 0, 1}. Duplicate numbers share a position and leave a gap: {1, 1, 2} gives
// {0, 0, 2}.
template <size_t N>
constexpr std::array<NANOFieldSchema, N> nano_fields(std::array<NANOFieldSchema, N> fields) {
  for (size_t i = 0; i < N; ++i) {
    uint32_t position = 0;
    for (size_t j = 0; j < N; ++j) {
      // The comparison is strict, so a field never counts itself.
      if (fields[j].number < fields[i].number) {
        ++position;
      }
    }
    fields[i].position = position;
  }
  // The array was taken by value, so the positions are set on this copy and the caller's list is
  // left alone.
  return fields;
}

// Copies each field's kind into a flat array in the same index order. NANO_DEFINE_SCHEMA stores it
// as <Name>Kinds and passes its data pointer to the schema alongside the fields.
template <size_t N>
constexpr std::array<uint32_t, N> nano_kinds(const std::array<NANOFieldSchema, N>& fields) {
  std::array<uint32_t, N> kinds{};
  for (size_t i = 0; i < N; ++i) {
    kinds[i] = fields[i].kind;
  }
  return kinds;
}

// Defines NANO<Name>Schema from <Name>Fields, <Name>Kinds, NANO<Name>Table and NANO<Name>Coding.
#define NANO_DEFINE_SCHEMA(Name)                                                                              \
  static_assert(Name##Fields.size() == NANO##Name##Table.field_count(), #Name ": one table entry per field"); \
  constexpr auto Name##Kinds = nano_kinds(Name##Fields);                                                      \
  const NANOMessageSchema NANO##Name##Schema{#Name,                                                           \
                                             static_cast<uint32_t>(Name##Fields.size()),                      \
                                             Name##Fields.data(),                                             \
                                             Name##Kinds.data(),                                              \
                                             NANO##Name##Table.fields,                                        \
                                             NANO##Name##Table.storage_offsets.data(),                        \
                                             NANO##Name##Table.companion_offsets.data(),                      \
                                             sizeof(NANO##Name##Coding),                                      \
                                             &NANODecodeElementOf<&NANO##Name##Schema>,                       \
                                             &NANOEncodeElementsOf<&NANO##Name##Schema>}
