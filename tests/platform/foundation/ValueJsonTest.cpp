#include "platform/foundation/ValueJson.h"

#include <gtest/gtest.h>

using platform::parseJson;
using platform::Value;
using platform::writeJson;

TEST(ValueJson, RoundTripKeepsKindsAndSortsKeys) {
  auto parsed = parseJson(R"({"z":[1,2.5,"s",true,null],"a":{"n":-9223372036854775808},"big":18446744073709551615})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().description();
  const Value& v = *parsed;
  EXPECT_TRUE(v.find("z")->array()->at(0).isInteger());
  EXPECT_TRUE(v.find("z")->array()->at(1).isDouble());
  EXPECT_TRUE(v.find("z")->array()->at(3).isBool());
  EXPECT_TRUE(v.find("z")->array()->at(4).isNull());
  EXPECT_EQ(v.find("a")->find("n")->integerValue(), INT64_MIN);
  EXPECT_TRUE(v.find("big")->isDouble());
  EXPECT_EQ(*writeJson(v),
            R"({"a":{"n":-9223372036854775808},"big":1.8446744073709552e+19,"z":[1,2.5,"s",true,null]})");
}

TEST(ValueJson, BadInputGetsAnErrorNeverACrash) {
  struct Case {
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"", platform::kJsonSyntax},
      {"{", platform::kJsonSyntax},
      {"[1,]", platform::kJsonSyntax},
      {"{\"a\":1}x", platform::kJsonSyntax},
      {"\"\xff\"", platform::kJsonSyntax},
      {std::string(100, '[') + std::string(100, ']'), platform::kJsonTooDeep},
      {std::string(1'000'000, '['), platform::kJsonTooDeep},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 20);
    EXPECT_EQ(r.error().domain, platform::kJsonErrorDomain);
    EXPECT_EQ(r.error().code, c.code) << c.text.substr(0, 20);
  }
  auto tooLarge = parseJson("[1, 2, 3]", {64, 4});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code, platform::kJsonTooLarge);
}

TEST(ValueJson, ValuesWithoutAJsonFormAreRefused) {
  EXPECT_FALSE(writeJson(Value(Value::Data{1})).ok());
  EXPECT_FALSE(writeJson(Value::fromDate(3)).ok());
  EXPECT_FALSE(writeJson(Value(1.0 / 0.0)).ok());
  EXPECT_EQ(*writeJson(Value("bad \xff utf8")), "\"bad \xEF\xBF\xBD utf8\"");
}
