// What keeps a downloaded program from stalling or crashing the engine: the instruction budget (native, not a
// script variable), the depth bound, the memory bounds, the regex work bound, and the breaking of the
// reference cycles that closures make.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPRegex.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPScope.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

namespace {

using namespace script_test;

E forever(E body = N(0)) { return Op("42", B(true), N(0), B(false), List(std::move(body))); }

TEST(ScriptRuntimeLimits, BudgetAllowsExactlyOneMillionEvaluationsBetweenResets) {
  MSRPRuntime runtime;
  MSRPScopePtr scope = runtime.getRunScope();
  MSRPValuePtr literal = MSRPNumber(1);
  MSRPError error;
  for (int i = 0; i < 1000000 && !error; ++i) {
    MSRPEvaluator::evaluateStatement(literal, scope, error);
  }
  ASSERT_FALSE(error);
  MSRPEvaluator::evaluateStatement(literal, scope, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, MSRPErrorBudgetExhausted);
  MSRPError countError;
  EXPECT_EQ(runtime.getInstructionCount(countError), 1000000);
  runtime.resetInstructionCount();
  EXPECT_EQ(runtime.getInstructionCount(countError), 0);
  error.reset();
  EXPECT_EQ(show(MSRPEvaluator::evaluateStatement(literal, scope, error)), "1");
  EXPECT_FALSE(error);
}

TEST(ScriptRuntimeLimits, EndlessLoopEndsWithTheBudgetErrorAndTheScriptCannotTouchTheCounter) {
  MSRPRuntime runtime;
  EXPECT_EQ(run({forever()}, &runtime).code(), MSRPErrorBudgetExhausted);
  runtime.resetInstructionCount();
  // The counter is no variable: reading finds nothing, and declaring or assigning one changes nothing.
  EXPECT_EQ(show(run({Var("runtime.counter")}, &runtime).value), "undefined");
  EXPECT_EQ(run({Assign("runtime.counter", N(0))}, &runtime).code(), MSRPErrorUndeclaredAssignment);
  runtime.resetInstructionCount();
  Outcome outcome =
      run({Declare("runtime.counter"), forever(Assign("runtime.counter", N(0)))}, &runtime);
  EXPECT_EQ(outcome.code(), MSRPErrorBudgetExhausted);
  runtime.resetInstructionCount();
  Outcome shadowed = run({Op("53", Op("41", S("runtime.counter")), forever())}, &runtime);
  EXPECT_EQ(shadowed.code(), MSRPErrorBudgetExhausted);
}

// Wherever the budget ends, it ends at the same evaluation, with nothing assigned, as it would without the
// unboxed statements: x = x * 2 + 1 under every limit from before its first evaluation to after its last.
TEST(ScriptRuntimeLimits, BudgetEndsInsideArithmeticAtTheExactEvaluation) {
  const std::vector<E> program = {Op("13", Declare("x"), Assign("x", N(1))),
                                  Assign("x", Op("0", Op("26", Var("x"), N(2)), N(1))), Var("x")};
  MSRPRuntime probe;
  ASSERT_EQ(show(run(program, &probe).value), "3");
  MSRPError error;
  const int32_t total = probe.getInstructionCount(error);
  // The declaration takes six evaluations, the assignment eight, the read two.
  ASSERT_EQ(total, 16);
  for (int32_t limit = 6; limit <= total; ++limit) {
    MSRPRuntime runtime;
    runtime.context()->setInstructionLimit(limit);
    Outcome outcome = run(program, &runtime);
    EXPECT_EQ(runtime.getInstructionCount(error), limit) << limit;
    if (limit == total) {
      EXPECT_EQ(show(outcome.value), "3");
      continue;
    }
    EXPECT_EQ(outcome.code(), MSRPErrorBudgetExhausted) << limit;
    runtime.context()->setInstructionLimit(total + 10);
    EXPECT_EQ(show(runtime.executeStatements({entity(Var("x"))}, error)), limit < 14 ? "1" : "3") << limit;
  }
}

TEST(ScriptRuntimeLimits, DeepRecursionFailsCleanly) {
  // function f(n) { return f(n + 1) } f(0)
  std::vector<E> program = {Op("50", S("f"), Array(S("n")), Op("36", Op("f", Op("0", Var("n"), N(1))))),
                            Op("f", N(0))};
  EXPECT_EQ(run(program).code(), MSRPErrorBudgetExhausted);
  // A recursive sort comparator goes through native frames too.
  std::vector<E> sorting = {
      Declare("a"), Assign("a", Array(N(2), N(1))),
      Op("50", S("cmp"), Array(S("x"), S("y")), Method(Var("a"), "sort", Var("cmp")), Op("36", N(0))),
      Method(Var("a"), "sort", Var("cmp"))};
  EXPECT_EQ(run(sorting).code(), MSRPErrorBudgetExhausted);
}

TEST(ScriptRuntimeLimits, HugeStringsAndArraysAreRefused) {
  // s = "x"; while (true) s = s + s
  EXPECT_EQ(run({Declare("s"), Assign("s", S("x")), forever(Assign("s", Op("0", Var("s"), Var("s"))))}).code(),
            MSRPErrorBudgetExhausted);
  EXPECT_EQ(run({Op("43", Array(), N(1e9), N(1))}).code(), MSRPErrorBudgetExhausted);
  EXPECT_EQ(run({Op("43", Array(), S("length"), N(4294967295.0))}).code(), MSRPErrorBudgetExhausted);
  // Many arrays of allowed size still exhaust the memory of one run.
  E grow = Op("43", Array(), S("length"), N(1000000));
  EXPECT_EQ(run({forever(grow)}).code(), MSRPErrorBudgetExhausted);
  // A long string split into one-unit pieces.
  std::vector<E> pieces = {Declare("s"), Assign("s", S(std::string(1 << 20, 'x'))),
                           Method(Method(Var("s"), "concat", Var("s")), "split", S(""))};
  EXPECT_EQ(run(pieces).code(), MSRPErrorBudgetExhausted);
}

TEST(ScriptRuntimeLimits, DeeplyNestedArraysAreFreedAndJoinedWithoutOverflow) {
  // a = []; for (i = 0; i < 40000; i++) a = [a]
  std::vector<E> build = {
      Declare("a"), Assign("a", Array()), Declare("i"), Assign("i", N(0)),
      Op("42", Op("23", Var("i"), N(40000)), Assign("i", Op("0", Var("i"), N(1))), B(false),
         List(Assign("a", Array(Var("a")))))};
  auto joined = build;
  joined.push_back(Op("0", Var("a"), S("")));
  EXPECT_EQ(run(joined).code(), MSRPErrorBudgetExhausted);
  // Dropping the only reference frees 40000 levels one at a time.
  auto dropped = build;
  dropped.push_back(Assign("a", N(0)));
  dropped.push_back(N(7));
  EXPECT_EQ(result(dropped), "7");
}

TEST(ScriptRuntimeLimits, OverlyNestedEntityTreesAreRefused) {
  E tree = N(1);
  for (int i = 0; i < 300; ++i) {
    tree = Op("34", tree);
  }
  MSRPError error;
  MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity(tree), error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, MSRPErrorBudgetExhausted);
}

