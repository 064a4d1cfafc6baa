// The message classes: creation from infos of the right type only, empty data, byte-stable round trips, and
// the conversions of experiment flags.
#include "MessagesTestSupport.h"
#include "measurement/messages/MSRPBFlag.h"

#include <gtest/gtest.h>

namespace msgtest {
namespace {

TEST(MSRPBMessages, CreationChecksTheMessageTypeAndRoundTripsBytes) {
  auto param = MSRPBEventParam::initWithMessageInfo();
  // Info of an EventParam is refused by Event, so creation checks the message type and not just
  // that info is present.
  EXPECT_EQ(MSRPBEvent::initWithMessageInfo(param->messageInfo()), nullptr);
  EXPECT_NE(MSRPBEventParam::initWithMessageInfo(param->messageInfo()), nullptr);
  EXPECT_STREQ(param->messageID(), "EventParam");

  // A missing buffer gives an empty message rather than null, and the empty message encodes to no
  // bytes.
  auto empty = MSRPBMeasurementConfig::initWithBuffer(std::nullopt);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->protoBuffer(), Bytes{});
  EXPECT_FALSE(NANOMessageGetBool(*empty, 7)); // field 8: declared default false, unset

  auto event = MSRPBEvent::initWithMessageInfo();
  NANOMessageSetString(*event, 1, std::string("screen_view"));
  NANOMessageSetInt64(*event, 2, 1700000000000);
  NANOMessageSetArray(*event, 0, std::vector{param});
  Bytes bytes = *event->protoBuffer();
  // Decoding and encoding again reproduce the same bytes.
  auto decoded = MSRPBEvent::initWithBuffer(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->protoBuffer(), bytes);
  // 0x1A is field 3 with wire type 2 (3<<3|2 = 26). It announces five bytes, but only one follows,
  // so decoding fails.
  EXPECT_EQ(MSRPBEvent::initWithBuffer(Bytes{0x1A, 0x05, 'a'}), nullptr); // truncated
}

TEST(MSRPBMessages, FlagValuesConvertBothWays) {
  struct Case {
    platform::Value value;
    platform::Value expected;
    platform::Value::Kind kind;
  };
  // Booleans become the integers 1 and 0, while integers, doubles and strings keep their kind.
  const Case cases[] = {
      {platform::Value(true), platform::Value(int64_t{1}), platform::Value::Kind::Integer},
      {platform::Value(false), platform::Value(int64_t{0}), platform::Value::Kind::Integer},
      {platform::Value(int64_t{42}), platform::Value(int64_t{42}), platform::Value::Kind::Integer},
      {platform::Value(2.5), platform::Value(2.5), platform::Value::Kind::Double},
      {platform::Value("on"), platform::Value("on"), platform::Value::Kind::String},
  };
  for (const auto& c : cases) {
    platform::Value name("flag");
    auto flag = MSRPBFlagCreate(&name, &c.value);
    ASSERT_NE(flag, nullptr) << c.value.description();
    EXPECT_EQ(NANOMessageGetString(*flag, 0), "flag");
    // A flag made from any of these values leaves field index 4 unset.
    EXPECT_FALSE(NANOMessageHasField(*flag, 4));
    auto value = MSRPBFlagGetValue(flag);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->kind(), c.kind);
    EXPECT_EQ(*value, c.expected);
  }

  auto both = MSRPBFlag::initWithMessageInfo();
  NANOMessageSetString(*both, 2, std::string("text"));
  NANOMessageSetBool(*both, 4, true);
  // With both the string and the bool set, the string is read; setting the integer afterwards
  // makes the integer win over the string.
  EXPECT_EQ(MSRPBFlagGetValue(both), platform::Value("text"));
  NANOMessageSetInt64(*both, 1, 7);
  EXPECT_EQ(MSRPBFlagGetValue(both), platform::Value(int64_t{7}));
  // A flag with no value field, or no flag at all, yields no value.
  EXPECT_EQ(MSRPBFlagGetValue(MSRPBFlag::initWithMessageInfo()), std::nullopt);
  EXPECT_EQ(MSRPBFlagGetValue(nullptr), std::nullopt);
}

TEST(MSRPBMessages, RefusedFlagsReportToTheMonitor) {
  std::vector<std::pair<int64_t, std::string>> reports;
  // Every refusal reports at level 1, and its context is appended after "|".
  auto monitor = [&](int level, int64_t code, const std::string& text, const std::string& context) {
    EXPECT_EQ(level, 1);
    reports.emplace_back(code, text + "|" + context);
  };
  platform::Value name("flag");
  platform::Value number(int64_t{1});
  platform::Value list = platform::Value::array({1});
  // A null name is reported with code 850000 and empty context. A non-string name gets 850001 with
  // the name's kind. A null value gets 850002 with "(null)", and an array value gets 850002 with
  // its kind.
  EXPECT_EQ(MSRPBFlagCreate(nullptr, &number, monitor), nullptr);
  EXPECT_EQ(MSRPBFlagCreate(&number, &number, monitor), nullptr);
  EXPECT_EQ(MSRPBFlagCreate(&name, nullptr, monitor), nullptr);
  EXPECT_EQ(MSRPBFlagCreate(&name, &list, monitor), nullptr);
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, std::string>>{{850000, "Flag name must not be nil|"},
                                                                   {850001, "Flag name must be a string|Integer"},
                                                                   {850002, "Flag value is invalid|(null)"},
                                                                   {850002, "Flag value is invalid|Array"}}));
}

} // namespace
} // namespace msgtest
