// The sanitiser as one table of incoming parameters and the exact parameters that come out, then the
// value-and-currency rule, the limit trimming and the error event.
#include "EventsTestSupport.h"
#include "measurement/events/MSRParameterSanitizer.h"

using platform::Value;

namespace {

// `I` and `S` keep the expected tables short: `I` wraps a 64-bit integer and `S` wraps a string.
MSRValue I(std::int64_t v) { return MSRValue(v); }
MSRValue S(std::string v) { return MSRValue(std::move(v)); }
Value item(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value::dictionary(entries); }
// Builds `count` dictionaries with `item_id` "0", "1" and so on. The first 200 of `items(250)`
// therefore equal `items(200)`, which lets the trimming row state its expected result.
Value items(std::size_t count) {
  Value::Array list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(item({{"item_id", std::to_string(i)}}));
  return Value(std::move(list));
}

// `event` is optional so a row can pass a null event pointer. An `expected` of nullopt means the
// sanitiser must return no parameter map at all, as in the empty-input row.
struct Case {
  std::string label;
  MSRParameterInput input;
  std::optional<std::string> event;
  bool isPublic;
  std::optional<MSRParameters> expected;
};

}  // namespace

// Each row goes through the sanitiser with a final argument of false. Take the "long name" row:
// the 45-letter key is refused with code 3, `_ev` gets the first 40 letters plus "...", and `_el`
// keeps the original length of 45. Keys that pass, such as "k", still come through beside the
// error.
TEST_F(EventsTest, SanitizerCaseTable) {
  const std::string letters45(45, 'a');
  const std::string text101(101, 'x');
  // `ev259` has 256 letters plus "...", which is the shape a trimmed error name already has. It
  // passes unchanged. The 300-letter `ev300` is cut to that same shape and gains `_el` 300.
  const std::string ev259 = std::string(256, 'e') + "...";
  const std::string ev300(300, 'e');
  const std::vector<Case> cases = {
      {"nothing in, nothing out", {}, "purchase", true, std::nullopt},
      {"plain values are converted",
       {{"a", Value(1)}, {"b", Value(true)}, {"c", Value(1.5)}, {"d", Value("x")}},
       "login", true,
       MSRParameters{{"a", I(1)}, {"b", I(1)}, {"c", MSRValue(1.5)}, {"d", S("x")}}},
      {"reserved prefix", {{"dazozova_x", Value(1)}, {"k", Value(1)}}, "login", true,
       MSRParameters{{"_err", I(14)}, {"_ev", S("dazozova_x")}, {"k", I(1)}}},
      {"long name", {{letters45, Value(1)}, {"k", Value(1)}}, "login", true,
       MSRParameters{{"_err", I(3)}, {"_ev", S(std::string(40, 'a') + "...")}, {"_el", I(45)}, {"k", I(1)}}},
      {"every key refused leaves the error alone", {{"a-b", Value(1)}}, "login", true,
       MSRParameters{{"_err", I(3)}, {"_ev", S("a-b")}}},
      {"public value too long is dropped", {{"k", Value(text101)}, {"m", Value(2)}}, "login", true,
       MSRParameters{{"_err", I(4)}, {"_ev", S("k")}, {"_el", I(101)}, {"m", I(2)}}},
      {"internal value of 101 is kept", {{"k", Value(text101)}}, "login", false, MSRParameters{{"k", S(text101)}}},
      {"first bad parameter wins", {{"a-1", Value(1)}, {"b", Value(text101)}, {"c", Value(3)}}, "login", true,
       MSRParameters{{"_err", I(3)}, {"_ev", S("a-1")}, {"c", I(3)}}},
      {"custom parameter in an item",
       {{"items", Value::array({item({{"item_id", "a"}, {"color", "red"}})})}}, "purchase", true,
       MSRParameters{{"items", MSRValue(Value::Array{item({{"item_id", "a"}, {"_err", 23}})})}}},
      {"250 items keep 200", {{"items", items(250)}}, "purchase", true,
       MSRParameters{{"items", MSRValue(*items(200).array())}, {"_err", I(17)}, {"_ev", S("items")}}},
      {"items on a non-ecommerce event", {{"items", items(1)}, {"k", Value(1)}}, "login", true,
       MSRParameters{{"_err", I(21)}, {"_ev", S("login")}, {"k", I(1)}}},
      {"array not named items", {{"products", items(1)}, {"k", Value(1)}}, "purchase", true,
       MSRParameters{{"_err", I(20)}, {"_ev", S("products")}, {"k", I(1)}}},
      {"item that is a string", {{"items", Value::array({Value("x"), item({{"item_id", "b"}})})}}, "purchase", true,
       MSRParameters{{"items", MSRValue(Value::Array{item({{"item_id", "b"}})})}, {"_err", I(4)}, {"_ev", S("items[0]")}}},
      {"nested array in an item",
       {{"items", Value::array({item({{"item_id", "a"}, {"items", items(1)}})})}}, "purchase", true,
       MSRParameters{{"items", MSRValue(Value::Array{item({{"item_id", "a"}, {"_err", 22}, {"_ev", "items"}})})}}},
      {"text that is not UTF-8 is dropped", {{"k", Value("a\xFF")}, {"m", Value(1)}}, "_x", false,
       MSRParameters{{"m", I(1)}}},
      {"date value is dropped without error", {{"when", Value::fromDate(1)}, {"k", Value(1)}}, "login", true,
       MSRParameters{{"k", I(1)}}},
      {"error name already trimmed is kept", {{"_ev", Value(ev259)}}, "_err", false, MSRParameters{{"_ev", S(ev259)}}},
      {"long error name is trimmed", {{"_ev", Value(ev300)}}, "_err", false,
       MSRParameters{{"_ev", S(std::string(256, 'e') + "...")}, {"_el", I(300)}}},
      {"values made before stay as they are", {{"k", MSRValue("x")}, {"n", Value(2)}}, "login", true,
       MSRParameters{{"k", S("x")}, {"n", I(2)}}},
  };
  // The label is streamed so a failing row can be found. The "first bad parameter wins" row shows
  // the order: "a-1" sets code 3, then "b" with its 101-character value is dropped without
  // replacing that code, and "c" is kept.
  for (const Case& c : cases) {
    EXPECT_EQ(MSRSanitizeEventParameters(c.input, c.event ? &*c.event : nullptr, c.isPublic, false), c.expected)
        << c.label;
  }
}