TEST(ScriptRuntimeLimits, CatastrophicRegexStopsAtItsWorkLimit) {
  std::vector<E> program = {Method(S(std::string(40, 'a').append("b")), "match", S("(a+)+$"))};
  Outcome outcome = run(program);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, kMSRPRegexErrorDomain);
  EXPECT_EQ(outcome.error->code, U_REGEX_TIME_OUT);
  Outcome invalid = run({Method(S("abc"), "search", S("(unclosed"))});
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(invalid.error->domain, kMSRPRegexErrorDomain);
}

// Regex work adds up over one run. Matches that end before ICU's first step cost nothing, so a loop of
// them with one pattern runs until the instruction budget ends it; slow matches and new patterns spend the
// run's allowance long before that. Once it is spent a quick match with a pattern already compiled still
// answers, while a new pattern or a slow match fails; the next run has a fresh allowance.
TEST(ScriptRuntimeLimits, RegexWorkIsBoundedPerRunAndQuickMatchesOnlyByTheBudget) {
  auto counted = [](E match) {
    return std::vector<E>{Op("13", Declare("n"), Assign("n", N(0))),
                          Op("42", B(true), N(0), B(false),
                             List(Assign("n", Op("0", Var("n"), N(1))), std::move(match)))};
  };
  auto calls = [](MSRPRuntime& runtime) { return show(runtime.globalScope()->valueForName(u"n")); };
  const std::string slowText = "aaaaaaaaaaaaaaaaaab";  // eighteen a: about a hundred steps for (a+)+$
  MSRPRuntime runtime;

  Outcome quick = run(counted(Method(S("aaa"), "match", S("a+"))), &runtime);
  ASSERT_TRUE(quick.error);
  EXPECT_EQ(quick.error->domain, kMSRPErrorDomain);
  EXPECT_EQ(quick.code(), MSRPErrorBudgetExhausted);
  EXPECT_GT(std::stoi(calls(runtime)), 10 * MSRPExecutionContext::kRegexStepAllowance);

  runtime.resetInstructionCount();
  Outcome slow = run(counted(Method(S(slowText), "match", S("(a+)+$"))), &runtime);
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->domain, kMSRPRegexErrorDomain);
  EXPECT_EQ(slow.error->code, U_REGEX_TIME_OUT);
  const int slowCalls = std::stoi(calls(runtime));
  EXPECT_GE(slowCalls, 2);  // the slow matches that fit the allowance answer
  EXPECT_LE(slowCalls, MSRPExecutionContext::kRegexStepAllowance / 50);
  EXPECT_EQ(show(run({Method(S("baaa"), "search", S("a+"))}, &runtime).value), "1");
  EXPECT_EQ(run({Method(S("baaa"), "search", S("b+"))}, &runtime).error->code, U_REGEX_TIME_OUT);
  EXPECT_EQ(run({Method(S(slowText), "search", S("(a+)+$"))}, &runtime).error->code, U_REGEX_TIME_OUT);

  runtime.resetInstructionCount();
  EXPECT_EQ(show(run({Method(S(slowText), "search", S("(a+)+$"))}, &runtime).value), "-1");

  // Each pattern compiled costs a step: ICU counts no compiling work, which can take milliseconds.
  runtime.resetInstructionCount();
  Outcome patterns = run(counted(Method(S("a"), "search", Op("0", S("x"), Var("n")))), &runtime);
  ASSERT_TRUE(patterns.error);
  EXPECT_EQ(patterns.error->code, U_REGEX_TIME_OUT);
  EXPECT_EQ(calls(runtime), std::to_string(MSRPExecutionContext::kRegexStepAllowance + 1));
}

TEST(ScriptRuntimeLimits, ClosureCyclesAreBrokenByCollectionAndByTheRuntimeGoingAway) {
  std::weak_ptr<MSRPRuntimeValue> perRun;
  std::weak_ptr<MSRPRuntimeValue> global;
  {
    MSRPRuntime runtime;
    ASSERT_EQ(run({Op("50", S("kept"), Array(), N(1))}, &runtime).code(), 0);
    global = runtime.globalScope()->valueForName(u"kept");
    {
      MSRPScopePtr scope = runtime.getRunScope();
      MSRPError error;
      auto declaration = MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
          *entity(Op("50", S("temporary"), Array(), N(1))), error);
      perRun = MSRPEvaluator::evaluateStatement(declaration, scope, error);
      ASSERT_FALSE(error);
    }
    // The run scope and its function hold each other.
    EXPECT_FALSE(perRun.expired());
    runtime.collectGarbage();
    EXPECT_TRUE(perRun.expired());
    EXPECT_FALSE(global.expired());
  }
  EXPECT_TRUE(global.expired());
}

} // namespace
