// Values made from plain objects, their equality, and user attributes with their message form.
#include <cmath>

#include "EventsTestSupport.h"
#include "MessagesTestSupport.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/events/MSRValue.h"

using platform::Value;

// `true` becomes the integer 1 and 2.0 stays a double. Arrays are accepted only when `allowArray`
// is set. Nil, dates and dictionaries never convert.
TEST_F(EventsTest, ValueFromObjectKeepsIntegersDoublesAndStringsApart) {
  struct Case {
    const char* label;
    Value object;
    bool allowArray;
    std::optional<MSRValue::Type> type;
  };
  const Case cases[] = {
      {"true becomes the integer 1", Value(true), false, MSRValue::Type::Int64},
      {"2.0 stays a double", Value(2.0), false, MSRValue::Type::Double},
      {"an integer", Value(7), false, MSRValue::Type::Int64},
      {"a string", Value("x"), false, MSRValue::Type::String},
      {"an array without arrays allowed", Value::array({Value::dictionary({{"a", 1}})}), false, std::nullopt},
      {"an array with arrays allowed", Value::array({Value::dictionary({{"a", 1}})}), true, MSRValue::Type::Array},
      {"nil", Value(), true, std::nullopt},
      {"a date", Value::fromDate(5), true, std::nullopt},
      {"a dictionary", Value::dictionary({{"a", 1}}), true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = MSRValueFromObject(c.object, c.allowArray);
    ASSERT_EQ(value.has_value(), c.type.has_value()) << c.label;
    if (value) {
      EXPECT_EQ(value->valueType(), *c.type) << c.label;
    }
  }
  EXPECT_EQ(MSRValueFromObject(Value(true))->int64Value(), 1);

  const MSRValue existing("kept");
  // A parameter object that already holds an `MSRValue` comes back equal to it.
  EXPECT_EQ(MSRValueFromObject(MSRParameterObject(existing)), existing);
}

TEST_F(EventsTest, ValueReadersDoNotConvertBetweenTypes) {
  const MSRValue integer(std::int64_t{1});
  const MSRValue real(1.0);
  EXPECT_EQ(integer.doubleValue(), 0.0);
  EXPECT_EQ(real.int64Value(), 0);
  EXPECT_EQ(integer.stringValue(), nullptr);
  EXPECT_EQ(real.arrayValue(), nullptr);
  EXPECT_NE(integer, real);
  EXPECT_NE(integer.hash(), real.hash());
  EXPECT_EQ(MSRValue("a"), MSRValue(std::string("a")));
  EXPECT_EQ(MSRValue("a").hash(), MSRValue(std::string("a")).hash());

  Value::Array items{Value::dictionary({{"item_id", "a"}})};
  const MSRValue array(items);
  (*items[0].dict())["item_id"] = "changed";
  EXPECT_EQ(*array.arrayValue()->front().find("item_id")->string(), "a");

  // `initWithString` refuses a number and `initWithArray` refuses nil, but an empty array is
  // accepted.
  EXPECT_FALSE(MSRValue::initWithString(Value(3)).has_value());
  EXPECT_FALSE(MSRValue::initWithArray(Value()).has_value());
  EXPECT_TRUE(MSRValue::initWithArray(Value::array({})).has_value());
}

// Names pass at 24 characters and fail at 25. Values pass at 36 code points and fail at 37; the 36
// four-byte sequences (144 bytes) still pass. An empty value is refused. The internal names `_id`
// and `_psmvalue` take longer values, but `_zbraid` fails at 257.
TEST_F(EventsTest, UserAttributeValidatesNameAndValue) {
  struct Case {
    std::string name;
    MSRValue value;
    bool created;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"_sid", MSRValue(std::int64_t{5}), true},
      // The internal name rule asks for name characters only, not for a letter first.
      {"1plan", MSRValue("x"), true},
      {std::string(25, 'a'), MSRValue("x"), false},
      {std::string(24, 'a'), MSRValue("x"), true},
      {"plan", MSRValue(std::string(36, 'x')), true},
      {"plan", MSRValue(std::string(37, 'x')), false},
      {"plan", MSRValue(repeated(emoji, 36)), true},
      {"plan", MSRValue(repeated(emoji, 37)), false},
      {"plan", MSRValue(""), false},
      {"_id", MSRValue(std::string(256, 'x')), true},
      {"_zbraid", MSRValue(std::string(257, 'x')), false},
      {"_psmvalue", MSRValue(std::string(200, 'x')), true},
      {"pl-an", MSRValue(1.5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MSRUserAttribute::make("app", c.name, c.value, 1).has_value(), c.created) << c.name;
  }
  // Of the two names checked, `_fot` is made non-public and `plan` public.
  EXPECT_FALSE(MSRUserAttribute::make("app", "_fot", MSRValue(std::int64_t{1}), 0)->isPublic());
  EXPECT_TRUE(MSRUserAttribute::make("app", "plan", MSRValue(std::int64_t{1}), 0)->isPublic());

  // The map goes only from public to internal names, so `_id` is not a key.
  EXPECT_EQ(MSRPublicToInternalUserPropertyNames().at("user_id"), "_id");
  EXPECT_EQ(MSRPublicToInternalUserPropertyNames().count("_id"), 0u);
}

TEST_F(EventsTest, UserAttributeMessageCarriesOneValueFieldAndMilliseconds) {
  auto decoded = [](const MSRValue& value, double timestamp) {
    // The timestamp is given in seconds and stored as milliseconds. Each value type fills a single
    // field.
    auto attribute = MSRUserAttribute::make("app", "_ltv_USD", value, timestamp);
    return msgtest::decodeAs(*attribute->protoUserAttribute()->protoBuffer(), "UserAttribute");
  };
  EXPECT_EQ(decoded(MSRValue(std::int64_t{42}), 1.9999),
            "set_timestamp_millis: 1999\nname: \"_ltv_USD\"\nint_value: 42\n");
  EXPECT_EQ(decoded(MSRValue("EUR"), 2), "set_timestamp_millis: 2000\nname: \"_ltv_USD\"\nstring_value: \"EUR\"\n");
  // A double goes to the double field, never to the float one.
  EXPECT_EQ(decoded(MSRValue(0.5), -1.0005),
            "set_timestamp_millis: -1000\nname: \"_ltv_USD\"\ndouble_value: 0.5\n");
  // An array value fills no value field, leaving only the timestamp and the name.
  EXPECT_EQ(decoded(MSRValue(Value::Array{}), 0), "set_timestamp_millis: 0\nname: \"_ltv_USD\"\n");
}

// Conversion truncates toward zero: 1.9999 s gives 1999 and -1.9999 s gives -1999. Values beyond
// the int64 range clamp to its ends, and NaN gives 0.
TEST_F(EventsTest, MillisecondsAreTruncatedAndHeldInRange) {
  EXPECT_EQ(MSRMillisecondsFromSeconds(1.9999), 1999);
  EXPECT_EQ(MSRMillisecondsFromSeconds(-1.9999), -1999);
  EXPECT_EQ(MSRMillisecondsFromSeconds(1e300), INT64_MAX);
  EXPECT_EQ(MSRMillisecondsFromSeconds(-1e300), INT64_MIN);
  EXPECT_EQ(MSRMillisecondsFromSeconds(std::nan("")), 0);
}