// The input has 30 single-letter public names, 26 lower-case and 4 upper-case, against a limit of
// 25. Sorting puts A to D first, then a to u (4 + 21 = 25), so v to z are cut and `_err` becomes
// 5.
TEST_F(EventsTest, TooManyPublicParametersKeepThoseThatSortFirst) {
  MSRParameterInput input;
  for (char c = 'a'; c < 'a' + 26; ++c) input.emplace(std::string(1, c), Value(1));
  for (const char* name : {"A", "B", "C", "D"}) input.emplace(name, Value(1));
  ASSERT_EQ(MSRMaxPublicEventParams(), 25);
  const std::string event = "login";
  auto result = MSRSanitizeEventParameters(input, &event, true, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("_err"), I(5));
  EXPECT_EQ(MSRCountCustomParameters(*result, false), 25u);
  // Upper-case names sort before lower-case ones; the five that sort last go.
  EXPECT_TRUE(result->count("A") && result->count("u"));
  for (const char* dropped : {"v", "w", "x", "y", "z"}) EXPECT_EQ(result->count(dropped), 0u) << dropped;

  MSRParameters item{{"_err", I(1)}, {"price", I(1)}, {"zeta", I(1)}, {"alpha", I(1)}};
  // With a limit of 0 only `_err` and `price` survive, while `zeta` and `alpha` both go. The
  // trimmer therefore counts `price` differently from the other two names.
  MSRTrimParametersToLimit(item, 0, true);
  EXPECT_EQ(item, (MSRParameters{{"_err", I(1)}, {"price", I(1)}}));
}

