/*
 * Checks how platform::Value converts to integer, double and bool, how it compares across kinds,
 * what its description text looks like, and how dictionaries are built through operator[] and read
 * through find.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using platform::Value;

TEST(Value, CoercionsFollowThePlatformRules) {
  struct Case {
    Value v;
    std::int64_t integer;
    double dbl;
    bool boolean;
  };
  // Doubles truncate toward zero (-7.9 gives -7) and clamp at the int64 bounds (1e300 gives
  // INT64_MAX), while NaN gives 0 yet is true. Strings take a leading number after spaces and a
  // sign ("  -12abc" gives -12), and an oversized one clamps for integerValue but reads as 1e23
  // for doubleValue. "yes" and "True" are 0 but true, whereas "no" and "000" are false. Null and
  // arrays give zero and false.
  const Case cases[] = {
      {Value(true), 1, 1.0, true},
      {Value(false), 0, 0.0, false},
      {Value(42), 42, 42.0, true},
      {Value(-7.9), -7, -7.9, true},
      {Value(1e300), INT64_MAX, 1e300, true},
      {Value(-1e300), INT64_MIN, -1e300, true},
      {Value(std::nan("")), 0, std::nan(""), true},
      {Value("  -12abc"), -12, -12.0, true},
      {Value("+0003"), 3, 3.0, true},
      {Value("99999999999999999999999"), INT64_MAX, 1e23, true},
      {Value("-99999999999999999999999"), INT64_MIN, -1e23, true},
      {Value("yes"), 0, 0.0, true},
      {Value("True"), 0, 0.0, true},
      {Value("no"), 0, 0.0, false},
      {Value("000"), 0, 0.0, false},
      {Value("-0009"), -9, -9.0, true},
      {Value(""), 0, 0.0, false},
      {Value(), 0, 0.0, false},
      {Value(Value::Array{Value(1)}), 0, 0.0, false},
  };
  for (const auto& c : cases) {
    // The description names the failing case in gtest's output.
    SCOPED_TRACE(c.v.description());
    EXPECT_EQ(c.v.integerValue(), c.integer);
    // NaN never equals itself, so it is checked with isnan.
    if (std::isnan(c.dbl)) {
      EXPECT_TRUE(std::isnan(c.v.doubleValue()));
    } else {
      EXPECT_DOUBLE_EQ(c.v.doubleValue(), c.dbl);
    }
    EXPECT_EQ(c.v.boolValue(), c.boolean);
  }
}

// Integers, doubles and bools compare by numeric value, while a number never equals a string, even
// with the same text.
TEST(Value, NumbersCompareByValueAcrossKindsButStaysDistinctFromStrings) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(1.5), Value(1));
  EXPECT_TRUE(Value(true).isBool());
  // UINT64_MAX is stored as an integer kind, but reading it clamps to INT64_MAX.
  EXPECT_TRUE(Value(static_cast<std::uint64_t>(UINT64_MAX)).isInteger());
  EXPECT_EQ(Value(static_cast<std::uint64_t>(UINT64_MAX)).integerValue(), INT64_MAX);
  // Equality recurses into containers, so 1 and 1.0 inside an array inside a dictionary still
  // compare equal.
  EXPECT_EQ(Value::dictionary({{"a", Value::array({1, "x"})}}), Value::dictionary({{"a", Value::array({1.0, "x"})}}));
}

// Strings print bare at the top level and null prints as <null>. Dates print in UTC, counted in
// seconds since 1970. Data prints as its length plus its bytes in hex.
TEST(Value, DescriptionsReadAsThePlatformPrintsThem) {
  EXPECT_EQ(Value("plain").description(), "plain");
  EXPECT_EQ(Value(3).description(), "3");
  EXPECT_EQ(Value(2.5).description(), "2.5");
  EXPECT_EQ(Value(0.1).description(), "0.1");
  EXPECT_EQ(Value().description(), "<null>");
  EXPECT_EQ(Value::fromDate(0).description(), "1970-01-01 00:00:00 +0000");
  EXPECT_EQ(Value(Value::Data{0xde, 0xad}).description(), "{length = 2, bytes = 0xdead}");
  // Dictionaries print in braces with sorted keys and entries of the form "key = value;". Arrays
  // print in parentheses with comma-separated items. Each level indents four spaces. Inside
  // containers, strings with spaces are quoted ("a key", "x y") and plain ones like b are not.
  EXPECT_EQ(Value::dictionary({{"b", 1}, {"a key", Value::array({"x y", 2})}}).description(),
            "{\n    \"a key\" = (\n        \"x y\",\n        2\n    );\n    b = 1;\n}");
}

TEST(Value, DictionaryAccess) {
  // A default Value is null, and operator[] with a string turns it into a dictionary, creating the
  // missing key.
  Value v;
  v["b"] = 2;
  // Chained operator[] also creates the nested dictionary under "a".
  v["a"]["nested"] = "x";
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.find("a")->find("nested")->stringValue(), "x");
  // find returns nullptr both for a missing key and on a value that is not a dictionary.
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(5).find("a"), nullptr);
  // "b" was inserted first, yet iteration starts at "a".
  EXPECT_EQ(v.dict()->begin()->first, "a");  // sorted keys
}
