// Event-editing programs loaded from real program messages (top-level statements plus activities) and run
// over events: the order of rules, which edits stay, created events, and the errors of loading and handling.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPEventEditing.h"
#include "measurement/script-runtime/MSRPScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace script_test;

using Activity = std::pair<std::string, std::vector<E>>;

// Builds a program message whose field 0 holds the top-level statements and field 1 an activities
// message; each activity carries its name in field 0 and its rule entities in field 1. The message
// is serialised and parsed again, so loadProgram receives a message read from bytes.
std::shared_ptr<MSRPBProgram> editingProgram(const std::vector<E>& statements, const std::vector<Activity>& activities) {
  auto message = MSRPBProgram::initWithMessageInfo();
  std::vector<std::shared_ptr<MSRPBRuntimeEntity>> instructions;
  for (const auto& statement : statements) {
    instructions.push_back(entity(statement));
  }
  NANOMessageSetArray(*message, 0, instructions);
  std::vector<std::shared_ptr<MSRPBOgtActivity>> activityMessages;
  for (const auto& [name, rules] : activities) {
    auto activity = MSRPBOgtActivity::initWithMessageInfo();
    NANOMessageSetString(*activity, 0, name);
    std::vector<std::shared_ptr<MSRPBRuntimeEntity>> data;
    for (const auto& rule : rules) {
      data.push_back(entity(rule));
    }
    NANOMessageSetArray(*activity, 1, data);
    activityMessages.push_back(activity);
  }
  auto activityData = MSRPBOgtActivities::initWithMessageInfo();
  NANOMessageSetArray(*activityData, 0, activityMessages);
  NANOMessageSetMessage(*message, 1, *activityData);
  auto bytes = message->protoBuffer();
  return MSRPBProgram::initWithBuffer(*bytes);
}

// Rule bodies refer to the event being handled through the variable "e".
E event() { return Var("e"); }
template <class... A>
E call(const std::string& method, A... arguments) {
  return Method(event(), method, arguments...);
}
E answer(E value) { return Op("36", std::move(value)); }
// The output name gains the suffix each time this runs, so the order of suffixes records the order
// in which edits ran.
E appendToName(const std::string& suffix) { return call("setEventName", Op("0", call("getEventName"), S(suffix))); }

struct Loaded {
  // Holding the editing object through a pointer keeps Loaded movable, so load can return it by
  // value.
  std::unique_ptr<MSRPEventEditing> editing = std::make_unique<MSRPEventEditing>();
  MSRPError error;
};

// All rules go into one activity named "install"; the default statements are what that activity
// name is looked up against when loading.
Loaded load(const std::vector<E>& rules, std::vector<E> statements = {installFunction()}) {
  Loaded loaded;
  loaded.editing->loadProgram(*editingProgram(statements, {{"install", rules}}), loaded.error);
  return loaded;
}

std::string errorText(const MSRPError& error) {
  // Formats as "domain code" so expectations can be written as kPixie or kEditing plus a code, or
  // "none" when there is no error.
  return error ? error->domain + " " + std::to_string(error->code) : "none";
}

// Statement and callback failures carry this domain; load checks on rules and activities use the
// editing domain below.
const std::string kPixie = "com.duzeva.zez.measurement.pixie.ErrorDomain";
const std::string kEditing = "com.duzeva.zez.measurement.pixie.editing.ErrorDomain";

