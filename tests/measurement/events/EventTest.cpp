// Events: creation rules, markers, screen parameters, and the Event message and script-runtime forms.
#include "EventsTestSupport.h"
#include "MessagesTestSupport.h"
#include "measurement/events/MSREvent.h"

using platform::Value;

namespace {

MSRValue I(std::int64_t v) { return MSRValue(v); }
MSRValue S(std::string v) { return MSRValue(std::move(v)); }

// Builds an internal event with origin "app", time 10 and no previous time by default; the
// optional is empty when MSREvent::make refuses the origin or name.
std::optional<MSREvent> event(std::string name, MSRParameterInput parameters = {}, bool isPublic = false,
                              std::string origin = "app", double timestamp = 10, double previous = 0) {
  return MSREvent::make(std::move(origin), isPublic, std::move(name), timestamp, previous, parameters);
}

}  // namespace

TEST_F(EventsTest, CreationChecksOriginAndNameAndStampsTheOrigin) {
  // "app+ztm" and "am" are accepted as origins, while an empty origin and "a-b" are refused; a
  // public event may not use a leading-underscore name or "app_remove".
  EXPECT_TRUE(event("purchase", {}, true, "app+ztm"));
  EXPECT_TRUE(event("purchase", {}, true, "am"));
  EXPECT_FALSE(event("purchase", {}, true, ""));
  EXPECT_FALSE(event("purchase", {}, true, "a-b"));
  EXPECT_FALSE(event("_x", {}, true));
  EXPECT_TRUE(event("_x", {}, false));
  EXPECT_FALSE(event("app_remove", {}, true));

  // A caller-supplied "_o" is overwritten with the event's real origin.
  auto internal = event("_x", {{"_o", Value("other")}});
  EXPECT_EQ(internal->parameters(), (MSRParameters{{"_o", S("app")}}));
  // A previous time after the time is logged, not refused.
  EXPECT_TRUE(event("_x", {}, false, "app", 1, 2));

  // The subscription flag counts only as the integer 1; the text "1" does not make the event a
  // subscription event.
  EXPECT_TRUE(MSRIsSubscriptionEvent(*event("_iap", {{"subscription", Value(1)}})));
  EXPECT_FALSE(MSRIsSubscriptionEvent(*event("_iap", {{"subscription", Value("1")}})));
  EXPECT_TRUE(MSRIsSubscriptionEvent(*event("_assr")));
  EXPECT_TRUE(MSRIsErrorEvent(*event("_err")));
  auto cart = event("purchase", {{"items", Value::array({Value::dictionary({{"item_id", "a"}}),
                                                        Value::dictionary({{"item_id", "b"}})})}}, true);
  // Counts the entries of the "items" array; a null event gives 0.
  EXPECT_EQ(MSREventArrayItemCount(&*cart), 2u);
  EXPECT_EQ(MSREventArrayItemCount(nullptr), 0u);

  // This make takes no time argument, so the event is stamped from the clock and has no previous
  // time.
  auto connector = VOVEEvent::make("fcm", "_nr", {{"k", Value(1)}});
  ASSERT_TRUE(connector);
  EXPECT_GT(connector->timestamp(), 1.7e9);
  EXPECT_EQ(connector->previousTimestamp(), 0);
}

TEST_F(EventsTest, MarkersAndConversionRules) {
  auto e = event("purchase", {{"value", Value(5)}, {"currency", Value("EUR")}}, true);
  EXPECT_FALSE(e->isConversion());
  e->setConversion(true);
  EXPECT_TRUE(e->isConversion());
  // Clearing the conversion marker adds "_err" 10, and setting it again removes that error.
  e->setConversion(false);
  EXPECT_FALSE(e->isConversion());
  EXPECT_EQ(e->parameters().at("_err"), I(10));
  e->setConversion(true);
  EXPECT_TRUE(e->isConversion());
  EXPECT_EQ(e->parameters().count("_err"), 0u);

  // A conversion without a currency is refused: "value" is dropped and "_err" 19 is added.
  auto noCurrency = event("purchase", {{"value", Value(9.99)}}, true);
  noCurrency->setConversion(true);
  EXPECT_FALSE(noCurrency->isConversion());
  EXPECT_EQ(noCurrency->parameters().count("value"), 0u);
  EXPECT_EQ(noCurrency->parameters().at("_err"), I(19));

  // An ad impression is checked at creation; so is a copy of a conversion.
  auto impression = event("_ai", {{"value", Value("abc")}, {"currency", Value("USD")}});
  EXPECT_EQ(impression->parameters().count("value"), 0u);
  EXPECT_EQ(impression->parameters().at("_err"), I(18));
  // An "_iap" carrying "_c" and a value but no currency is not kept as a conversion.
  auto conversion = event("_iap", {{"_c", Value(1)}, {"value", Value(1)}});
  EXPECT_FALSE(conversion->isConversion());

  e->setRealtime(true);
  e->setDebug(true);
  EXPECT_TRUE(e->isRealtime());
  EXPECT_TRUE(e->isDebug());
  e->setRealtime(false);
  e->setDebug(false);
  EXPECT_FALSE(e->isRealtime() || e->isDebug());
  // "_r" given as text does not mark the event real-time.
  EXPECT_FALSE(event("_x", {{"_r", Value("1")}})->isRealtime());

  auto withDefaults = event("purchase", {{"currency", Value("EUR")}}, true);
  // applyParameters adds only keys the event lacks, so "currency" keeps "EUR", and it skips
  // underscore-prefixed keys such as "_bad".
  withDefaults->applyParameters({{"currency", Value("USD")}, {"plan", Value("pro")}, {"_bad", Value(1)}});
  EXPECT_EQ(withDefaults->parameters().at("currency"), S("EUR"));
  EXPECT_EQ(withDefaults->parameters().at("plan"), S("pro"));
  EXPECT_EQ(withDefaults->parameters().count("_bad"), 0u);
}

