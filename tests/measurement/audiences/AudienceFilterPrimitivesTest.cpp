// Number and string filters, generic filters with the complement, and event and property filters.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "measurement/audiences/MSRAudienceFilterPrimitives.h"
#include "AudienceMessageBuilders.h"

using namespace audiencetest;
using platform::Value;

namespace {

// Turns the three-state answer into true, false or nil, so a mismatch prints readable text instead
// of an optional.
std::string show(MSRAudienceEvaluation e) { return e ? (*e ? "true" : "false") : "nil"; }

// One number case: comparison type, a single value or two bounds as decimal text, the input, the
// expected answer, and a monitor code to look for. A code of 0 means no code is checked.
struct NumberCase {
  std::int32_t type;
  std::optional<std::string> value, minimum, maximum;
  Value input;
  MSRAudienceEvaluation expected;
  std::int64_t code = 0;  // a monitor line that must appear
};

}  // namespace

// 0.30000000000000004 counts as equal to "0.3" but 0.3000000000000001 does not, and "3." equals
// "003.000". Integers beyond 2^53 and bounds just outside the int64 range are compared exactly as
// decimals, not rounded through a double.
TEST(AudienceNumberFilter, ComparesIntegersExactlyDoublesWithinTwoStepsAndStringsAsDecimals) {
  // The cases show type 2 acting as greater than, 1 as less than, 3 as equal and 4 as an inclusive
  // range; a minimum above the maximum answers false. String inputs are read as decimal text with
  // an optional leading sign or point. An inner space or a misplaced sign gives nil with 7001.
  const NumberCase cases[] = {
      {2, "41", {}, {}, Value("42"), true},
      {2, "41", {}, {}, Value("4 2"), std::nullopt, 7001},
      {2, "41", {}, {}, Value("+41.5"), true},
      {1, "-0.5", {}, {}, Value(".-5"), std::nullopt, 7001},
      {1, "-0.5", {}, {}, Value("-.75"), true},
      {3, "0.3", {}, {}, Value(0.30000000000000004), true},
      {3, "0.3", {}, {}, Value(0.3000000000000001), false},
      {3, "3.0", {}, {}, Value(3), true},
      {3, "3.", {}, {}, Value("003.000"), true},
      // A double would call these equal; decimals do not.
      {3, "9007199254740992", {}, {}, Value(std::int64_t{9007199254740993}), false},
      {1, "9223372036854775808", {}, {}, Value(INT64_MAX), true},
      {2, "-9223372036854775809", {}, {}, Value(INT64_MIN), true},
      {4, {}, "10", "20", Value(10), true},
      {4, {}, "10", "20", Value(20.0), true},
      {4, {}, "10", "20", Value("20.0001"), false},
      {4, {}, "10", "5", Value(7), false},
      {4, {}, "10", "5", Value(7.0), false},
      {2, "1e5", {}, {}, Value(3), std::nullopt, 8008},
      {4, {}, "1", {}, Value(3), std::nullopt, 8010},
      {0, "1", {}, {}, Value(3), std::nullopt, 8007},
      {7, "1", {}, {}, Value(3), std::nullopt, 8011},
      {-1, "1", {}, {}, Value(3), std::nullopt, 8011},
      {2, "1", {}, {}, Value(std::nan("")), std::nullopt, 7002},
      {2, "1", {}, {}, Value(Value::Array{}), std::nullopt},
  };
  // Each case gets its own recorder, so a code found belongs to that case alone. The exponent
  // "1e5", a missing maximum, type 0, unknown types 7 and -1, and a NaN input must each log their
  // code while answering nil.
  for (const auto& c : cases) {
    MonitorRecorder monitor;
    auto number = numberFilter(c.type, c.value, c.minimum, c.maximum);
    auto f = filter(number.get(), nullptr);
    EXPECT_EQ(show(MSREvaluateFilter(*f, c.input, monitor.log())), show(c.expected))
        << "type " << c.type << " " << c.value.value_or("") << " " << c.input.description();
    if (c.code != 0) {
      EXPECT_TRUE(monitor.logged(c.code)) << c.code;
    }
  }
}

TEST(AudienceNumberFilter, DecimalTextIsReadTheSameUnderAnyProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  std::string saved = previous ? previous : "C";
  // A locale with a decimal comma, when the machine has one.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // "1.5" must still read as 1.5 under a locale whose decimal mark is a comma. If that locale is
  // missing, setlocale leaves the current one and the test still runs.
  auto number = numberFilter(3, "1.5");
  EXPECT_EQ(MSREvaluateNumberFilterWithDouble(*number, 1.5), true);
  EXPECT_EQ(MSRAudienceDoubleFromDecimalString("+1.5"), 1.5);
  // Restores the saved numeric locale so later tests in the process are unaffected.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(AudienceNumberFilter, MissingComparisonTypeAndBothBoundsAreReported) {
  MonitorRecorder monitor;
  EXPECT_FALSE(MSRIsValidNumberFilter(*numberFilter(std::nullopt, "1"), monitor.log()));
  EXPECT_FALSE(MSRIsValidNumberFilter(*numberFilter(4, {}, "x", "y"), monitor.log()));
  // The first filter lacks a comparison type and logs 8006. The second has two unreadable bounds,
  // and that one call logs both 8009 and 8010.
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{8006, 8009, 8010}));
}