TEST(EventEditing, EditsRunInPriorityOrderAndOnlyNumericAnswersOtherThanTwoKeepTheirChanges) {
  // Traced: priorities 10, 5, 7, 8 and 9 register as given; the second 5 is taken and becomes 11,
  // one above the largest so far. Running 5, 7, 8, 9, 10, 11 keeps only the answers 0, 1 and 3: 7
  // answers 2, 8 answers nothing and 9 answers the string "1", so their suffixes are dropped and
  // the name becomes "ev_a_b_c".
  Loaded loaded = load({
      rule("edit", 10, {appendToName("_b"), answer(N(1))}),
      rule("edit", 5, {appendToName("_a"), answer(N(0))}),
      rule("edit", 7, {appendToName("_discarded"), answer(N(2))}),
      rule("edit", 8, {appendToName("_noAnswer")}),
      rule("edit", 9, {appendToName("_text"), answer(S("1"))}),
      // Priority 5 is taken: this rule runs after every rule registered so far.
      rule("edit", 5, {appendToName("_c"), answer(N(3))}),
  });
  ASSERT_FALSE(loaded.error) << errorText(loaded.error);
  EXPECT_EQ(loaded.editing->callbackHandler().editPriorities(), (std::vector<int64_t>{5, 7, 8, 9, 10, 11}));

  MSRPError error;
  MSRPEvent input("ev", 1700000000.25, {{"p", "v"}});
  EXPECT_TRUE(loaded.editing->handleEvent(input, error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(loaded.editing->hasEdits());
  EXPECT_FALSE(loaded.editing->hasCreatedEvents());
  const MSRPEventContext& context = loaded.editing->eventContext();
  EXPECT_EQ(context.outputEvent().name(), "ev_a_b_c");
  // Edits leave the timestamp untouched.
  EXPECT_EQ(context.outputEvent().timestamp(), 1700000000.25);
  EXPECT_EQ(context.inputEvent().name(), "ev");

  // The context is reset for every event.
  EXPECT_TRUE(loaded.editing->handleEvent(MSRPEvent("next", 2), error));
  // The suffixes are applied afresh to "next", not on top of the previous output name.
  EXPECT_EQ(context.outputEvent().name(), "next_a_b_c");
}

TEST(EventEditing, CreateCallbacksSeeTheEditedEventAndLogNewEventsThroughTheLogger) {
  E logger = Op("require", S("internal.eventLogger"));
  // The create rule has priority 1 but sees "edited", written by the edit rule at 2000, so create
  // callbacks run after the edits.
  Loaded loaded = load({
      rule("create", 1,
           {Declare("log"), Assign("log", logger),
            Op("log", Op("0", call("getEventName"), S("_copy")), N(1.9),
               Op("8", S("from"), call("getParamValue", S("p")), S("dropped"), Null(), S("list"),
                  Array(Op("8", S("k"), N(1))))),
            Op("log", S("nan_time"), Op("10", N(0), N(0)), Op("8"))}),
      rule("edit", 2000, {call("setParamValue", S("p"), S("edited")), answer(N(1))}),
  });
  ASSERT_FALSE(loaded.error) << errorText(loaded.error);
  MSRPError error;
  EXPECT_TRUE(loaded.editing->handleEvent(MSRPEvent("ev", 5, {{"p", "original"}}), error));
  ASSERT_FALSE(error) << errorText(error);
  const auto& created = loaded.editing->eventContext().eventsToLog();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].name(), "ev_copy");
  // The time 1.9 is stored as 1, the null parameter "dropped" is left out, and nested maps and
  // arrays keep their shape.
  EXPECT_EQ(created[0].timestamp(), 1);
  EXPECT_EQ(platform::Value(created[0].parameters()),
            platform::Value::dictionary(
                {{"from", "edited"}, {"list", platform::Value::array({platform::Value::dictionary({{"k", 1}})})}}));
  EXPECT_EQ(created[1].name(), "nan_time");
  // The second event's non-numeric time is stored as 0.
  EXPECT_EQ(created[1].timestamp(), 0);
  EXPECT_TRUE(loaded.editing->hasEdits());
  EXPECT_TRUE(loaded.editing->hasCreatedEvents());
}