TEST_F(EventsTest, ScreenParametersAreAddedAllOrNothing) {
  struct Case {
    std::string label;
    MSRParameterInput existing;
    MSRParameterInput screen;
    bool added;
  };
  // The cases refuse an existing "_sc", a missing "_si", an "_si" given as text or as a double, an
  // "_sc" of 101 characters or one that is not text, and an empty "_sn"; a lone integer ID is
  // enough.
  const std::vector<Case> cases = {
      {"complete", {}, {{"_si", Value(7)}, {"_sc", Value("Main")}, {"_sn", MSRValue("Home")}}, true},
      {"only an ID", {}, {{"_si", MSRValue(I(7))}}, true},
      {"empty", {}, {}, false},
      {"already has a class", {{"_sc", Value("Old")}}, {{"_si", Value(7)}}, false},
      {"no ID", {}, {{"_sc", Value("Main")}}, false},
      {"ID as text", {}, {{"_si", Value("7")}}, false},
      {"ID as a double value", {}, {{"_si", MSRValue(7.0)}}, false},
      {"class of 101", {}, {{"_si", Value(7)}, {"_sc", Value(std::string(101, 'c'))}}, false},
      {"class not text", {}, {{"_si", Value(7)}, {"_sc", Value(3)}}, false},
      {"empty name", {}, {{"_si", Value(7)}, {"_sn", Value("")}}, false},
  };
  // Refusal must leave the parameters exactly as they were, and success must store "_si" as the
  // integer 7.
  for (const Case& c : cases) {
    auto e = event("_x", c.existing);
    const MSRParameters before = e->parameters();
    EXPECT_EQ(e->addScreenParameters(c.screen), c.added) << c.label;
    if (c.added) {
      EXPECT_EQ(e->parameters().at("_si"), I(7)) << c.label;
    } else {
      EXPECT_EQ(e->parameters(), before) << c.label;
    }
  }
}

TEST_F(EventsTest, EventMessageAsProtocReadsIt) {
  // The message lists its parameters sorted by name, with "_o" first, and truncates seconds to
  // milliseconds: 1.9999 s gives 1999, and a previous time of 0.0005 s is still written, as 0.
  auto e = event("purchase",
                 {{"currency", Value("USD")},
                  {"value", Value(0.5)},
                  {"items", Value::array({Value::dictionary({{"item_id", "a"}, {"price", 2}})})}},
                 true, "app", 1.9999, 0.0005);
  ASSERT_TRUE(e);
  EXPECT_EQ(msgtest::decodeAs(*e->protoEvent()->protoBuffer(), "Event"),
            "params {\n  name: \"_o\"\n  string_value: \"app\"\n}\n"
            "params {\n  name: \"currency\"\n  string_value: \"USD\"\n}\n"
            "params {\n  name: \"items\"\n  param_value {\n    param_value {\n      name: \"item_id\"\n"
            "      string_value: \"a\"\n    }\n"
            "    param_value {\n      name: \"price\"\n      int_value: 2\n    }\n  }\n}\n"
            "params {\n  name: \"value\"\n  double_value: 0.5\n}\n"
            "name: \"purchase\"\ntimestamp_millis: 1999\nprevious_timestamp_millis: 0\n");

  // A previous time of 0 or 1e-16 leaves previous_timestamp_millis out of the message.
  for (double previous : {0.0, 1e-16}) {
    auto plain = event("_x", {}, false, "app", 3, previous);
    EXPECT_EQ(msgtest::decodeAs(*plain->protoEvent()->protoBuffer(), "Event"),
              "params {\n  name: \"_o\"\n  string_value: \"app\"\n}\nname: \"_x\"\ntimestamp_millis: 3000\n")
        << previous;
  }
}

