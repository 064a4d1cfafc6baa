// The validator's rules as one table: each row is a check, its input, and the failure code it must give
// (0 for a pass).
#include <functional>

#include "EventsTestSupport.h"
#include "measurement/events/MSRDataTypeValidator.h"

using platform::Value;
using V = MSRDataTypeValidator;

namespace {

// `check` receives the failure slot to fill. A `failure` of 0 means the check must pass and write
// 0.
struct Case {
  std::string label;
  std::function<bool(std::int64_t*)> check;
  std::int64_t failure;
};

// The input is captured by value, so the lambda stays valid after the `Case` is built.
Case name(std::string label, bool (*check)(std::string_view, std::int64_t*), std::string input, std::int64_t failure) {
  return {label, [check, input](std::int64_t* code) { return check(input, code); }, failure};
}

Case value(std::string label, bool (*check)(const MSRValue*, std::int64_t*), std::optional<MSRValue> input,
           std::int64_t failure) {
  // A nullopt input becomes a null pointer, which exercises the nil branch that gives code 1.
  return {label, [check, input](std::int64_t* code) { return check(input ? &*input : nullptr, code); }, failure};
}

Case array(std::string label, std::optional<std::string> event, std::string param, std::uint64_t count, bool nested,
           std::int64_t failure) {
  // The arguments are the event (null when absent), the parameter name, the element count and
  // whether the array sits inside another array.
  return {label,
          [=](std::int64_t* code) { return V::isValidArrayParamForEvent(event ? &*event : nullptr, param, count, nested, code); },
          failure};
}

// These two spellings show that name length is counted in code points. Forty copies of the
// two-byte form (80 bytes) pass and 41 fail with 2. Twenty-one copies of the combining form fail
// because each copy counts as two, giving 42.
const std::string kPrecomposedE = "\xC3\xA9";
const std::string kCombiningE = "e\xCC\x81";

}  // namespace