TEST(EventEditing, ProgramWithoutRulesLeavesEveryEventAlone) {
  Loaded loaded = load({}, {Declare("x")});
  ASSERT_FALSE(loaded.error);
  MSRPError error;
  // With no rules nothing is edited, so handleEvent answers false without an error.
  EXPECT_FALSE(loaded.editing->handleEvent(MSRPEvent("ev", 1, {{"a", 1}}), error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(loaded.editing->hasEdits());
  EXPECT_FALSE(loaded.editing->hasCreatedEvents());
}

TEST(EventEditing, EventObjectMethods) {
  struct Case {
    const char* name;
    std::vector<E> body;
    platform::Value::Dict expectedParameters;
    std::string expectedError = "none";
  };
  const platform::Value::Dict original = {{"s", "text"}, {"n", 2}};
  // Each case's callback stores what it read in the parameter "r".
  auto store = [](E value) { return call("setParamValue", S("r"), std::move(value)); };
  std::vector<Case> cases = {
      {"missing parameter reads null and null removes", {store(call("getParamValue", S("nope")))}, original},
      {"null removes an existing parameter", {call("setParamValue", S("s"), Null())}, {{"n", 2}}},
      {"undefined stores the empty string", {store(Undefined())}, {{"s", "text"}, {"n", 2}, {"r", ""}}},
      {"numeric string stores a number", {store(S("12.5"))}, {{"s", "text"}, {"n", 2}, {"r", 12.5}}},
      {"reads the parameters as a map", {store(call("getParams"))},
       {{"s", "text"}, {"n", 2}, {"r", platform::Value::dictionary({{"s", "text"}, {"n", 2}})}}},
      {"reads the timestamp", {store(call("getTimestamp"))}, {{"s", "text"}, {"n", 2}, {"r", 42}}},
      {"reads a parameter", {store(call("getParamValue", S("s")))}, {{"s", "text"}, {"n", 2}, {"r", "text"}}},
      {"ordinary map methods still work", {store(call("hasOwnProperty", S("x")))},
       {{"s", "text"}, {"n", 2}, {"r", 0}}},
      {"setEventName with null fails", {store(N(1)), call("setEventName", Null())}, original, kPixie + " 10"},
      {"wrong argument count", {call("getParamValue")}, original, kPixie + " 9"},
  };
  for (auto& c : cases) {
    // Without this answer the changes would be dropped and every case would end with the original
    // parameters.
    c.body.push_back(answer(N(1)));
    Loaded loaded = load({rule("edit", 1, c.body)});
    ASSERT_FALSE(loaded.error) << c.name;
    MSRPError error;
    // The name is never changed by any body, so it must stay "ev" in every case.
    loaded.editing->handleEvent(MSRPEvent("ev", 42, original), error);
    EXPECT_EQ(errorText(error), c.expectedError) << c.name;
    EXPECT_EQ(platform::Value(loaded.editing->eventContext().outputEvent().parameters()),
              platform::Value(c.expectedParameters))
        << c.name;
    EXPECT_EQ(loaded.editing->eventContext().outputEvent().name(), "ev") << c.name;
  }
}

TEST(EventEditing, LoadErrorsCarryTheirDomainAndCode) {
  E reg = Op("require", S("internal.registerCallback"));
  E callback = Function("cb", {"e"}, {});
  struct Case {
    const char* name;
    std::vector<E> statements;
    std::vector<Activity> activities;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"rule without type", {installFunction()}, {{"install", {Op("8", S("cb"), callback)}}}, kEditing + " 2"},
      {"type is case-sensitive", {installFunction()}, {{"install", {rule("Edit", 1, {})}}}, kEditing + " 3"},
      {"top-level return", {Op("36", N(1))}, {}, kEditing + " 5"},
      {"rule is not a map", {installFunction()}, {{"install", {N(1)}}}, kEditing + " 6"},
      {"activity names no function", {installFunction()}, {{"missing", {rule("edit", 1, {})}}}, kEditing + " 7"},
      {"activity names a variable", {Declare("v"), Assign("v", N(1))}, {{"v", {rule("edit", 1, {})}}},
       kEditing + " 7"},
      {"register with two arguments",
       {Op("50", S("f"), Array(S("r")), Declare("reg"), Assign("reg", reg), Op("reg", N(0), Var("r")))},
       {{"f", {rule("edit", 1, {})}}},
       kPixie + " 9"},
      {"register without a function",
       {Op("50", S("f"), Array(S("r")), Declare("reg"), Assign("reg", reg), Op("reg", N(0), N(1), Var("r")))},
       {{"f", {rule("edit", 1, {})}}},
       kPixie + " 10"},
      {"statement error", {Assign("undeclared", N(1))}, {}, kPixie + " 2"},
  };
  for (const auto& c : cases) {
    // A fresh editing object per case, so an earlier failure cannot affect the next load.
    MSRPEventEditing editing;
    MSRPError error;
    editing.loadProgram(*editingProgram(c.statements, c.activities), error);
    EXPECT_EQ(errorText(error), c.expected) << c.name;
  }

  // The first failing activity stops the load.
  MSRPEventEditing editing;
  MSRPError error;
  // The "missing" activity comes first and fails, so "install" is never read and no callback is
  // registered.
  editing.loadProgram(*editingProgram({installFunction()}, {{"missing", {rule("edit", 1, {})}},
                                                            {"install", {rule("edit", 1, {})}}}),
                      error);
  EXPECT_EQ(errorText(error), kEditing + " 7");
  EXPECT_EQ(editing.callbackHandler().callbackCount(), 0u);
}

TEST(EventEditing, CallbackErrorRestoresTheEventAndEndsTheHandling) {
  E logger = Op("require", S("internal.eventLogger"));
  Loaded loaded = load({
      rule("edit", 1, {appendToName("_kept"), answer(N(1))}),
      rule("edit", 2, {call("setParamValue", S("x"), N(1)), call("setEventName", Null()), answer(N(1))}),
      rule("edit", 3, {appendToName("_never"), answer(N(1))}),
      rule("create", 1, {Declare("log"), Assign("log", logger), Op("log", S("created"), N(0), Op("8"))}),
  });
  ASSERT_FALSE(loaded.error);
  MSRPError error;
  EXPECT_FALSE(loaded.editing->handleEvent(MSRPEvent("ev", 1), error));
  EXPECT_EQ(errorText(error), kPixie + " 10");
  const MSRPEvent& output = loaded.editing->eventContext().outputEvent();
  EXPECT_EQ(output.name(), "ev_kept");
  EXPECT_FALSE(output.hasParameterName("x"));
  EXPECT_FALSE(loaded.editing->hasCreatedEvents());
}

TEST(EventEditing, InstructionBudgetCountsPerEvent) {
  // For the event named "spin" this rule exhausts the instruction budget before it can change the
  // name.
  E spinWhenAsked = Op("22", Op("20", call("getEventName"), S("spin")),
                       Op("42", B(true), N(0), B(false), List(N(0))));
  Loaded loaded = load({rule("edit", 1, {spinWhenAsked, appendToName("_ok"), answer(N(1))})});
  ASSERT_FALSE(loaded.error);
  MSRPError error;
  EXPECT_FALSE(loaded.editing->handleEvent(MSRPEvent("spin", 1), error));
  EXPECT_EQ(errorText(error), kPixie + " 18");
  // The name stays "spin" because the failing callback's changes are undone.
  EXPECT_EQ(loaded.editing->eventContext().outputEvent().name(), "spin");
  MSRPError countError;
  // The count stops exactly at the limit, and the following loop shows each new event starts with
  // a fresh budget.
  EXPECT_EQ(loaded.editing->runtime().getInstructionCount(countError), MSRPExecutionContext::kInstructionLimit);
  for (int i = 0; i < 3; ++i) {
    error.reset();
    EXPECT_TRUE(loaded.editing->handleEvent(MSRPEvent("ev", 1), error));
    EXPECT_FALSE(error);
    EXPECT_EQ(loaded.editing->eventContext().outputEvent().name(), "ev_ok");
  }
}

TEST(EventEditing, RuleRegisteredWhileAnEventRunsTakesEffectFromTheNextEvent) {
  // The edit callback registers another edit rule each time it runs.
  E registerAnother = Op("install", rule("edit", 0, {appendToName("_late"), answer(N(1))}));
  Loaded loaded = load({rule("edit", 1, {registerAnother, appendToName("_first"), answer(N(1))})});
  ASSERT_FALSE(loaded.error);
  MSRPError error;
  // The rule registered during this event does not run for it, so only "_first" is added.
  EXPECT_TRUE(loaded.editing->handleEvent(MSRPEvent("ev", 1), error));
  EXPECT_EQ(loaded.editing->eventContext().outputEvent().name(), "ev_first");
  EXPECT_TRUE(loaded.editing->handleEvent(MSRPEvent("ev", 1), error));
  EXPECT_FALSE(error);
  // On the next event the priority-0 rule runs before priority 1, so "_late" comes first.
  EXPECT_EQ(loaded.editing->eventContext().outputEvent().name(), "ev_late_first");
}

TEST(EventEditing, CallbackLimitAndPriorityTies) {
  MSRPEditingCallbackHandler handler;
  auto callback = std::make_shared<MSRPFunctionValue>(u"cb", std::vector<std::u16string>{}, MSRPValues{},
                                                      MSRPScope::initWithParentScope(nullptr));
  MSRPError error;
  // Priorities 0 to 998, alternating create and edit, plus the one below make 1000 callbacks; the
  // next registration is refused with an editing-domain error.
  for (int i = 0; i < 999; ++i) {
    ASSERT_TRUE(handler.registerWithPriority(i, callback, i % 2 ? u"edit" : u"create", error));
  }
  // A tie at the largest 32-bit priority still sorts last instead of wrapping to the front.
  EXPECT_TRUE(handler.registerWithPriority(INT32_MAX, callback, u"edit", error));
  EXPECT_EQ(handler.callbackCount(), 1000u);
  EXPECT_FALSE(handler.registerWithPriority(INT32_MAX, callback, u"edit", error));
  EXPECT_EQ(errorText(error), kEditing + " 4");

  MSRPEditingCallbackHandler ties;
  error.reset();
  // The second INT32_MAX is taken, so it becomes INT32_MAX + 1 in 64 bits instead of wrapping to a
  // negative priority, and INT32_MIN still sorts first.
  for (int64_t priority : {INT32_MAX, INT32_MAX, INT32_MIN}) {
    ties.registerWithPriority(priority, callback, u"edit", error);
  }
  EXPECT_FALSE(error);
  EXPECT_EQ(ties.editPriorities(), (std::vector<int64_t>{INT32_MIN, INT32_MAX, int64_t{INT32_MAX} + 1}));
  // The rule type is matched case-sensitively, so "Edit" is refused.
  EXPECT_FALSE(ties.registerWithPriority(1, callback, u"Edit", error));
  EXPECT_EQ(errorText(error), kEditing + " 3");
}

TEST(EventEditing, EventEquality) {
  const double epsilon = std::numeric_limits<double>::epsilon();
  MSRPEvent a("ev", 1.0, {{"p", 1}});
  MSRPEvent b = a;
  // A difference of half an epsilon still compares equal, while four epsilons does not, so
  // timestamps are compared with a small tolerance.
  b.setTimestamp(1.0 + epsilon / 2);
  EXPECT_TRUE(a.isEqualToEvent(b));
  b.setTimestamp(1.0 + 4 * epsilon);
  EXPECT_FALSE(a.isEqualToEvent(b));
  b = a;
  // `b` is a copy: removing its parameter leaves `a` unchanged, as the check below confirms.
  b.removeParameter("p");
  EXPECT_FALSE(a.isEqualToEvent(b));
  EXPECT_TRUE(a.hasParameterName("p"));
  b = a;
  b.setName("other");
  EXPECT_FALSE(a.isEqualToEvent(b));
  // An event whose timestamp no program can change must not count as edited.
  MSRPEvent nan("ev", std::nan(""));
  // A NaN timestamp must compare equal to itself, which plain floating-point comparison would not
  // give.
  EXPECT_TRUE(nan.isEqualToEvent(MSRPEvent(nan)));
}

TEST(EventEditing, ValuesThatWouldExpandBeyondTheMemoryBoundsAreRefused) {
  // Forty doublings of one shared array describe 2^40 elements; copying them into the event must fail.
  std::vector<E> body = {Declare("a"), Assign("a", Array(S("x")))};
  // Each step puts the previous array in twice, so after 40 steps the shared structure describes
  // 2^40 copies of "x".
  for (int i = 0; i < 40; ++i) {
    body.push_back(Assign("a", Array(Var("a"), Var("a"))));
  }
  body.push_back(call("setParamValue", S("big"), Var("a")));
  body.push_back(answer(N(1)));
  Loaded loaded = load({rule("edit", 1, body)});
  ASSERT_FALSE(loaded.error);
  MSRPError error;
  EXPECT_FALSE(loaded.editing->handleEvent(MSRPEvent("ev", 1), error));
  EXPECT_EQ(errorText(error), kPixie + " 18");
  // The failed copy leaves no "big" parameter behind.
  EXPECT_FALSE(loaded.editing->eventContext().outputEvent().hasParameterName("big"));
}

}  // namespace
