// Field access by runtime index: the conversions of each kind, wrong kinds, repeated fields and sub-messages.
#include "MessagesTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace msgtest {
namespace {

// One accessor round trip: a factory for a fresh message, the runtime index, a setter and a
// checker, and the expected text and hex of an encoding with only that field set.
struct ScalarCase {
  const char* what;
  std::function<std::shared_ptr<NANOMessageBase>()> make;
  int32_t index;
  std::function<void(const NANOMessageBase&)> set;
  std::function<void(const NANOMessageBase&)> check;
  const char* schemaText; // what the schema read of the message's mirror shows, the field alone set
  const char* wireHex;    // the bytes, which the text does not pin: a bool of 2 reads true, -5 in five bytes -5
};

TEST(MeasurementMessageRuntime, ScalarAndStringFieldsConvertByKind) {
  const ScalarCase cases[] = {
      {"bool", [] { return MSRPBRuntimeEntity::initWithMessageInfo(); }, 4,
       [](auto& m) { NANOMessageSetBool(m, 4, true); }, [](auto& m) { EXPECT_TRUE(NANOMessageGetBool(m, 4)); },
       "boolean_value: true\n", "2801"},
      {"negative int32", [] { return MSRPBEvent::initWithMessageInfo(); }, 4,
       [](auto& m) { NANOMessageSetInt32(m, 4, -5); }, [](auto& m) { EXPECT_EQ(NANOMessageGetInt32(m, 4), -5); },
       "field_5: -5\n", "28fbffffffffffffffff01"},
      {"enum read as int32", [] { return MSRPBRuntimeEntity::initWithMessageInfo(); }, 0,
       [](auto& m) { NANOMessageSetInt32(m, 0, 4); }, [](auto& m) { EXPECT_EQ(NANOMessageGetInt32(m, 0), 4); },
       "type: 4\n", "0804"},
      {"int64", [] { return MSRPBFlag::initWithMessageInfo(); }, 1,
       [](auto& m) { NANOMessageSetInt64(m, 1, std::numeric_limits<int64_t>::min()); },
       [](auto& m) { EXPECT_EQ(NANOMessageGetInt64(m, 1), std::numeric_limits<int64_t>::min()); },
       "int_value: -9223372036854775808\n", "1080808080808080808001"},
      {"float", [] { return MSRPBEventParam::initWithMessageInfo(); }, 3,
       [](auto& m) { NANOMessageSetFloat(m, 3, 1.25f); },
       [](auto& m) { EXPECT_EQ(NANOMessageGetFloat(m, 3), 1.25f); }, "float_value: 1.25\n",
       "250000a03f"},
      {"double", [] { return MSRPBRuntimeEntity::initWithMessageInfo(); }, 5,
       [](auto& m) { NANOMessageSetDouble(m, 5, 0.5); }, [](auto& m) { EXPECT_EQ(NANOMessageGetDouble(m, 5), 0.5); },
       "number_value: 0.5\n", "31000000000000e03f"},
      {"string", [] { return MSRPBFlag::initWithMessageInfo(); }, 0,
       [](auto& m) { NANOMessageSetString(m, 0, std::string("caf\xC3\xA9")); },
       [](auto& m) { EXPECT_EQ(NANOMessageGetString(m, 0), "caf\xC3\xA9"); }, "name: \"caf\\303\\251\"\n",
       "0a05636166c3a9"},
      {"empty string stays set", [] { return MSRPBFlag::initWithMessageInfo(); }, 0,
       [](auto& m) { NANOMessageSetString(m, 0, std::string()); },
       [](auto& m) { EXPECT_EQ(NANOMessageGetString(m, 0), std::string()); }, "name: \"\"\n",
       "0a00"},
      {"string field as bytes", [] { return MSRPBSetting::initWithMessageInfo(); }, 1,
       [](auto& m) { NANOMessageSetBytes(m, 1, Bytes{'4', '2'}); },
       [](auto& m) { EXPECT_EQ(NANOMessageGetString(m, 1), "42"); }, "value: \"42\"\n",
       "12023432"},
  };
  // Each case starts with the field unset. Setting it must make it present and readable, and the
  // encoding must match both text and hex. Clearing it must leave it absent, and the encoding must
  // then be an engaged, empty buffer. The empty-string case shows that presence does not depend on
  // the value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = c.make();
    EXPECT_FALSE(NANOMessageHasField(*message, c.index));
    c.set(*message);
    EXPECT_TRUE(NANOMessageHasField(*message, c.index));
    c.check(*message);
    auto bytes = message->protoBuffer();
    ASSERT_TRUE(bytes.has_value());
    // decodeAs picks the mirror type by the message's ID, here the schema name.
    EXPECT_EQ(decodeAs(*bytes, message->messageID()), c.schemaText);
    EXPECT_EQ(hex(*bytes), c.wireHex);
    NANOMessageClearField(*message, c.index);
    EXPECT_FALSE(NANOMessageHasField(*message, c.index));
    EXPECT_EQ(message->protoBuffer(), Bytes{});
  }
}

