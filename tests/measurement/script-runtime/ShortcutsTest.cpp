// The shortcuts the interpreter takes (flat forms of arithmetic statements and of whole condition loops,
// method calls without an array of their arguments) are held to the plain evaluation, shortcuts turned off:
// the same result, the same instruction count, and under every budget the same error at the same evaluation
// with the same values left in the variables.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"

#include <gtest/gtest.h>

namespace {

using namespace script_test;

// Wraps the declaration and its first assignment in one Op "13", so the pair counts as a single
// program statement.
E declared(const std::string& name, E value) { return Op("13", Declare(name), Assign(name, std::move(value))); }
// Reassigns name to an Op "0" of its current value and 1. The tests use it both as the loop update
// and as a body step.
E increment(const std::string& name) { return Assign(name, Op("0", Var(name), N(1))); }
// The third argument is B(false) here; the do-while case builds its Op "42" by hand with B(true).
// The body statements always go into one List.
template <class... A>
E loop(E condition, E update, A... body) {
  return Op("42", std::move(condition), std::move(update), B(false), List(body...));
}

// Deeper than any case below nests, except those that end on a bound anyway.
constexpr int kDeepestCase = 24;

// One program, run both with and without shortcuts. name labels any failures through SCOPED_TRACE.
struct ProgramCase {
  const char* name;
  std::vector<E> program;
  std::vector<std::string> seen;  // the variables compared after the program or where the budget ended it
  const char* plain = nullptr;    // what the plain evaluation shows, where the case pins it
};

// What a run shows: its value or error, its instruction count, and the variables afterwards.
std::string observe(const ProgramCase& programCase, bool shortcuts, int64_t limit, int depthLimit = 0) {
  // The switch is static, so it is set on every call and reset to true at the end, which leaves
  // later tests with shortcuts on. A new runtime for each call makes every instruction count start
  // from zero. A limit or depth of 0 keeps the runtime's defaults.
  MSRPEvaluator::setShortcutsEnabled(shortcuts);
  MSRPRuntime runtime;
  if (limit > 0) {
    runtime.context()->setInstructionLimit(limit);
  }
  if (depthLimit > 0) {
    runtime.context()->setDepthLimit(depthLimit);
  }
  // Runs in this runtime rather than a fresh one, so its variables can still be read afterwards.
  Outcome outcome = run(programCase.program, &runtime);
  MSRPError error;
  std::string seen = outcome.error ? "error " + std::to_string(outcome.code()) : show(outcome.value);
  seen += " after " + std::to_string(runtime.getInstructionCount(error));
  E variables = Array();
  for (const std::string& name : programCase.seen) {
    variables.arguments.push_back(Var(name));
  }
  // The limits go back to the defaults before the variables are read; otherwise a budget the
  // program used up would end the read as well.
  runtime.context()->setInstructionLimit(MSRPExecutionContext::kInstructionLimit);
  runtime.context()->setDepthLimit(MSRPExecutionContext::kDepthLimit);
  // All seen variables are read by one array expression in the same runtime, giving text such as
  // [3,0].
  seen += " with " + show(runtime.executeStatements({entity(variables)}, error));
  MSRPEvaluator::setShortcutsEnabled(true);
  return seen;
}

// Under every budget up to the whole run's, and under every depth bound up to one the programs never reach.
void expectSameUnderEveryBudget(const std::vector<ProgramCase>& cases) {
  for (const ProgramCase& programCase : cases) {
    SCOPED_TRACE(programCase.name);
    const std::string plain = observe(programCase, false, 0);
    if (programCase.plain != nullptr) {
      EXPECT_EQ(plain, programCase.plain);
    }
    ASSERT_EQ(observe(programCase, true, 0), plain);
    // The count sits after " after " (7 characters), and stoll stops at the space before " with",
    // so "undefined after 71 with [3,0]" gives 71.
    const int64_t total = std::stoll(plain.substr(plain.find(" after ") + 7));
    // Each budget from 1 to the full count ends the run at a different evaluation. A run of 71
    // instructions is therefore compared 71 times, each time with shortcuts on and off.
    for (int64_t limit = 1; limit <= total; ++limit) {
      ASSERT_EQ(observe(programCase, true, limit), observe(programCase, false, limit)) << "limit " << limit;
    }
    // Each depth bound up to kDeepestCase is compared the same way, with no instruction limit.
    for (int depth = 1; depth <= kDeepestCase; ++depth) {
      ASSERT_EQ(observe(programCase, true, 0, depth), observe(programCase, false, 0, depth)) << "depth " << depth;
    }
    // rfind at position 0 is a prefix test. Cases whose plain run already ends with error 18, such
    // as the recursion case in the method calls, are left out of this check.
    if (plain.rfind("error 18", 0) != 0) {
      // A bound of kDeepestCase must leave the plain result unchanged. This shows that the depth
      // loop above went past the case's deepest nesting.
      EXPECT_EQ(observe(programCase, false, 0, kDeepestCase), plain) << "nested deeper than " << kDeepestCase;
    }
  }
}

// Loops whose condition, update and body statements all have flat forms run whole iterations at once.
TEST(ScriptShortcuts, FlatLoopsMatchThePlainEvaluation) {
  // The cases cover conditions that assign or are NaN or truth-valued, undeclared names, an
  // immutable name, and a number an array also holds. In "a counting loop" the pinned text shows s
  // = 0+1+2 = 3 after 71 instructions, while the outer i still reads 0. A body that is a number is
  // pinned to error 10 after 9 instructions.
  expectSameUnderEveryBudget({
      {"a sum", {declared("s", N(0)), declared("i", N(0)),
                 loop(Op("23", Var("i"), N(5)), increment("i"), Assign("s", Op("0", Var("s"), Op("26", Var("i"), N(2)))))},
       {"s", "i"}},
      {"every operator", {declared("i", N(0)), declared("n", N(4)), declared("a", N(1)), declared("b", N(0)),
                          declared("c", N(0)),
                          loop(Op("24", Var("i"), Var("n")), increment("i"),
                               Assign("a", Op("10", Op("0", Op("26", Var("a"), N(3)), N(1)), N(2))),
                               Assign("b", Op("0", Var("b"), Op("25", Var("a"), N(3)))),
                               Assign("c", Op("0", Op("0", Var("c"), Op("18", Var("a"), Var("b"))),
                                              Op("19", Var("a"), N(4)))))},
       {"a", "b", "c", "i", "n"}},
      {"a number turns into the truth value of the same number",
       {declared("t", N(1)), declared("i", N(0)),
        loop(Op("23", Var("i"), N(1)), increment("i"), Assign("t", Op("23", Var("i"), N(1))))},
       {"t", "i"}},
      {"variables turn into truth values and back",
       {declared("i", N(0)), declared("t", N(7)), declared("u", N(0)),
        loop(Op("23", Var("i"), N(4)), increment("i"), Assign("t", Op("12", Var("i"), N(2))),
             Assign("u", Op("0", Var("u"), Var("t"))), Assign("t", Op("20", Var("t"), B(true))))},
       {"t", "u", "i"}},
      {"a truth-valued condition", {declared("go", B(true)), declared("i", N(0)), declared("w", N(0)),
                                    loop(Op("21", Var("go"), B(false)), increment("i"), Assign("w", Var("go")),
                                         Assign("go", Op("29", Var("i"), N(3))))},
       {"go", "i", "w"}},
      {"the condition assigns", {declared("n", N(4)), declared("c", N(0)),
                                 loop(Assign("n", Op("37", Var("n"), N(1))), increment("c"), Op("0", Var("c"), N(0)))},
       {"n", "c"}},
      {"a NaN condition ends it", {declared("x", Op("10", N(0), N(0))), declared("c", N(0)),
                                   loop(Op("0", Var("x"), N(1)), increment("c"), increment("c"))},
       {"x", "c"}},
      {"a string variable", {declared("s", S("a")), declared("i", N(0)),
                             loop(Op("23", Var("i"), N(3)), increment("i"), Assign("s", Op("0", Var("s"), Var("i"))))},
       {"s", "i"}},
      {"an undeclared read", {declared("s", N(0)), declared("i", N(0)),
                              loop(Op("23", Var("i"), N(3)), increment("i"), Assign("s", Op("0", Var("s"), Var("gone"))))},
       {"s", "i"}},
      {"an undeclared assignment", {declared("i", N(0)),
                                    loop(Op("23", Var("i"), N(3)), increment("i"), Assign("gone", Var("i")))},
       {"i"}},
      {"an immutable name", {Op("52", S("k"), N(1)), declared("i", N(0)),
                             loop(Op("23", Var("i"), N(3)), increment("i"), increment("k"))},
       {"k", "i"}},
      {"a number an array shares", {declared("a", Op("0", N(2), N(3))), declared("arr", Array(Var("a"))),
                                    declared("i", N(0)),
                                    loop(Op("23", Var("i"), N(3)), increment("i"), increment("a"))},
       {"a", "arr", "i"}},
      {"nested loops", {declared("i", N(0)), declared("j", N(0)), declared("s", N(0)),
                        loop(Op("23", Var("i"), N(3)), increment("i"), Assign("j", N(0)),
                             loop(Op("23", Var("j"), Var("i")), increment("j"), increment("s")))},
       {"s", "i", "j"}},
      {"a counting loop", {declared("i", N(0)), declared("s", N(0)),
                           Op("63", Array(S("i")), Op("23", Var("i"), N(3)), increment("i"),
                              List(Assign("s", Op("0", Var("s"), Var("i")))))},
       {"s", "i"}, "undefined after 71 with [3,0]"},
      {"a body given as an array the program holds",
       {declared("i", N(0)), declared("body", Array()),
        Op("42", Op("23", Var("i"), N(3)), increment("i"), B(false), Var("body"))},
       {"i"}},
      {"a body that is no array", {declared("i", N(0)), Op("42", Op("23", Var("i"), N(3)), increment("i"), B(false), N(1))},
       {"i"}, "error 10 after 9 with [0]"},
      {"a do-while", {declared("i", N(10)),
                      Op("42", Op("23", Var("i"), N(3)), increment("i"), B(true), List(increment("i")))},
       {"i"}},
  });
}

// Method calls whose arguments are written out evaluate them without making an array of them.
TEST(ScriptShortcuts, MethodCallsMatchThePlainEvaluation) {
  // A script function named "calls" whose single statement is an Op "36" applied to the Op "0" of
  // x and 1. The pinned case calls it as m.f(41) and shows 42.
  E calls = Function("calls", {"x"}, {Op("36", Op("0", Var("x"), N(1)))});
  // Each pinned string fixes the plain result, the count and the variables. For example, "a,b,c"
  // split at "," and given "d" and "E" joins with "-|" into "a-|b-|c-|d-|E". A failing receiver,
  // argument, name, argument array or argument count keeps r at 0. The recursion case ends with
  // error 18 after 1001 instructions, so the prefix test above skips its last check.
  expectSameUnderEveryBudget({
      {"string methods", {declared("s", S("a,b,c")), declared("parts", Method(Var("s"), "split", S(","))),
                          Method(Var("parts"), "push", S("d"), Method(S("e"), "toUpperCase")),
                          declared("joined", Method(Var("parts"), "join", Op("0", S("-"), S("|"))))},
       {"parts", "joined"}, R"(undefined after 44 with [["a","b","c","d","E"],"a-|b-|c-|d-|E"])"},
      {"nested calls", {declared("r", Method(Method(Method(S("x;y"), "split", S(";")), "concat", Array(S("z"))), "join",
                                             Method(S(""), "concat", S("+"))))},
       {"r"}, R"(undefined after 27 with ["x+y+z"])"},
      {"arguments from an array the program holds", {declared("args", Array(S(","))),
                                                     declared("r", Op("2", S("p,q"), S("split"), Var("args")))},
       {"r"}, R"(undefined after 18 with [["p","q"]])"},
      {"a method of the program's own", {declared("m", Op("8", S("f"), calls)), declared("r", Method(Var("m"), "f", N(41)))},
       {"r"}, "undefined after 27 with [42]"},
      {"an argument fails", {declared("r", N(0)), Assign("r", Method(S("a"), "concat", S("b"), Assign("nowhere", N(1)), S("c")))},
       {"r"}, "error 2 after 16 with [0]"},
      {"the receiver fails", {declared("r", N(0)), Assign("r", Method(Assign("nowhere", N(1)), "concat", S("b")))},
       {"r"}, "error 2 after 12 with [0]"},
      {"the name is no string", {declared("r", N(0)), Assign("r", Op("2", S("a"), N(3), Array(S("b"))))}, {"r"}, "error 10 after 13 with [0]"},
      {"the arguments are no array", {declared("r", N(0)), Assign("r", Op("2", S("a"), S("concat"), S("b")))}, {"r"}, "error 10 after 12 with [0]"},
      {"no method of that name", {declared("r", N(0)), Assign("r", Method(S("a"), "nothing", S("b")))}, {"r"}, "error 17 after 13 with [0]"},
      {"recursion reaches the depth bound inside the arguments",
       {Op("50", S("f"), Array(S("n")), Op("36", Method(S("a"), "concat", Op("f", Op("0", Var("n"), N(1)))))),
        declared("r", N(0)), Assign("r", Op("f", N(0)))},
       {"r"}, "error 18 after 1001 with [0]"},
      {"a wrong argument count", {declared("r", N(0)), Assign("r", Op("2", S("a"), S("concat")))}, {"r"}, "error 9 after 9 with [0]"},
  });
}

}  // namespace