namespace {

struct StringCase {
  std::int32_t type;
  std::optional<std::string> expression;
  // Left empty means the field is never written, which the cases treat differently from an
  // explicit true.
  std::optional<bool> caseSensitive;
  std::vector<std::string> list;
  std::string input;
  MSRAudienceEvaluation expected;
};

}  // namespace

TEST(AudienceStringFilter, MatchTypesWithAndWithoutCaseSensitivity) {
  // The cases show type 1 as a regular expression, 2 as prefix, 3 as suffix, 4 as contains, 5 as
  // exact match and 6 as membership in the list. With caseSensitive unset, matching ignores case,
  // including for "ÄRGER" against "ärger". An empty list, type 0, a missing expression or a bad
  // pattern give nil, but the unknown type 9 answers false.
  const StringCase cases[] = {
      {1, "^ab", {}, {}, "ABc", true},
      {1, "^ab", true, {}, "ABc", false},
      {1, "^ab", false, {}, "ABc", true},
      {1, "b+c$", true, {}, "abbbc", true},
      {2, "he", true, {}, "Hello", false},
      {2, "he", {}, {}, "Hello", true},
      {2, "hello!", {}, {}, "Hello", false},
      {3, "lo", true, {}, "Hello", true},
      {3, "lo", true, {}, "HELLO", false},
      {3, "lo", {}, {}, "HELLO", true},
      {4, "ELL", true, {}, "Hello", false},
      {4, "ELL", {}, {}, "Hello", true},
      {4, "", true, {}, "Hello", true},
      {5, "hello", true, {}, "Hello", false},
      {5, "hello", {}, {}, "Hello", true},
      {5, "hello", {}, {}, "Hello!", false},
      {5, "ÄRGER", {}, {}, "ärger", true},
      {6, {}, true, {"a", "Hello"}, "Hello", true},
      {6, {}, true, {"a", "hello"}, "Hello", false},
      {6, {}, {}, {"a", "hello"}, "HELLO", true},
      {6, {}, {}, {}, "HELLO", std::nullopt},
      {0, "x", {}, {}, "x", std::nullopt},
      {2, {}, {}, {}, "x", std::nullopt},
      {9, "x", {}, {}, "x", false},
      {1, "(unclosed", {}, {}, "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = stringFilter(c.type, c.expression, c.caseSensitive, c.list);
    // Messages are dropped here; the next test checks which codes these invalid filters log.
    EXPECT_EQ(show(MSREvaluateStringFilter(*s, c.input, {[](const MSRMonitorMessage&) {}})), show(c.expected))
        << "type " << c.type << " '" << c.expression.value_or("") << "' on '" << c.input << "'";
  }
}

TEST(AudienceStringFilter, InvalidFiltersLogTheirReasonThenNotEvaluated) {
  MonitorRecorder monitor;
  EXPECT_EQ(MSREvaluateStringFilter(*stringFilter(6, {}), "x", monitor.log()), std::nullopt);
  EXPECT_EQ(MSREvaluateStringFilter(*stringFilter(1, "a(b"), "x", monitor.log()), std::nullopt);
  EXPECT_EQ(MSREvaluateStringFilter(*stringFilter(2, "a"), std::nullopt, monitor.log()), std::nullopt);
  // Each invalid filter logs its own code followed by 9006, while a missing input logs only 9005.
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{9003, 9006, 9004, 9006, 9005}));
}

TEST(AudienceStringFilter, CatastrophicPatternEndsAsNotEvaluated) {
  MonitorRecorder monitor;
  auto s = stringFilter(1, "^(a+)+$", true);
  // Nested quantifiers on forty 'a's ending in '!' push a backtracking engine into exponential
  // work. The evaluator must answer nil and log 9009 rather than hang.
  const std::string input = std::string(40, 'a').append("!");
  EXPECT_EQ(MSREvaluateStringFilter(*s, input, monitor.log()), std::nullopt);
  EXPECT_TRUE(monitor.logged(9009));
  // The same filter still answers ordinary input.
  EXPECT_EQ(MSREvaluateStringFilter(*s, "aaa", monitor.log()), true);
}

