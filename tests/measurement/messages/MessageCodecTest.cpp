// Encoding and decoding of whole messages: order and forms on the wire, the decode rules (first string wins,
// last scalar wins, unknown fields dropped), deep copies, and hostile input, which fails cleanly and frees
// everything it decoded (leaks show under the sanitizer build).
#include "MessagesTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace msgtest {
namespace {

// The tag is (number<<3)|wireType written as a base-128 varint, low seven bits first, with the
// high bit set on every byte but the last. For example, key(20, 0) = 160 becomes A0 01.
std::string key(uint32_t number, uint8_t wireType) {
  std::string out;
  uint64_t value = (uint64_t{number} << 3) | wireType;
  do {
    out += static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return out;
}
// Encodes using the same base-128 scheme: 300 becomes AC 02, and 0 still writes one byte because
// the loop body runs before the test.
std::string varint(uint64_t value) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return out;
}
std::string delimited(uint32_t number, const std::string& payload) {
  // The framing for wire type 2 is the tag, then the payload length as a varint, then the payload.
  return key(number, 2) + varint(payload.size()) + payload;
}

TEST(MeasurementMessageCodec, EmptyMessagesEncodeToNothingAndNothingDecodesToEmpty) {
  auto audience = MSRPBAudience::initWithMessageInfo();
  EXPECT_EQ(audience->protoBuffer(), Bytes{});
  auto decoded = MSRPBMeasurementBundle::initWithBuffer(Bytes{});
  ASSERT_NE(decoded, nullptr);
  for (int32_t i = 0; i < 46; ++i) {
    // After decoding no bytes, only repeated fields report presence (as empty arrays), and scalar
    // and string fields stay absent.
    EXPECT_EQ(NANOMessageHasField(*decoded, i), (NANOMeasurementBundleSchema.kinds[i] & nano_kind::repeated) != 0);
  }
}

TEST(MeasurementMessageCodec, BundleFieldsTravelUnderTheirNumbersInNumberOrder) {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  NANOMessageSetString(*bundle, 20, std::string("vendor")); // field 27
  NANOMessageSetInt64(*bundle, 6, 1234);                    // field 26
  NANOMessageSetBool(*bundle, 21, true);                    // field 20
  NANOMessageSetInt32(*bundle, 24, 9);                      // field 23
  NANOMessageSetInt32(*bundle, 12, -60);                    // field 12, ten bytes
  Bytes bytes = *bundle->protoBuffer();
  // The fields come out in field-number order, not set order. 60 is field 12, and −60 is
  // sign-extended to ten bytes. A0 01 is field 20 = true. B8 01 is field 23 = 9. D0 01 is field
  // 26, with D2 09 = 0x52 + 9·128 = 1234. DA 01 is field 27 with length 6.
  EXPECT_EQ(hex(bytes), "60c4ffffffffffffffff01" "a00101" "b80109" "d001d209" "da0106" + hex(bytesOf("vendor")));
  EXPECT_EQ(decodeAs(bytes, "MeasurementBundle"),
            "time_zone_offset_minutes: -60\nlimited_ad_tracking: true\nbundle_sequential_index: 9\n"
            "previous_bundle_start_timestamp_millis: 1234\nvendor_device_id: \"vendor\"\n");

  auto decoded = MSRPBMeasurementBundle::initWithBuffer(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(NANOMessageGetInt64(*decoded, 6), 1234);
  EXPECT_EQ(NANOMessageGetString(*decoded, 20), "vendor");
  EXPECT_TRUE(NANOMessageGetBool(*decoded, 21));
  EXPECT_EQ(NANOMessageGetInt32(*decoded, 24), 9);
  EXPECT_EQ(NANOMessageGetInt32(*decoded, 12), -60);
  EXPECT_EQ(decoded->protoBuffer(), bytes);
}

TEST(MeasurementMessageCodec, FirstStringWinsLastScalarWinsUnknownFieldsAreDropped) {
  // A known number with another wire type is skipped like an unknown field, as libprotobuf does.
  std::string input = delimited(2, "first") + key(3, 0) + varint(1) + delimited(2, "second") + key(3, 0) +
                      varint(2) + key(40, 0) + varint(7) + delimited(41, "unknown") + delimited(4, "12345678");
  auto event = MSRPBEvent::initWithBuffer(bytesOf(input));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(NANOMessageGetString(*event, 1), "first");
  EXPECT_EQ(NANOMessageGetInt64(*event, 2), 2);
  // Only the first string and the last scalar are encoded again; the unknown and wrong-typed
  // fields are not carried through.
  EXPECT_EQ(event->protoBuffer(), bytesOf(delimited(2, "first") + key(3, 0) + varint(2)));
}

TEST(MeasurementMessageCodec, StringsUpToOneMebibyteDecode) {
  // 1048576 = 2^20 bytes is exactly the largest string accepted, and one byte more fails with the
  // logged comparison.
  std::string limit(1048576, 'x');
  auto setting = MSRPBSetting::initWithBuffer(bytesOf(delimited(2, limit)));
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(NANOMessageGetString(*setting, 1)->size(), limit.size());

  DiagnosticCapture capture;
  EXPECT_EQ(MSRPBSetting::initWithBuffer(bytesOf(delimited(2, limit + "x"))), nullptr);
  EXPECT_TRUE(capture.contains("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
  // One oversized element of a repeated string field fails the whole message, although the first
  // element was fine.
  EXPECT_EQ(MSRPBStringFilter::initWithBuffer(bytesOf(delimited(4, "a") + delimited(4, limit + "x"))), nullptr);
}

std::string nestedStatements(int depth) {
  // Each level wraps the entity so far as field 2 of a new entity whose field 1 is 4, so the depth
  // grows by one per iteration.
  std::string entity = key(1, 0) + varint(2);
  for (int i = 0; i < depth; ++i) {
    entity = key(1, 0) + varint(4) + delimited(2, entity);
  }
  return entity;
}

struct HostileCase {
  const char* what;
  std::string bytes;
};

TEST(MeasurementMessageCodec, HostileInputFailsWithoutCrashOrLeak) {
  // This nested config decodes, and the hostile rows below are cut from it or built the same way.
  std::string config = key(1, 0) + varint(3) + delimited(2, "app") +
                       delimited(6, key(1, 0) + varint(7) + delimited(3, delimited(2, "purchase")));
  const HostileCase cases[] = {
      {"truncated varint", key(1, 0) + "\x80"},
      {"truncated inside a nested audience", config.substr(0, config.size() - 2)},
      {"wrong wire type inside an element", delimited(6, key(1, 2) + "\x05" + "ab")},
      {"length beyond the input", key(2, 2) + varint(1000) + "app"},
      {"huge length", key(6, 2) + varint(uint64_t{1} << 40) + "x"},
      {"invalid wire type", key(1, 7) + "x"},
      {"varint of eleven bytes", key(1, 0) + std::string(10, '\xff') + "\x01"},
      {"program nested past the depth bound", delimited(9, delimited(1, nestedStatements(150)))},
  };
  DiagnosticCapture capture; // the codec's lines are expected here
  ASSERT_NE(MSRPBMeasurementConfig::initWithBuffer(bytesOf(config)), nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(MSRPBMeasurementConfig::initWithBuffer(bytesOf(c.bytes)), nullptr) << c.what;
  }
  // Nesting within the bound still decodes, and encodes again in time linear in the depth.
  Bytes deep = bytesOf(nestedStatements(90));
  // Ninety levels decode, and they encode back to the same bytes.
  auto entity = MSRPBRuntimeEntity::initWithBuffer(deep);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->protoBuffer(), deep);
  auto program = MSRPBProgram::initWithBuffer(bytesOf(delimited(1, nestedStatements(90))));
  ASSERT_NE(program, nullptr);
  EXPECT_FALSE(NANOMessageHasField(*program, 1)); // no activity data
  EXPECT_EQ(NANOMessageGetArray<MSRPBRuntimeEntity>(*program, 0)->size(), 1u);
}

TEST(MeasurementMessageCodec, FailingElementNamesTheElementAndTheEnclosingMessage) {
  DiagnosticCapture capture;
  std::string badFilter = key(1, 0) + "\x80";
  // A failing EventFilter element logs its own error first, then the enclosing Audience logs its
  // failure.
  EXPECT_EQ(MSRPBAudience::initWithBuffer(bytesOf(delimited(3, badFilter))), nullptr);
  EXPECT_TRUE(capture.contains("<ERROR> EventFilter decoder failed: Unable to decode repeated EventFilter"));
  EXPECT_TRUE(capture.contains("<ERROR> Audience decoder failed: "));
}

TEST(MeasurementMessageCodec, FieldFreeingAndDeepCopies) {
  auto audience = MSRPBAudience::initWithBuffer(
      bytesOf(delimited(2, key(1, 0) + varint(1)) + delimited(2, "") + delimited(2, "") + delimited(3, "")));
  ASSERT_NE(audience, nullptr);
  NANOMessageInfo* info = audience->messageInfo();
  // Field 2 arrives three times and lands at index 1 as three elements, empty payloads included;
  // field 3 lands at index 2 as one element.
  EXPECT_EQ(static_cast<NANOArrayHeader*>(info->values[1])->count, 3u);
  EXPECT_EQ(static_cast<NANOArrayHeader*>(info->values[2])->count, 1u);
  {
    DiagnosticCapture capture;
    // Index 5 is outside the Audience fields, so freeing it is refused with a logged error.
    EXPECT_FALSE(NANOAudienceDeallocField(info, 5));
    EXPECT_TRUE(capture.contains("<ERROR> Audience: Cannot deallocate field 5: Unknown field"));
  }
  // Freeing the repeated field leaves an empty array, which can be set again.
  EXPECT_TRUE(NANOAudienceDeallocField(info, 1));
  EXPECT_EQ(NANOMessageGetArray<MSRPBPropertyFilter>(*audience, 1)->size(), 0u);
  NANOMessageSetArray(*audience, 1, std::vector{MSRPBPropertyFilter::initWithMessageInfo()});
  EXPECT_EQ(NANOMessageGetArray<MSRPBPropertyFilter>(*audience, 1)->size(), 1u);

  auto setting = MSRPBSetting::initWithBuffer(bytesOf(delimited(1, "")));
  NANOMessageInfo* copy = nullptr;
  ASSERT_TRUE(NANOSettingCopy(&copy, setting->messageInfo()));
  auto copied = MSRPBSetting::initWithMessageInfo(copy);
  NANOSettingDealloc(copy);
  EXPECT_EQ(NANOMessageGetString(*copied, 0), std::string());
  // Changing the copy leaves the original's empty string unchanged, so the copy does not share its
  // string with the original.
  NANOMessageSetString(*copied, 0, std::string("changed"));
  EXPECT_EQ(NANOMessageGetString(*setting, 0), std::string());

  // An AudienceLeafFilterResult with only previous data leaves current data unset.
  auto result = MSRPBAudienceLeafFilterResult::initWithBuffer(bytesOf(delimited(3, key(1, 0) + varint(5))));
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(NANOMessageHasField(*result, 1));
  EXPECT_TRUE(NANOMessageHasField(*result, 2));
}

} // namespace
} // namespace msgtest