// A failing row loses its `value` key and gains `_err` and `_ev`, while `currency` stays if it was
// present. "US" fails the currency rule with 19, just like a missing currency. A text value fails
// with 18 and names "value".
TEST_F(EventsTest, ValueNeedsANumberAndACurrency) {
  struct Case {
    std::string label;
    MSRParameters input;
    bool accepted;
    MSRParameters expected;
  };
  const std::vector<Case> cases = {
      {"no value", {{"k", I(1)}}, true, {{"k", I(1)}}},
      {"value with currency", {{"value", MSRValue(9.99)}, {"currency", S("USD")}}, true,
       {{"value", MSRValue(9.99)}, {"currency", S("USD")}}},
      {"value without currency", {{"value", MSRValue(9.99)}}, false, {{"_err", I(19)}, {"_ev", S("currency")}}},
      {"value with a bad currency", {{"value", I(3)}, {"currency", S("US")}}, false,
       {{"currency", S("US")}, {"_err", I(19)}, {"_ev", S("currency")}}},
      {"value not numeric", {{"value", S("abc")}, {"currency", S("USD")}}, false,
       {{"currency", S("USD")}, {"_err", I(18)}, {"_ev", S("value")}}},
  };
  // Each case is taken by copy because the check rewrites its argument in place and the row's
  // `input` is then compared with `expected`.
  for (Case c : cases) {
    EXPECT_EQ(MSRValidateValueAndCurrency(c.input), c.accepted) << c.label;
    EXPECT_EQ(c.input, c.expected) << c.label;
  }
}

TEST_F(EventsTest, ErrorEventCarriesCodeAndDetails) {
  std::vector<std::tuple<std::string, std::string, MSRParameters>> logged;
  // The logger records every call as origin, name and parameters, so the test can read back
  // exactly what was logged.
  const MSRInternalEventLogger logger = [&](const std::string& origin, const std::string& name,
                                            const MSRParameters& parameters) {
    logged.emplace_back(origin, name, parameters);
  };
  // Code 0 produces no event at all.
  MSRLogErrorEvent(logger, 0);
  EXPECT_TRUE(logged.empty());

  const std::string plan = "plan";
  const Value value(std::string(40, 'v'));
  // The logged event has origin "auto" and name "_err". `_ev` holds "plan", and `_el` is 40, the
  // length of the 40-character value, not the 24 that was passed.
  MSRLogErrorEventWithDetails(logger, 7, &plan, 24, &value);
  const std::string longName(45, 'n');
  const Value shortValue("short");
  // The 45-character name is not trimmed into `_ev` here, because no detail keys are added at all.
  MSRLogErrorEventWithDetails(logger, 2, &longName, 40, &shortValue);
  MSRLogErrorEvent(logger, 11);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], std::make_tuple(std::string("auto"), std::string("_err"),
                                       MSRParameters{{"_err", I(7)}, {"_ev", S("plan")}, {"_el", I(40)}}));
  // A short value for another code adds no details.
  EXPECT_EQ(std::get<2>(logged[1]), (MSRParameters{{"_err", I(2)}}));
  EXPECT_EQ(std::get<2>(logged[2]), (MSRParameters{{"_err", I(11)}}));
}

// `MSRAddErrorDetails` always leaves text in `_ev`.
TEST_F(EventsTest, ErrorNameIsAlwaysText) {
  MSRParameters parameters;
  const std::string broken = std::string(41, 'a') + "\xFF";
  // Trimming to 40 letters happens before the bad byte is reached, so the result is 40 letters
  // plus "..." and the byte never appears.
  MSRAddErrorDetails(parameters, &broken, 40, nullptr);
  EXPECT_EQ(*parameters.at("_ev").stringValue(), std::string(40, 'a') + "...");
  parameters.clear();
  const std::string invalid = "a\xFF" "b";
  // A bad byte in the middle is swapped for a three-byte sequence, and the letters on either side
  // are kept.
  MSRAddErrorDetails(parameters, &invalid, 40, nullptr);
  EXPECT_EQ(*parameters.at("_ev").stringValue(), "a\xEF\xBF\xBD" "b");
  parameters.clear();
  // A null name pointer is stored as the text "(nil)".
  MSRAddErrorDetails(parameters, nullptr, 40, nullptr);
  EXPECT_EQ(*parameters.at("_ev").stringValue(), "(nil)");
}
