/*
 * Checks the JSON reader and writer for platform::Value. A round trip keeps integer, double, bool
 * and null kinds apart and writes dictionary keys in sorted order. The compact writer's bytes must
 * match what nlohmann::json itself prints. Bad input gives an error in the JSON domain with a
 * specific code, and values that JSON cannot hold are refused.
 */
#include "platform/foundation/ValueJson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using platform::parseJson;
using platform::Value;
using platform::writeJson;

TEST(ValueJson, RoundTripKeepsKindsAndSortsKeys) {
  // The keys arrive as z, a, big. -9223372036854775808 fits in int64 and stays an integer, while
  // 18446744073709551615 is above INT64_MAX and so comes back as a double.
  auto parsed = parseJson(R"({"z":[1,2.5,"s",true,null],"a":{"n":-9223372036854775808},"big":18446744073709551615})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().description();
  const Value& v = *parsed;
  EXPECT_TRUE(v.find("z")->array()->at(0).isInteger());
  EXPECT_TRUE(v.find("z")->array()->at(1).isDouble());
  EXPECT_TRUE(v.find("z")->array()->at(3).isBool());
  EXPECT_TRUE(v.find("z")->array()->at(4).isNull());
  EXPECT_EQ(v.find("a")->find("n")->integerValue(), INT64_MIN);
  EXPECT_TRUE(v.find("big")->isDouble());
  // The keys are written in byte order (a < big < z). The too-large integer is printed as the
  // double 1.8446744073709552e+19.
  EXPECT_EQ(*writeJson(v),
            R"({"a":{"n":-9223372036854775808},"big":1.8446744073709552e+19,"z":[1,2.5,"s",true,null]})");
}

// The compact form is printed without the library's tree; it must stay byte for byte what the library
// prints for the same document (escapes, replaced invalid UTF-8, number forms, key order).
TEST(ValueJson, CompactFormIsTheLibrarysOwn) {
  using namespace std::string_literals;
  // One value for each awkward case: the extreme integers, -0.0, the smallest subnormal, an
  // embedded NUL (the s literal keeps it and everything after it), valid and invalid UTF-8, empty
  // containers, unsorted and non-ASCII keys, a key with a quote, and a 100000-byte string.
  const Value values[] = {
      Value(nullptr), Value(true), Value(false), Value(INT64_MIN), Value(INT64_MAX), Value(0.1), Value(1.0),
      Value(-0.0), Value(1e300), Value(5e-324), Value(std::string("")), Value(std::string("plain ASCII + / =")),
      Value("quote \" backslash \\ tab \t newline \n bell \a nul \0 del \x7f"s),
      Value(std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")), Value(std::string("bad \xc3\x28 \xff end")),
      Value(Value::Array{}), Value(Value::Dict{}),
      Value(Value::Dict{{"b", Value(Value::Array{Value(1), Value(2.5), Value("x")})},
                        {"a", Value(Value::Dict{{"\xc3\xa9", Value(nullptr)}, {"Z", Value(-1)}})},
                        {"q\"k", Value(std::string(100000, 'A'))}})};
  for (const Value& value : values) {
    auto compact = writeJson(value);
    auto pretty = writeJson(value, {.pretty = true});
    ASSERT_TRUE(compact.ok() && pretty.ok()) << value.description();
    // The pretty output is reparsed by nlohmann and dumped compact, so the library's own compact
    // form is the reference the writer's compact form must equal.
    EXPECT_EQ(*compact, nlohmann::json::parse(*pretty).dump()) << value.description();
    // Reading the compact text back and writing it again must give the same bytes.
    EXPECT_EQ(writeJson(*parseJson(*compact)).value(), *compact);
  }
  // Strings are checked for bytes that need care several bytes at a time: one such byte anywhere in a
  // longer string, at the edges of a step and inside one.
  for (const char special : {'"', '\\', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'}) {
    // In a 20-byte string, 0 and 19 are the first and last byte, 7 and 8 lie on either side of an
    // 8-byte boundary, and 13 lies inside the second block.
    for (const std::size_t at : {0, 7, 8, 13, 19}) {
      std::string text(20, 'A');
      text[at] = special;
      // The reference is nlohmann's compact dump without ASCII escaping. The replace handler turns
      // invalid UTF-8, such as a lone \x80 or \xff, into U+FFFD instead of throwing.
      EXPECT_EQ(writeJson(Value(text)).value(), nlohmann::json(text).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace))
          << static_cast<int>(static_cast<unsigned char>(special)) << " at " << at;
    }
  }
}

// Every case must fail with kJsonErrorDomain and the expected code.
TEST(ValueJson, BadInputGetsAnErrorNeverACrash) {
  struct Case {
    std::string text;
    int code;
  };
  // The first five cases are malformed text. A hundred balanced nested arrays still pass the depth
  // limit. The million unclosed '[' must be reported as too deep, not as a syntax error, so the
  // depth check trips before the missing closers are noticed.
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
  // With the limits {64, 4}, even this short three-number array is refused as too large rather
  // than as bad syntax.
  auto tooLarge = parseJson("[1, 2, 3]", {64, 4});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code, platform::kJsonTooLarge);
}

// Byte data, dates and an infinite double have no JSON form, so writeJson returns an error for
// them.
TEST(ValueJson, ValuesWithoutAJsonFormAreRefused) {
  EXPECT_FALSE(writeJson(Value(Value::Data{1})).ok());
  EXPECT_FALSE(writeJson(Value::fromDate(3)).ok());
  EXPECT_FALSE(writeJson(Value(1.0 / 0.0)).ok());
  // Invalid UTF-8 is not refused: the lone \xff is written as the three bytes EF BF BD, which
  // encode U+FFFD.
  EXPECT_EQ(*writeJson(Value("bad \xff utf8")), "\"bad \xEF\xBF\xBD utf8\"");
}
