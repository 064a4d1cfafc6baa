// The array value: holes, "length", index keys, joins, the primitive operations and the default sort order.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPText.h"

#include <gtest/gtest.h>

namespace {

using namespace script_test;

// Builds an array of number values in the given order, with no holes.
std::shared_ptr<MSRPArrayValue> numbers(std::initializer_list<double> values) {
  MSRPValues elements;
  for (double value : values) {
    elements.push_back(MSRPNumber(value));
  }
  return MSRPMakeArray(std::move(elements));
}

// Each shown name is followed by a space, so expectations end with a space; holes add no name, as
// the first test shows with only "p" and "5".
std::string names(const MSRPArrayValue& array) {
  std::string text;
  for (const auto& name : array.allPropertyNames()) {
    text += show(name) + " ";
  }
  return text;
}

TEST(ScriptArrayValue, SettingBeyondTheEndLeavesHoles) {
  auto array = MSRPMakeArray();
  MSRPError error;
  // setValue takes the value first and the key second; writing index 5 of an empty array sets the
  // count to 6 and leaves indices 0 to 4 as holes.
  array->setValue(MSRPString(u"x"), *MSRPNumber(5), error);
  array->setValue(MSRPNumber(1), *MSRPString(u"p"), error);
  ASSERT_FALSE(error);
  EXPECT_EQ(array->count(), 6u);
  EXPECT_EQ(show(array->valueForProperty(*MSRPNumber(2), error)), "undefined");
  EXPECT_EQ(show(array->valueForProperty(*MSRPString(u"length"), error)), "6");
  // The non-index key "p" is listed before the index key "5", and the join below ignores it: five
  // holes give five empty pieces before "x".
  EXPECT_EQ(names(*array), "\"p\" \"5\" ");
  EXPECT_EQ(MSRPUtf8(array->stringValue(error)), ",,,,,x");
  // "0", 0, "" and " 0 " address the same element.
  array->setValue(MSRPNumber(7), *MSRPString(u""), error);
  EXPECT_EQ(show(array->valueForProperty(*MSRPString(u" 0 "), error)), "7");
  EXPECT_FALSE(error);
}

TEST(ScriptArrayValue, LengthAcceptsOnlyArrayIndices) {
  struct Case {
    // `error` is 0 when the length is accepted; a refused length leaves the array as [1,2,3].
    MSRPValuePtr length;
    std::string after;
    int64_t error;
  };
  const Case cases[] = {
      {MSRPNumber(2), "[1,2]", 0},
      {MSRPString(u"2"), "[1,2]", 0},
      {MSRPNumber(5), "[1,2,3,_,_]", 0},
      {MSRPNumber(1.5), "[1,2,3]", MSRPErrorArrayLength},
      {MSRPNumber(-1), "[1,2,3]", MSRPErrorArrayLength},
      {MSRPString(u"abc"), "[1,2,3]", MSRPErrorArrayLength},
      {MSRPNumber(4294967295.0), "[1,2,3]", MSRPErrorBudgetExhausted},
  };
  for (const auto& c : cases) {
    // A fresh array for each case, so every `after` is measured from [1,2,3].
    auto array = numbers({1, 2, 3});
    MSRPError error;
    array->setValue(c.length, *MSRPString(u"length"), error);
    EXPECT_EQ(show(array), c.after) << show(c.length);
    // A missing error reads as code 0 so it compares with the accepted cases.
    EXPECT_EQ(error ? error->code : 0, c.error) << show(c.length);
  }
  // "length" is no property, and only a string spells it.
  auto array = numbers({1});
  MSRPError error;
  EXPECT_FALSE(array->hasProperty(*MSRPString(u"length"), error));
  EXPECT_EQ(show(array->valueForProperty(*MSRPNumber(0), error)), "1");
}

TEST(ScriptArrayValue, DeleteMakesAHoleAndConversionsJoin) {
  auto array = numbers({1, 2});
  MSRPError error;
  // Removing index 0 keeps the count at 2 and turns that slot into a hole instead of shifting the
  // elements.
  array->removeValueForProperty(*MSRPNumber(0), error);
  EXPECT_EQ(array->count(), 2u);
  EXPECT_FALSE(array->hasProperty(*MSRPNumber(0), error));
  EXPECT_EQ(show(array), "[_,2]");
  // Null and undefined both join as empty text, so two such elements give just the one separator.
  EXPECT_EQ(MSRPUtf8(MSRPMakeArray({MSRPNull(), MSRPUndefined()})->stringValue(error)), ",");
  // allElements reports the hole as undefined.
  EXPECT_EQ(show(array->allElements()[0]), "undefined");
  EXPECT_FALSE(error);
}

TEST(ScriptArrayValue, DefaultSortPutsUndefinedThenHolesLastAndComparesText) {
  MSRPError error;
  auto mixed = MSRPMakeArray({MSRPNumber(3), MSRPUndefined(), MSRPNumber(1), MSRPRuntimeValue::emptyValue()});
  // With no comparator, undefined sorts after every value and holes come after undefined.
  mixed->sortUsingFunctionValue(nullptr, nullptr, error);
  EXPECT_EQ(show(mixed), "[1,3,undefined,_]");
  auto text = numbers({10, 9, 1});
  // The default order compares text, so 10 sorts before 9 because "10" < "9" character by
  // character.
  text->sortUsingFunctionValue(nullptr, nullptr, error);
  EXPECT_EQ(show(text), "[1,10,9]");
  EXPECT_FALSE(error);
}

TEST(ScriptArrayValue, PrimitiveOperationsClampTheirRanges) {
  MSRPError error;
  auto array = numbers({1, 2});
  // On a length-2 array a start of -3 clamps to 0 and a count of 100 clamps to the 2 remaining
  // elements, so both are removed and the count drops to 0.
  EXPECT_EQ(MSRPValues(array->spliceFrom(-3, 100, {}, error)).size(), 2u);
  EXPECT_EQ(array->count(), 0u);
  auto four = numbers({1, 2, 3, 4});
  // The end 10 clamps to the length 4, so the range from 3 holds only the last element.
  EXPECT_EQ(show(four->subarrayWithRange(3, 10)), "[4]");
  EXPECT_EQ(four->indexOfValue(*MSRPNumber(2), -1, error), -1);        // negative start finds nothing
  EXPECT_EQ(four->lastIndexOfValue(*MSRPNumber(4), -1, error), 3);     // negative start searches everything
  EXPECT_EQ(four->indexOfValue(*MSRPString(u"2"), 0, error), -1);      // strict equality
  four->concat(MSRPControlValue::breakValue(), error);
  EXPECT_EQ(error ? error->code : 0, MSRPErrorArgumentKind);
}

TEST(ScriptArrayValue, ArraysHoldingThemselvesJoinAndCompareWithoutEnd) {
  auto array = numbers({1});
  MSRPError error;
  // The array is appended to itself, so joining and comparing must stop at the self reference: the
  // join gives "1," with the inner copy contributing empty text.
  array->appendElements({array}, error);
  EXPECT_EQ(MSRPUtf8(array->stringValue(error)), "1,");
  EXPECT_TRUE(array->isEqualToRuntimeValue(*array));
  EXPECT_FALSE(error);
  array->clearReferences();
}

} // namespace
