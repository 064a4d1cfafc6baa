// Conversions of every kind of value to text, number and truth, the integer helpers, and the property map.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace script_test;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

MSRPValuePtr str(const char16_t* text) { return MSRPString(text); }
MSRPValuePtr arrayOf(MSRPValues elements) { return MSRPMakeArray(std::move(elements)); }
// A statement value named "0" with no arguments. The tables expect its text, number and truth
// conversions to fail.
MSRPValuePtr statement() { return std::make_shared<MSRPStatementValue>(u"0", MSRPValues{}); }
// A function value with only a name. The equality test shows that an empty name and the name "f"
// compare differently.
MSRPValuePtr function(const char16_t* name) {
  return std::make_shared<MSRPFunctionValue>(name, std::vector<std::u16string>{}, MSRPValues{}, nullptr);
}

// An error of 0 means the conversion must succeed.
struct TextCase {
  MSRPValuePtr value;
  std::string text;
  int64_t error = 0;
};

TEST(ScriptValueConversion, TextOfEveryKindOfValue) {
  // The number cases follow the usual script rules. Magnitudes from 1e-6 up to below 1e21 are
  // written as plain digits and all others in exponent form. Each number gets the shortest text
  // that reads back, and -0 gives "0". Arrays join their elements with commas and write null and
  // undefined as empty text, so 1, null, undefined, "x" gives "1,,,x".
  const TextCase cases[] = {
      {MSRPUndefined(), "undefined"},
      {MSRPNull(), "null"},
      {MSRPBoolean(true), "true"},
      {MSRPBoolean(false), "false"},
      {MSRPNumber(1.5), "1.5"},
      {MSRPNumber(100), "100"},
      {MSRPNumber(1234567), "1234567"},
      {MSRPNumber(0.1), "0.1"},
      {MSRPNumber(0.1 + 0.2), "0.30000000000000004"},
      {MSRPNumber(-0.0), "0"},
      {MSRPNumber(kNaN), "NaN"},
      {MSRPNumber(kInf), "Infinity"},
      {MSRPNumber(-kInf), "-Infinity"},
      {MSRPNumber(1e21), "1e+21"},
      {MSRPNumber(1e20), "100000000000000000000"},
      {MSRPNumber(1e-7), "1e-7"},
      {MSRPNumber(-1.5e-7), "-1.5e-7"},
      {MSRPNumber(0.000001), "0.000001"},
      {MSRPNumber(123e-20), "1.23e-18"},
      {MSRPNumber(1.7976931348623157e308), "1.7976931348623157e+308"},
      {MSRPNumber(5e-324), "5e-324"},
      {MSRPNumber(-42), "-42"},
      {str(u"abc"), "abc"},
      {MSRPMakeMap(), "[object Object]"},
      {arrayOf({MSRPNumber(1), MSRPNull(), MSRPUndefined(), str(u"x")}), "1,,,x"},
      {arrayOf({}), ""},
      {function(u"f"), "f"},
      {statement(), "", MSRPErrorNoTextValue},
      {MSRPControlValue::breakValue(), "", MSRPErrorNoTextValue},
      {MSRPRuntimeValue::emptyValue(), "", MSRPErrorNoTextValue},
  };
  // The expected text labels each failure. When a case fails, its error must also carry the script
  // runtime's domain.
  for (const auto& c : cases) {
    MSRPError error;
    EXPECT_EQ(MSRPUtf8(c.value->stringValue(error)), c.text) << c.text;
    EXPECT_EQ(error ? error->code : 0, c.error) << c.text;
    if (error) {
      EXPECT_EQ(error->domain, kMSRPErrorDomain);
    }
  }
}

struct NumberCase {
  MSRPValuePtr value;
  double number;
  int64_t error = 0;
};