TEST(AudienceFilter, ComplementNegatesAnswersAndLeavesNotEvaluatedAlone) {
  auto number = numberFilter(2, "1");
  // The complement of "greater than 1" turns 2 into false and 0 into true. Input "x" cannot be
  // read as a number, so it stays nil instead of flipping to true.
  auto negated = filter(number.get(), nullptr, std::nullopt, true);
  EXPECT_EQ(MSREvaluateFilter(*negated, Value(2)), false);
  EXPECT_EQ(MSREvaluateFilter(*negated, Value(0)), true);
  EXPECT_EQ(MSREvaluateFilter(*negated, Value("x"), {[](const MSRMonitorMessage&) {}}), std::nullopt);

  MonitorRecorder monitor;
  auto onlyString = filter(nullptr, stringFilter(5, "x").get());
  EXPECT_EQ(MSREvaluateFilter(*onlyString, Value(3), monitor.log()), std::nullopt);
  EXPECT_EQ(MSREvaluateFilter(*filter(nullptr, nullptr), Value(3), monitor.log()), std::nullopt);
  // A number input against a string-only filter logs 7003, and a filter with neither part logs
  // 7000.
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{7003, 7000}));
}

TEST(AudienceEventFilter, CountsParametersAndMissingParameters) {
  auto greaterThanTwo = numberFilter(2, "2");
  // Judging by the two answers below, these aggregates give a lifetime count above two and a
  // session count not above two.
  auto aggregates = *MSREventAggregates::initWithName("purchase", 5, 0, 1, 0);
  MonitorRecorder monitor;

  // Only a count filter: the lifetime count, or the session count when session scoped.
  auto lifetime = eventFilter(1, "purchase", {}, greaterThanTwo.get());
  auto session = eventFilter(1, "purchase", {}, greaterThanTwo.get(), {.sessionScoped = true});
  EXPECT_EQ(MSREvaluateEventFilter(lifetime.get(), "purchase", {}, &aggregates, monitor.log()), true);
  EXPECT_EQ(MSREvaluateEventFilter(session.get(), "purchase", {}, &aggregates, monitor.log()), false);
  // Without aggregates a count filter cannot be evaluated, so the answer is nil.
  EXPECT_EQ(MSREvaluateEventFilter(lifetime.get(), "purchase", {}, nullptr, monitor.log()), std::nullopt);

  // Neither count nor parameter filter: every event of the name.
  EXPECT_EQ(MSREvaluateEventFilter(eventFilter(1, "purchase").get(), "purchase", {}, nullptr), true);
  // A filter for another event name answers nil rather than false.
  EXPECT_EQ(MSREvaluateEventFilter(eventFilter(1, "other").get(), "purchase", {}, nullptr, monitor.log()),
            std::nullopt);

  auto currency = filter(nullptr, stringFilter(5, "EUR").get(), "currency");
  auto value = filter(numberFilter(2, "10").get(), nullptr, "value");
  auto both = eventFilter(1, "purchase", {currency, value});
  // "eur" meets the case-insensitive exact filter "EUR" and 12.5 is above 10. Every parameter
  // filter must hold, so 9 gives false and a missing "value" gives nil even though currency
  // matches.
  Value::Dict parameters{{"currency", Value("eur")}, {"value", Value(12.5)}};
  EXPECT_EQ(MSREvaluateEventFilter(both.get(), "purchase", parameters, nullptr), true);
  parameters["value"] = Value(9);
  EXPECT_EQ(MSREvaluateEventFilter(both.get(), "purchase", parameters, nullptr), false);
  parameters.erase("value");
  EXPECT_EQ(MSREvaluateEventFilter(both.get(), "purchase", parameters, nullptr, monitor.log()), std::nullopt);
  // A string parameter never meets a number-only filter.
  parameters["value"] = Value("42");
  // The string "42" is read as a decimal when handed to a number filter directly, yet as an event
  // parameter it does not meet a number-only filter.
  EXPECT_EQ(MSREvaluateEventFilter(both.get(), "purchase", parameters, nullptr, monitor.log()), std::nullopt);
  // Only calls given monitor.log() record anything. The codes must be exactly these, in this
  // order.
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{7007, 7006, 7009, 7010}));
}

TEST(AudiencePropertyFilter, ComparesTheValueOfTheNamedProperty) {
  auto greater = filter(numberFilter(2, "41").get(), nullptr);
  auto property = propertyFilter(0, "level", greater.get());
  MSRDatabaseUserAttribute level{"app", "level", Value("42"), 0};
  // Unlike an event parameter, a string property value "42" is read as a decimal and is above 41.
  EXPECT_EQ(MSREvaluatePropertyFilter(property.get(), &level), true);
  level.value = Value(41);
  EXPECT_EQ(MSREvaluatePropertyFilter(property.get(), &level), false);

  MonitorRecorder monitor;
  level.value = Value(Value::Array{});
  EXPECT_EQ(MSREvaluatePropertyFilter(property.get(), &level, monitor.log()), std::nullopt);
  MSRDatabaseUserAttribute other{"app", "other", Value(50), 0};
  EXPECT_EQ(MSREvaluatePropertyFilter(property.get(), &other, monitor.log()), std::nullopt);
  EXPECT_EQ(MSREvaluatePropertyFilter(propertyFilter(0, "other", nullptr).get(), &other, monitor.log()), std::nullopt);
  EXPECT_EQ(MSREvaluatePropertyFilter(property.get(), nullptr, monitor.log()), std::nullopt);
  // The recorded codes must be exactly these, in this order.
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{7015, 7013, 7014, 7012}));
}