// A getter of the wrong kind, or an index past the message's fields, logs a failure that names the
// message and the index, and answers zero or false. A setter of the wrong kind stores nothing and
// keeps 77. GetArray on a singular field answers nullopt.
TEST(MeasurementMessageRuntime, WrongKindsAndIndexesLogAndAnswerUnset) {
  auto flag = MSRPBFlag::initWithMessageInfo();
  NANOMessageSetInt64(*flag, 1, 77);
  // Captures the diagnostics logged from here on, so each contains() below checks one of the calls
  // that follow.
  DiagnosticCapture capture;
  EXPECT_EQ(NANOMessageGetInt32(*flag, 1), 0);
  EXPECT_TRUE(capture.contains("<Nano/Failure> Field type isn't a scalar INT32. Message: Flag, field ID: 1"));
  EXPECT_FALSE(NANOMessageGetBool(*flag, 0));
  EXPECT_TRUE(capture.contains("isn't a scalar BOOL. Message: Flag, field ID: 0"));
  NANOMessageSetDouble(*flag, 1, 2.0); // int64 field: nothing stored
  EXPECT_EQ(NANOMessageGetInt64(*flag, 1), 77);
  EXPECT_EQ(NANOMessageGetInt64(*flag, 9), 0); // beyond the message
  EXPECT_TRUE(capture.contains("isn't a scalar INT64. Message: Flag, field ID: 9"));
  NANOMessageSetBytes(*flag, 1, Bytes{1, 2, 3}); // bytes never go into a number's cell
  EXPECT_EQ(NANOMessageGetInt64(*flag, 1), 77);
  EXPECT_EQ(NANOMessageGetArray(*flag, 0), std::nullopt);
  EXPECT_TRUE(capture.contains("<Nano/Failure> Field type isn't REPEATED. Message: Flag, field ID: 0"));
}

// A message object without a message info: what every accessor meets after a failed creation.
class Uninitialised final : public NANOMessageBase {
 public:
  // The name that the not-initialised logs report.
  const char* messageID() const override { return "Flag"; }
  // A null info is what every accessor in the next test meets first.
  NANOMessageInfo* messageInfo() const override { return nullptr; }
  NANOInitFn initMessageInfoFn() const override { return nullptr; }
  NANODeallocFieldFn deallocMessageFieldFn() const override { return nullptr; }
  NANOCopyFn copyMessageInfoFn() const override { return nullptr; }
  std::optional<std::vector<uint8_t>> protoBuffer() const override { return std::nullopt; }
};

// Every accessor logs that the message isn't initialised, naming its operation, and then answers
// false, 0 or nullopt. The setter and ClearField store nothing.
TEST(MeasurementMessageRuntime, UninitialisedMessageLogsAndAnswersUnset) {
  Uninitialised message;
  DiagnosticCapture capture;
  EXPECT_FALSE(NANOMessageHasField(message, 0));
  EXPECT_EQ(NANOMessageGetInt64(message, 1), 0);
  NANOMessageSetString(message, 0, std::string("x"));
  NANOMessageClearField(message, 0);
  EXPECT_EQ(NANOMessageGetArray(message, 0), std::nullopt);
  EXPECT_TRUE(capture.contains(
      "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name Flag"));
  EXPECT_TRUE(capture.contains("ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed"));
  EXPECT_TRUE(capture.contains("ProtocolBuffer message hasn't been initialized. SetString can't be performed"));
  EXPECT_TRUE(capture.contains("ProtocolBuffer message hasn't been initialized. ClearField can't be performed"));
  EXPECT_TRUE(capture.contains("ProtocolBuffer message hasn't been initialized. GetArray can't be performed"));
}