TEST(ScriptValueConversion, NumberOfEveryKindOfValue) {
  // Surrounding whitespace, including a no-break space, is dropped, and blank text gives 0. Only
  // the exact spellings Infinity and -Infinity give infinities. 1e400 overflows to Infinity and
  // 1e-400 becomes 0. Arrays give 0 when empty, their element's number when they hold one element,
  // and NaN when they hold two.
  const NumberCase cases[] = {
      {MSRPUndefined(), kNaN},
      {MSRPNull(), 0},
      {MSRPBoolean(true), 1},
      {MSRPBoolean(false), 0},
      {MSRPNumber(-0.0), -0.0},
      {str(u" 12 "), 12},
      {str(u"\n\t7\u00a0"), 7},
      {str(u""), 0},
      {str(u"   "), 0},
      {str(u"NaN"), kNaN},
      {str(u"Infinity"), kInf},
      {str(u"-Infinity"), -kInf},
      {str(u"infinity"), kNaN},
      {str(u"1e3"), 1000},
      {str(u"-2.5E-1"), -0.25},
      {str(u"+5"), 5},
      {str(u".5"), 0.5},
      {str(u"5."), 5},
      {str(u"12px"), kNaN},
      {str(u"0x10"), kNaN},
      {str(u"1e"), kNaN},
      {str(u"."), kNaN},
      {str(u"1e400"), kInf},
      {str(u"-1e400"), -kInf},
      {str(u"1e-400"), 0},
      {MSRPMakeMap(), kNaN},
      {arrayOf({}), 0},
      {arrayOf({MSRPNumber(7)}), 7},
      {arrayOf({MSRPNumber(1), MSRPNumber(2)}), kNaN},
      {function(u"f"), kNaN},
      {statement(), kNaN, MSRPErrorNoNumberValue},
      {MSRPControlValue::returnValueWithData(nullptr), kNaN, MSRPErrorNoNumberValue},
  };
  // NaN never equals itself, so it is checked with isnan. signbit tells -0 from 0, which EXPECT_EQ
  // treats as equal.
  for (const auto& c : cases) {
    MSRPError error;
    double number = c.value->doubleValue(error);
    std::string label = show(c.value);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(number)) << label;
    } else {
      EXPECT_EQ(number, c.number) << label;
      EXPECT_EQ(std::signbit(number), std::signbit(c.number)) << label;
    }
    EXPECT_EQ(error ? error->code : 0, c.error) << label;
  }
}

struct TruthCase {
  MSRPValuePtr value;
  bool truth;
  int64_t error = 0;
};

TEST(ScriptValueConversion, TruthOfEveryKindOfValue) {
  // Empty text, 0, -0 and NaN are false, while "0" and "false" are true. Maps, arrays and
  // functions are true even when empty.
  const TruthCase cases[] = {
      {MSRPUndefined(), false},     {MSRPNull(), false},          {MSRPBoolean(true), true},
      {MSRPBoolean(false), false},  {MSRPNumber(0), false},       {MSRPNumber(-0.0), false},
      {MSRPNumber(kNaN), false},    {MSRPNumber(-2), true},       {MSRPNumber(kInf), true},
      {str(u""), false},            {str(u"0"), true},            {str(u"false"), true},
      {MSRPMakeMap(), true},        {arrayOf({}), true},          {function(u""), true},
      {statement(), false, MSRPErrorNoTruthValue},
      {MSRPControlValue::continueValue(), false, MSRPErrorNoTruthValue},
      {MSRPRuntimeValue::emptyValue(), false, MSRPErrorNoTruthValue},
  };
  for (const auto& c : cases) {
    MSRPError error;
    EXPECT_EQ(c.value->booleanValue(error), c.truth) << show(c.value);
    EXPECT_EQ(error ? error->code : 0, c.error) << show(c.value);
  }
}

// Random bit patterns read as doubles reach across the whole exponent range, including subnormals.
TEST(ScriptValueConversion, NumberTextReadsBackToTheSameDouble) {
  uint64_t bits = 0x123456789abcdefULL;
  for (int i = 0; i < 20000; ++i) {
    // The unsigned multiply and add wrap modulo 2^64, giving a fixed pseudo-random sequence from
    // the seed, so every run tests the same 20000 patterns.
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    double value;
    // memcpy reinterprets the 64 bits as a double without breaking aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaN are skipped here.
    if (!std::isfinite(value)) {
      continue;
    }
    double back = MSRPNumberFromText(MSRPNumberText(value));
    // A zero of either sign is compared against 0.0, and == treats -0 and 0 as equal anyway.
    EXPECT_EQ(back, value == 0 ? 0.0 : value) << MSRPUtf8(MSRPNumberText(value));
  }
}