// Failure codes seen here are 1 for empty or nil, 2 for too long, 3 for bad characters, 4 for
// reserved names or prefixes and 5 for bytes that are not UTF-8. Public names need a letter first,
// while internal ones allow a leading underscore. Event names allow up to 40 code points and
// origins fail at 33. Public parameter values allow 100, internal values 256.
TEST_F(EventsTest, ValidatorCaseTable) {
  const std::vector<Case> cases = {
      name("public event name", V::isValidPublicEventName, "purchase", 0),
      name("digits after the first letter", V::isValidPublicEventName, "purchase2", 0),
      name("leading digit", V::isValidPublicEventName, "2purchase", 3),
      name("hyphen", V::isValidPublicEventName, "pur-chase", 3),
      name("public name with underscore first", V::isValidPublicEventName, "_x", 3),
      name("internal name with underscore first", V::isValidInternalEventName, "_x", 0),
      name("empty event name", V::isValidInternalEventName, "", 1),
      name("ad_impression is allowed", V::isValidPublicEventName, "ad_impression", 0),
      name("reserved event name", V::isValidPublicEventName, "app_remove", 4),
      name("screen_view is allowed", V::isValidPublicEventName, "screen_view", 0),
      name("reserved prefix dazozova_", V::isValidPublicEventName, "dazozova_x", 4),
      name("reserved prefix za_", V::isValidPublicEventName, "za_x", 4),
      name("40 code points", V::isValidPublicEventName, "a" + std::string(39, 'b'), 0),
      name("41 code points", V::isValidPublicEventName, "a" + std::string(40, 'b'), 2),
      name("40 precomposed letters", V::isValidPublicEventName, repeated(kPrecomposedE, 40), 0),
      name("41 precomposed letters", V::isValidPublicEventName, repeated(kPrecomposedE, 41), 2),
      name("combining accent counts twice", V::isValidPublicEventName, repeated(kCombiningE, 21), 2),
      name("combining accent is no name character", V::isValidPublicEventName, kCombiningE, 3),
      name("letters of other scripts", V::isValidPublicEventName, "\xE5\x90\x8D\xD0\xB8\xD0\xBC\xD1\x8F", 0),
      name("non-Latin digits", V::isValidPublicEventName, "a\xD9\xA3", 0),
      name("bytes that are not UTF-8", V::isValidInternalEventName, "ab\xFF", 5),
      name("public parameter name", V::isValidPublicEventParameterName, "item_id", 0),
      name("reserved parameter prefix", V::isValidPublicEventParameterName, "duzeva_x", 4),
      name("internal parameter name", V::isValidInternalEventParameterName, "_o", 0),
      name("forwarded origin", V::isValidForwardedEventOrigin, "app+ztm", 0),
      name("origin without suffix", V::isValidForwardedEventOrigin, "app", 6),
      name("empty forwarded origin", V::isValidForwardedEventOrigin, "", 1),
      name("bad forwarded origin", V::isValidForwardedEventOrigin, "a-b+ztm", 3),
      name("internal origin", V::isValidInternalEventOrigin, "app", 0),
      name("origin of 33", V::isValidInternalEventOrigin, std::string(33, 'a'), 2),
      name("reserved user property", V::isValidPublicUserAttributeName, "user_id", 4),
      name("user property prefix", V::isValidPublicUserAttributeName, "za_plan", 4),
      name("user property of 25", V::isValidPublicUserAttributeName, std::string(25, 'a'), 2),
      name("conditional property name", V::isValidConditionalUserPropertyName, "_plan", 0),
      value("empty public value", V::isValidPublicEventParameterValue, MSRValue(""), 0),
      value("public value of 100", V::isValidPublicEventParameterValue, MSRValue(std::string(100, 'x')), 0),
      value("public value of 101", V::isValidPublicEventParameterValue, MSRValue(std::string(101, 'x')), 2),
      value("internal value of 256", V::isValidInternalEventParameterValue, MSRValue(std::string(256, 'x')), 0),
      value("internal value of 257", V::isValidInternalEventParameterValue, MSRValue(std::string(257, 'x')), 2),
      value("nil value", V::isValidInternalEventParameterValue, std::nullopt, 1),
      value("empty user property value", V::isValidPublicUserAttributeValue, MSRValue(""), 1),
      value("numbers pass the length rule", V::isValidPublicUserAttributeValue, MSRValue(1.5), 0),
      value("USD", V::isValidCurrencyCode, MSRValue("USD"), 0),
      value("usd", V::isValidCurrencyCode, MSRValue("usd"), 0),
      value("US1", V::isValidCurrencyCode, MSRValue("US1"), 9),
      value("US", V::isValidCurrencyCode, MSRValue("US"), 9),
      value("number as currency", V::isValidCurrencyCode, MSRValue(std::int64_t{840}), 9),
      value("no currency", V::isValidCurrencyCode, std::nullopt, 1),
      value("integer is numeric", V::isValidNumericValue, MSRValue(std::int64_t{12}), 0),
      value("double is numeric", V::isValidNumericValue, MSRValue(9.99), 0),
      value("text 12 is not numeric", V::isValidNumericValue, MSRValue("12"), 8),
      {"user property _id of 256",
       [](std::int64_t* code) {
         // For internal user attributes the allowed value length depends on the name: `_id`
         // accepts 256 characters here, while "plan" already fails at 37.
         MSRValue text(std::string(256, 'x'));
         return V::isValidInternalUserAttributeValue(&text, "_id", code);
       },
       0},
      {"user property plan of 37",
       [](std::int64_t* code) {
         MSRValue text(std::string(37, 'x'));
         return V::isValidInternalUserAttributeValue(&text, "plan", code);
       },
       2},
      {"screen value of 100", [](std::int64_t* c) { return V::isValidScreenParameterValue(Value(std::string(100, 'x')), c); }, 0},
      {"screen value of 101", [](std::int64_t* c) { return V::isValidScreenParameterValue(Value(std::string(101, 'x')), c); }, 2},
      {"empty screen value", [](std::int64_t* c) { return V::isValidScreenParameterValue(Value(""), c); }, 1},
      {"screen value not text", [](std::int64_t* c) { return V::isValidScreenParameterValue(Value(3), c); }, 5},
      {"nil string", [](std::int64_t* c) { return V::isValidString(Value(), 0, 10, 0, c); }, 1},
      {"string too short", [](std::int64_t* c) { return V::isValidString(Value("ab"), 3, 10, 0, c); }, 7},
      array("200 items on purchase", "purchase", "items", 200, false, 0),
      array("201 items on purchase", "purchase", "items", 201, false, 12),
      array("products on purchase", "purchase", "products", 1, false, 11),
      array("items on login", "login", "items", 1, false, 10),
      array("items without an event", std::nullopt, "items", 1, false, 10),
      array("nested items", "purchase", "items", 1, true, 13),
      {"item that is a string", [](std::int64_t* c) { return V::isValidArrayParamItem(Value("x"), c); }, 14},
      {"item that is a dictionary",
       [](std::int64_t* c) { return V::isValidArrayParamItem(Value::dictionary({{"a", 1}}), c); }, 0},
  };
  for (const Case& c : cases) {
    // The slot starts at -1, so a passing check that never writes 0 shows up as a mismatch.
    std::int64_t failure = -1;
    EXPECT_EQ(c.check(&failure), c.failure == 0) << c.label;
    EXPECT_EQ(failure, c.failure) << c.label;
    // Calling again with a null slot confirms that every check accepts a missing slot and still
    // gives the same verdict.
    EXPECT_EQ(c.check(nullptr), c.failure == 0) << c.label << " without a failure slot";
  }
}