// A repeated field counts as present even when empty, so a fresh filter answers true with an empty
// array.
TEST(MeasurementMessageRuntime, RepeatedFieldsConvertWholeOrNotAtAll) {
  auto filter = MSRPBStringFilter::initWithMessageInfo();
  EXPECT_TRUE(NANOMessageHasField(*filter, 3));
  EXPECT_EQ(NANOMessageGetArray(*filter, 3), platform::Value::Array{});

  NANOMessageSetArray(*filter, 3, platform::Value::Array{"a", "b"});
  EXPECT_EQ(NANOMessageGetArray(*filter, 3), (platform::Value::Array{"a", "b"}));
  {
    DiagnosticCapture capture;
    // Wrong element types log once for the whole array, not once per element. The field is then
    // left empty rather than keeping the earlier "a" and "b".
    NANOMessageSetArray(*filter, 3, platform::Value::Array{int64_t{1}, int64_t{2}});
    EXPECT_EQ(capture.count("<ERROR> Invalid object type. String fields expect NSString. Type: Integer"), 1u);
  }
  EXPECT_EQ(NANOMessageGetArray(*filter, 3), platform::Value::Array{});

  // Unsigned 64-bit elements keep their top bit; 32-bit ones are their low bits.
  auto data = MSRPBResultData::initWithMessageInfo();
  // The -1 keeps all 64 bits in the unsigned field, so the decoded text shows
  // 18446744073709551615.
  NANOMessageSetArray(*data, 0, platform::Value::Array{int64_t(-1), int64_t{5}});
  EXPECT_EQ(NANOMessageGetArray(*data, 0), (platform::Value::Array{int64_t(-1), int64_t{5}}));
  EXPECT_EQ(decodeAs(*data->protoBuffer(), "ResultData"), "status: 18446744073709551615\nstatus: 5\n");
  auto sequence = MSRPBSequenceFilterResultTimestamp::initWithMessageInfo();
  // The double 2.9 is stored as 2, dropping its fraction, and the integer keeps its value. A
  // nullopt afterwards empties the field.
  NANOMessageSetArray(*sequence, 1, platform::Value::Array{int64_t{1700000000000}, 2.9});
  EXPECT_EQ(NANOMessageGetArray(*sequence, 1), (platform::Value::Array{int64_t{1700000000000}, int64_t{2}}));
  NANOMessageSetArray(*sequence, 1, std::nullopt);
  EXPECT_EQ(NANOMessageGetArray(*sequence, 1), platform::Value::Array{});

  // Message elements must be of the field's message type.
  auto event = MSRPBEvent::initWithMessageInfo();
  auto param = MSRPBEventParam::initWithMessageInfo();
  NANOMessageSetArray(*event, 0, std::vector{param, param});
  EXPECT_EQ(NANOMessageGetArray<MSRPBEventParam>(*event, 0)->size(), 2u);
  {
    DiagnosticCapture capture;
    // An Event element is rejected with a log naming its type. The field becomes empty, and the
    // whole event then encodes to zero bytes.
    NANOMessageSetArray(*event, 0, std::vector{MSRPBEvent::initWithMessageInfo()});
    EXPECT_TRUE(capture.contains("Message fields expect NANOMessageBase. Type: Event"));
  }
  EXPECT_TRUE(NANOMessageGetArray<MSRPBEventParam>(*event, 0)->empty());
  EXPECT_EQ(event->protoBuffer(), Bytes{});
}

// NANOMessageSetMessage stores a copy, so changing app afterwards leaves "first" in the request.
// NANOMessageGetMessage also answers a copy, so editing got shows in the request only after it is
// set back.
TEST(MeasurementMessageRuntime, SubMessagesAreCopiesUntilSetBack) {
  auto request = MSRPBExperimentRequest::initWithMessageInfo();
  auto app = MSRPBAppProperty::initWithMessageInfo();
  NANOMessageSetString(*app, 4, std::string("first"));
  NANOMessageSetMessage(*request, 0, *app);
  NANOMessageSetString(*app, 4, std::string("changed after set"));

  auto got = NANOMessageGetMessage<MSRPBAppProperty>(*request, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(NANOMessageGetString(*got, 4), "first");
  NANOMessageSetString(*got, 4, std::string("second"));
  EXPECT_EQ(NANOMessageGetString(*NANOMessageGetMessage<MSRPBAppProperty>(*request, 0), 4), "first");
  NANOMessageSetMessage(*request, 0, *got);
  EXPECT_EQ(NANOMessageGetString(*NANOMessageGetMessage<MSRPBAppProperty>(*request, 0), 4), "second");

  // Asking for the field as another message type answers null.
  EXPECT_EQ(NANOMessageGetMessage<MSRPBClientProperty>(*request, 0), nullptr); // another message type
  DiagnosticCapture capture;
  // A sub-message of the wrong type is logged and rejected, and the field keeps "second".
  NANOMessageSetMessage(*request, 0, *MSRPBClientProperty::initWithMessageInfo());
  EXPECT_TRUE(capture.contains("Message fields expect NANOMessageBase. Type: ClientProperty"));
  EXPECT_EQ(NANOMessageGetString(*NANOMessageGetMessage<MSRPBAppProperty>(*request, 0), 4), "second");
  // Setting a nullopt string clears the field instead of storing an empty string.
  NANOMessageSetString(*got, 4, std::nullopt);
  EXPECT_FALSE(NANOMessageHasField(*got, 4));
}

} // namespace
} // namespace msgtest