TEST(ScriptValueConversion, IntegerHelpers) {
  // Fractions are truncated toward zero, so 1.9 gives 1 and -1.9 gives -1. NaN and the infinities
  // give 0, and 2^32 + 5 wraps to 5.
  const std::pair<double, int32_t> int32Cases[] = {
      {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {1.9, 1}, {-1.9, -1}, {2147483647, 2147483647},
      {-2147483648.0, INT32_MIN}, {2147483648.0, INT32_MIN}, {3e9, INT32_MIN}, {-3e9, INT32_MIN},
      {4294967296.0 + 5, 5}, {-4294967296.0 - 5, -5}};
  for (auto [input, expected] : int32Cases) {
    EXPECT_EQ(MSRPToInt32(input), expected) << input;
  }
  // MSRPToInteger also truncates, but it keeps infinities and the sign of -0.
  EXPECT_EQ(MSRPToInteger(kNaN), 0);
  EXPECT_TRUE(std::signbit(MSRPToInteger(-0.0)));
  EXPECT_EQ(MSRPToInteger(-kInf), -kInf);
  EXPECT_EQ(MSRPToInteger(-2.7), -2);

  // Text counts as an index when it names a whole non-negative number, so "3.0", " 3 " and "-0"
  // pass while "-1" and "1.5" fail. Booleans and null never count.
  const std::pair<MSRPValuePtr, bool> indexCases[] = {
      {MSRPNumber(3), true},   {str(u"3"), true},      {str(u"3.0"), true},     {str(u"-0"), true},
      {str(u" 3 "), true},     {str(u""), true},       {str(u"-1"), false},     {str(u"1.5"), false},
      {str(u"x"), false},      {MSRPNumber(-1), false}, {MSRPNumber(kNaN), false}, {MSRPNumber(kInf), false},
      {MSRPBoolean(true), false}, {MSRPNull(), false}};
  for (const auto& [value, expected] : indexCases) {
    EXPECT_EQ(MSRPIsArrayIndex(*value), expected) << show(value);
  }
}

TEST(ScriptValueConversion, StructuralAndStrictEquality) {
  // Structural equality treats NaN as equal to NaN, unlike MSRPStrictEquals below, and compares
  // maps by their content.
  EXPECT_TRUE(MSRPNumber(kNaN)->isEqualToRuntimeValue(*MSRPNumber(kNaN)));
  EXPECT_FALSE(function(u"")->isEqualToRuntimeValue(*function(u"")));
  EXPECT_TRUE(function(u"f")->isEqualToRuntimeValue(*function(u"f")));
  auto a = MSRPMakeMap();
  auto b = MSRPMakeMap();
  a->setValue(arrayOf({MSRPNumber(1)}), u"x");
  b->setValue(arrayOf({MSRPNumber(1)}), u"x");
  EXPECT_TRUE(a->isEqualToRuntimeValue(*b));
  b->setValue(MSRPNull(), u"y");
  EXPECT_FALSE(a->isEqualToRuntimeValue(*b));
  // Maps that hold themselves compare without end-less recursion.
  a->setValue(a, u"self");
  auto c = MSRPMakeMap();
  c->setValue(arrayOf({MSRPNumber(1)}), u"x");
  c->setValue(c, u"self");
  EXPECT_FALSE(a->isEqualToRuntimeValue(*c));
  // a and c each hold themselves, so both are cleared before they go out of scope to break those
  // self references.
  a->clearReferences();
  c->clearReferences();

  MSRPError error;
  // None of these comparisons sets the error, including the one between a number and a boolean.
  EXPECT_FALSE(MSRPStrictEquals(*MSRPNumber(1), *MSRPBoolean(true), error));
  EXPECT_FALSE(MSRPStrictEquals(*MSRPNumber(kNaN), *MSRPNumber(kNaN), error));
  EXPECT_TRUE(MSRPStrictEquals(*str(u"a"), *str(u"a"), error));
  EXPECT_FALSE(error);
}

TEST(ScriptValueConversion, ImmutableNamesKeepTheirFirstValueSilently) {
  // The first immutable value wins. A second setImmutableValue, a setValue and a remove all leave
  // the value at 1, without any error.
  MSRPPropertyMap map;
  map.setImmutableValue(MSRPNumber(1), u"k");
  map.setImmutableValue(MSRPNumber(2), u"k");
  map.setValue(MSRPNumber(3), u"k");
  map.removeValueForName(u"k");
  EXPECT_EQ(show(map.valueForName(u"k")), "1");
  map.setValue(MSRPNumber(4), u"other");
  // makeImmutable freezes names already set, so "other" keeps 4 after the later write and remove.
  map.makeImmutable();
  map.setValue(MSRPNumber(5), u"other");
  map.removeValueForName(u"other");
  EXPECT_EQ(show(map.valueForName(u"other")), "4");
  EXPECT_EQ(show(map.valueForName(u"absent")), "undefined");
}

TEST(ScriptValueConversion, ScopeAssignmentReachesTheNearestDeclaration) {
  auto global = MSRPScope::initWithParentScope(nullptr);
  global->addValue(MSRPNumber(1), u"g");
  auto child = global->createChildScope();
  // The child has no declaration of g, so the write goes to the global one. "fresh" is declared
  // nowhere, so it ends up in the child only.
  child->setValue(MSRPNumber(2), u"g");
  child->setValue(MSRPNumber(3), u"fresh");
  EXPECT_EQ(show(global->valueForName(u"g")), "2");
  EXPECT_FALSE(global->hasName(u"fresh"));
  EXPECT_TRUE(child->declaresName(u"fresh"));
  // Once the child is immutable, writing g through it no longer reaches the global g, which stays
  // 2.
  child->makeImmutable();
  child->setValue(MSRPNumber(9), u"g");
  EXPECT_EQ(show(global->valueForName(u"g")), "2");
  child->clearReferences();
  global->clearReferences();
}

TEST(ScriptValueConversion, ValuesToPlainObjects) {
  auto map = MSRPMakeMap();
  map->setValue(MSRPNull(), u"a");
  map->setValue(MSRPNumber(2), u"b");
  // Null gives no object at all, shown as "none". Undefined gives an empty string, booleans give 1
  // and 0, numeric text gives a number, and NaN gives the string "NaN".
  const std::pair<MSRPValuePtr, std::string> cases[] = {
      {MSRPNull(), "none"},
      {MSRPUndefined(), "\"\""},
      {MSRPBoolean(true), "1"},
      {MSRPBoolean(false), "0"},
      {str(u"12"), "12"},
      {str(u"  "), "0"},
      {str(u"abc"), "\"abc\""},
      {MSRPNumber(kNaN), "\"NaN\""},
      {function(u"f"), "\"f\""},
      {map, "{\"b\":2}"},
      {arrayOf({MSRPNumber(1), MSRPNull(), str(u"x"), MSRPRuntimeValue::emptyValue()}), "[1,\"x\",\"\"]"},
  };
  for (const auto& [value, expected] : cases) {
    MSRPError error;
    std::optional<platform::Value> object = MSRPRuntimeEntityConverter::objectFromRuntimeValue(*value, error);
    EXPECT_FALSE(error) << expected;
    std::string text = object ? object->description() : "none";
    if (object && object->isDictionary()) {
      // For the dictionary, only the value of "b" is read back.
      text = "{\"b\":" + object->find("b")->description() + "}";
    } else if (object && object->isArray()) {
      text = "[";
      // Elements are compared in order, with strings quoted. The three entries of [1,"x",""] show
      // that the null element is left out and the empty value becomes "".
      for (const auto& element : *object->array()) {
        text += (text.size() > 1 ? "," : "") + (element.isString() ? "\"" + *element.string() + "\"" : element.description());
      }
      text += "]";
    } else if (object && object->isString()) {
      text = "\"" + *object->string() + "\"";
    }
    EXPECT_EQ(text, expected);
  }
  MSRPError error;
  // A statement value has no plain form, so it fails with the no-text error.
  MSRPRuntimeEntityConverter::objectFromRuntimeValue(*statement(), error);
  EXPECT_EQ(error ? error->code : 0, MSRPErrorNoTextValue);
}

TEST(ScriptValueConversion, PlainObjectsToValues) {
  platform::Value object = platform::Value::dictionary(
      {{"flag", true}, {"count", 1}, {"ratio", 0.5}, {"name", "n"}, {"list", platform::Value::array({1, "x"})}});
  MSRPError error;
  MSRPValuePtr value = MSRPRuntimeEntityConverter::runtimeValueFromNSObject(&object, error);
  EXPECT_FALSE(error);
  // The expected text lists the properties alphabetically rather than in the order the dictionary
  // literal gives them.
  EXPECT_EQ(show(value), "{count:1,flag:true,list:[1,\"x\"],name:\"n\",ratio:0.5}");
  // A null pointer converts to the script null.
  EXPECT_EQ(show(MSRPRuntimeEntityConverter::runtimeValueFromNSObject(nullptr, error)), "null");
  platform::Value data(platform::Value::Data{1, 2});
  platform::Value nested = platform::Value::array({1, data});
  // Data nested inside an array still fails the whole conversion with the unsupported-object
  // error.
  MSRPRuntimeEntityConverter::runtimeValueFromNSObject(&nested, error);
  EXPECT_EQ(error ? error->code : 0, MSRPErrorUnsupportedObject);
}

} // namespace