TEST_F(EventsTest, EventMessageRoundTripKeepsScalarsAndDropsArrays) {
  auto e = event("purchase",
                 {{"s", Value("text")}, {"i", Value(-4)}, {"d", Value(2.5)}, {"items", Value::array({Value::dictionary({{"item_id", "a"}})})}},
                 true, "app+ztm", 12.345, 11.5);
  auto bytes = e->protoEvent()->protoBuffer();
  // Decoding gives back the origin, the name and both times, but the "items" array is lost on the
  // way.
  auto back = MSREvent::initWithEventProto(*MSRPBEvent::initWithBuffer(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin(), "app+ztm");
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_DOUBLE_EQ(back->timestamp(), 12.345);
  EXPECT_DOUBLE_EQ(back->previousTimestamp(), 11.5);
  MSRParameters expected = e->parameters();
  expected.erase("items");
  EXPECT_EQ(back->parameters(), expected);

  // No origin, or an origin that is not text, gives no event; a parameter without a name is skipped.
  auto proto = e->protoEvent();
  // In the Event message, field 0 is the parameter list; in each parameter, field 0 is the name.
  auto params = *NANOMessageGetArray<MSRPBEventParam>(*proto, 0);
  std::vector<std::shared_ptr<MSRPBEventParam>> withoutOrigin;
  for (const auto& param : params) {
    if (NANOMessageGetString(*param, 0) != "_o") withoutOrigin.push_back(param);
  }
  NANOMessageSetArray(*proto, 0, withoutOrigin);
  EXPECT_FALSE(MSREvent::initWithEventProto(*proto));

  auto numericOrigin = MSRPBEventParam::initWithMessageInfo();
  NANOMessageSetString(*numericOrigin, 0, "_o");
  // An "_o" whose value is in field 2 (an integer) instead of text makes decoding refuse the
  // event.
  NANOMessageSetInt64(*numericOrigin, 2, 1);
  withoutOrigin.push_back(numericOrigin);
  NANOMessageSetArray(*proto, 0, withoutOrigin);
  EXPECT_FALSE(MSREvent::initWithEventProto(*proto));

  withoutOrigin.back() = MSRPBEventParam::initWithMessageInfo();
  // This parameter has a string value in field 1 but no name, so decoding skips it.
  NANOMessageSetString(*withoutOrigin.back(), 1, "nameless");
  auto origin = MSRPBEventParam::initWithMessageInfo();
  NANOMessageSetString(*origin, 0, "_o");
  NANOMessageSetString(*origin, 1, "auto");
  withoutOrigin.push_back(origin);
  NANOMessageSetArray(*proto, 0, withoutOrigin);
  auto nameless = MSREvent::initWithEventProto(*proto);
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->origin(), "auto");
  // Four parameters are left: "s", "i" and "d", plus the new "_o" of "auto".
  EXPECT_EQ(nameless->parameters().size(), 4u);
}

TEST_F(EventsTest, ScriptRuntimeEventUsesPublicNamesAndPlainValues) {
  auto e = event("_vs",
                 {{"i", Value(3)},
                  {"d", Value(1.5)},
                  {"s", Value("x")},
                  {"items", MSRValue(Value::Array{Value::dictionary({{"item_id", "a"}, {"nested", Value::array({})}, {"flag", true}}),
                                                   Value("not an item")})}},
                 false, "auto", 20);
  // The script-runtime form uses the public name "screen_view", keeps integers as integers, and
  // reduces "items" to its dictionary entries; inside them, only the text "item_id" survives,
  // while the nested array and the boolean "flag" are dropped.
  MSRPEvent edit = e->editEvent();
  EXPECT_EQ(edit.name(), "screen_view");
  EXPECT_EQ(edit.timestamp(), 20);
  EXPECT_EQ(edit.parameters(), (Value::Dict{{"_o", "auto"},
                                            {"d", 1.5},
                                            {"i", 3},
                                            {"s", "x"},
                                            {"items", Value::array({Value::dictionary({{"item_id", "a"}})})}}));
  EXPECT_TRUE(edit.parameterForName("i")->isInteger());

  // Converting back maps "screen_view" to "_vs" and reads the origin from "_o".
  auto back = MSREvent::eventFromEditEvent(MSRPEvent("screen_view", 21, {{"_o", "auto"}, {"k", 2}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "_vs");
  EXPECT_EQ(back->origin(), "auto");
  EXPECT_EQ(back->timestamp(), 21);
  EXPECT_EQ(back->parameters().at("k"), I(2));
  // When "_o" is not text, the origin falls back to "app".
  EXPECT_EQ(MSREvent::eventFromEditEvent(MSRPEvent("custom", 1, {{"_o", 5}}))->origin(), "app");
}
