#include "support/ProtobufSchema.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/Gzip.h"
#include "support/LoopbackHttpServer.h"

using testsupport::decodeMessage;
using testsupport::stringFields;
namespace schema = testsupport::schema;

namespace {

// A length-delimited field (shorter than 128 bytes) with a field number below 2048.
std::string lengthDelimited(int field, const std::string& bytes) {
  std::string out;
  const unsigned tag = static_cast<unsigned>(field) << 3 | 2;
  if (tag < 0x80) {
    out += static_cast<char>(tag);
  } else {
    out += static_cast<char>((tag & 0x7f) | 0x80);
    out += static_cast<char>(tag >> 7);
  }
  out += static_cast<char>(bytes.size());
  return out + bytes;
}

}  // namespace

TEST(ProtobufSchema, ReadsFieldsByTheirSchemaAndUndoesTheEscapes) {
  // A bundle whose app instance ID (21) holds bytes that also parse as a message, and a user attribute name
  // with bytes protoc escapes.
  const std::string bundle = lengthDelimited(21, "\x08\x01\x10\x02") +
                             lengthDelimited(3, lengthDelimited(2, std::string("a\"b\\c\n\0\x7f\xc3\xa9", 10)));
  const auto text = decodeMessage(lengthDelimited(1, bundle), schema::kMeasurementBatch);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "bundles {\n"
            "  user_attributes {\n"
            "    name: \"a\\\"b\\\\c\\n\\000\\177\\303\\251\"\n"
            "  }\n"
            "  app_instance_id: \"\\010\\001\\020\\002\"\n"
            "}\n");
  EXPECT_EQ(stringFields(*text, "app_instance_id"), std::vector<std::string>{"\x08\x01\x10\x02"});
  EXPECT_EQ(stringFields(*text, "name"), std::vector<std::string>{std::string("a\"b\\c\n\0\x7f\xc3\xa9", 10)});
  EXPECT_EQ(stringFields(*text, "id"), std::vector<std::string>{});  // a suffix of a name is not the field

  // A gzip body is inflated first.
  testsupport::HttpRequest request;
  request.method = "POST";
  request.body = testsupport::gzipCompress(lengthDelimited(1, bundle));
  EXPECT_EQ(testsupport::decodedProtobufBody(request, schema::kMeasurementBatch), text);
}

TEST(ProtobufSchema, BytesThatDoNotMatchTheSchemaFailTheTest) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a field the schema does not know", lengthDelimited(1, std::string("\xa8\x0c\x07", 3))},  // field 197
      {"a string field sent as a number", lengthDelimited(1, std::string("\xa8\x01\x07", 3))},   // 21, varint
      {"a string that is not UTF-8", lengthDelimited(1, std::string("\xaa\x01\x01\xe9", 4))},
      {"not protobuf", "\x0a\x05\x08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> text = "unset";
    EXPECT_NONFATAL_FAILURE(text = decodeMessage(c.bytes, schema::kMeasurementBatch),
                            "measurement_mirror.MeasurementBatch");
    EXPECT_FALSE(text);
  }
}
