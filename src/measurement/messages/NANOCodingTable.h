// Shorthands for declaring the coding structures of the measurement messages and their descriptor tables.
//
// A coding structure is the flat record the wire coder decodes into and encodes from, one member per field in
// field-number order: a callback slot for every string and every repeated field, a has-flag followed by the
// value for every scalar, and a has-flag followed by the nested message's own coding structure for every
// singular nested message. Offsets all come from `offsetof` through pb_table.
#pragma once

#include "VudavoDizuVuzorored/protobuf/TableBuilder.h"

#define NANO_SCALAR_FIELD(Struct, member, number, logical) \
  PB_FIELD_WITH(Struct, member, has_##member, number, pb_type::optional | (logical))
#define NANO_BOOL(Struct, member, number) NANO_SCALAR_FIELD(Struct, member, number, pb_type::boolean)
#define NANO_INT(Struct, member, number) NANO_SCALAR_FIELD(Struct, member, number, pb_type::varint)
#define NANO_ENUM(Struct, member, number) NANO_SCALAR_FIELD(Struct, member, number, pb_type::uvarint)
#define NANO_FLOAT(Struct, member, number) NANO_SCALAR_FIELD(Struct, member, number, pb_type::fixed32)
#define NANO_DOUBLE(Struct, member, number) NANO_SCALAR_FIELD(Struct, member, number, pb_type::fixed64)
#define NANO_STRING(Struct, member, number) \
  PB_FIELD(Struct, member, number, pb_type::callback | pb_type::optional | pb_type::string)
#define NANO_MESSAGE(Struct, member, number, table)                                                 \
  PB_FIELD_WITH(Struct, member, has_##member, number, pb_type::optional | pb_type::submessage, \
                (table).fields)
#define NANO_REPEATED_MESSAGE(Struct, member, number, table) \
  PB_FIELD(Struct, member, number, pb_type::callback | pb_type::repeated | pb_type::submessage, (table).fields)
#define NANO_REPEATED_STRING(Struct, member, number) \
  PB_FIELD(Struct, member, number, pb_type::callback | pb_type::repeated | pb_type::string)
#define NANO_REPEATED_INT64(Struct, member, number) \
  PB_FIELD(Struct, member, number, pb_type::callback | pb_type::repeated | pb_type::varint)
#define NANO_REPEATED_UNSIGNED(Struct, member, number) \
  PB_FIELD(Struct, member, number, pb_type::callback | pb_type::repeated | pb_type::uvarint)
