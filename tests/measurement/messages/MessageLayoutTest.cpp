// Every coding table resolves each field to its member through the coder's own iterator, and every schema
// agrees with its table: each runtime index names the table entry of its field number, with a type byte that
// fits the field's kind and, for nested messages, the nested message's table.
#include "MessagesTestSupport.h"
#include "VudavoDizuVuzorored/protobuf/TableLayoutCheck.h"
#include "measurement/messages/ConfigurationCoding.h"
#include "measurement/messages/ExperimentCoding.h"
#include "measurement/messages/MeasurementCoding.h"

#include <gtest/gtest.h>

namespace msgtest {
namespace {

// Expects 0 from pb_first_misplaced_field for every table. The streamed name identifies the
// message when this fails.
TEST(MeasurementMessageTables, EveryTableResolvesEachFieldToItsMember) {
#define NANO_CHECK_LAYOUT(Name) EXPECT_EQ(pb_first_misplaced_field(NANO##Name##Table), 0u) << #Name;
  NANO_MEASUREMENT_MESSAGES(NANO_CHECK_LAYOUT)
#undef NANO_CHECK_LAYOUT
}

// Gives the table type byte each schema kind must have. The repeated flag changes the byte only
// for int32/int64, string and message. Bool, enum, float, double and the two unsigned kinds each
// have one byte whether repeated or not. int32 and int64 share a byte, as do uint32 and uint64. An
// unknown kind answers 0, so its check fails unless the entry's type is also 0.
uint8_t expectedTypeByte(uint32_t kind) {
  bool repeated = (kind & nano_kind::repeated) != 0;
  // type_bits masks off flags such as repeated before the switch.
  switch (kind & nano_kind::type_bits) {
  case nano_kind::boolean: return 0x10;
  case nano_kind::int32:
  case nano_kind::int64: return repeated ? 0x61 : 0x11;
  case nano_kind::enumeration: return 0x12;
  case nano_kind::uint32:
  case nano_kind::uint64: return 0x62;
  case nano_kind::floating: return 0x14;
  case nano_kind::dbl: return 0x15;
  case nano_kind::string: return repeated ? 0x67 : 0x57;
  case nano_kind::message: return repeated ? 0x68 : 0x18;
  default: return 0;
  }
}

// For each schema, the name must equal the stringized name and the field count must equal its
// table's. The count ASSERT ends the whole test before the loop can run with a mismatched count.
// Each runtime index i reaches its table entry through field.position, so index order and table
// order may differ. The entry's field number and type byte must agree with the schema field,
// kinds[i] must repeat the field's kind, and a message field must point at the nested message's
// own table.
TEST(MeasurementMessageTables, SchemasAgreeWithTheirTables) {
  size_t schemas = 0;
#define NANO_CHECK_SCHEMA(Name)                                                                          \
  {                                                                                                      \
    const NANOMessageSchema& schema = NANO##Name##Schema;                                                \
    ++schemas;                                                                                           \
    EXPECT_STREQ(schema.name, #Name);                                                                    \
    ASSERT_EQ(schema.field_count, NANO##Name##Table.field_count()) << #Name;                             \
    for (uint32_t i = 0; i < schema.field_count; ++i) {                                                  \
      const NANOFieldSchema& field = schema.fields[i];                                                   \
      const pb_field_descriptor& entry = schema.table[field.position];                                   \
      EXPECT_EQ(entry.field_number, field.number) << #Name << "." << field.name;                         \
      EXPECT_EQ(entry.type, expectedTypeByte(field.kind)) << #Name << "." << field.name;                 \
      EXPECT_EQ(schema.kinds[i], field.kind);                                                            \
      if ((field.kind & nano_kind::message) != 0) {                                                      \
        ASSERT_NE(field.message, nullptr) << #Name << "." << field.name;                                 \
        EXPECT_EQ(entry.pointer, field.message->table) << #Name << "." << field.name;                    \
      }                                                                                                  \
    }                                                                                                    \
  }
  // Counts one per name in the list, which must total 33.
  NANO_MEASUREMENT_MESSAGES(NANO_CHECK_SCHEMA)
#undef NANO_CHECK_SCHEMA
  EXPECT_EQ(schemas, 33u);
  // The one declared default.
  EXPECT_EQ(NANOMeasurementConfigSchema.table[7].pointer, &nano_measurement_config_field_8_default);
}

} // namespace
} // namespace msgtest
