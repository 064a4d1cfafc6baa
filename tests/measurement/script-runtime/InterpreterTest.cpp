// Programs through every opcode family, each case a small program in a real program message, run in a fresh
// runtime: the shown value of the last statement, or the runtime's error code.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace script_test;

// One case of a table: name tags a failing expectation, program is the list of statements run in a
// fresh runtime, and expected is the shown value of the last statement or "error N" when the run
// stops with a runtime error code.
struct ProgramCase {
  const char* name;
  std::vector<E> program;
  std::string expected;
};

// Uses EXPECT rather than ASSERT, so a failing case is reported under its name and the remaining
// cases in the table still run.
void runCases(const std::vector<ProgramCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(result(c.program), c.expected) << c.name;
  }
}

// Opcode "52" with a string name and a value; the cases show the name keeps its first value, and
// an odd argument count fails with error 9.
E let(const std::string& name, E value) { return Op("52", S(name), std::move(value)); }
// Reads the array that withOut declared; programs push into it and end with out() so the shown
// result is everything collected, in order.
E out() { return Var("out"); }
// Calls the array's own push method, so each value lands at the end of out.
E push(E value) { return Method(out(), "push", std::move(value)); }
// Declares the variable "out" holding an empty array.
E withOut() { return Op("13", Declare("out"), Assign("out", Array())); }

// Reading an undeclared name answers undefined, while assigning one fails with error 2. Assigning
// an immutable name answers the new value but leaves the stored one unchanged.
TEST(ScriptInterpreter, VariablesLiteralsAndProperties) {
  runCases({
      {"declare, assign, read", {Declare("x"), Assign("x", N(1)), Var("x")}, "1"},
      {"assignment answers the value", {Declare("x"), Assign("x", S("v"))}, "\"v\""},
      {"assign undeclared", {Assign("nowhere", N(1))}, "error 2"},
      {"read undeclared", {Var("nowhere")}, "undefined"},
      {"immutable keeps its first value", {let("c", N(1)), Assign("c", N(2)), Var("c")}, "1"},
      {"immutable assignment still answers the value", {let("c", N(1)), Assign("c", N(2))}, "2"},
      {"immutable with odd count", {Op("52", S("c"), N(1), S("d")), Var("c")}, "error 9"},
      {"41 resets a mutable name", {Declare("x"), Assign("x", N(5)), Declare("x"), Var("x")}, "undefined"},
      {"41 keeps an immutable name", {let("c", N(5)), Declare("c"), Var("c")}, "5"},
      {"41 in a block shadows", {Declare("x"), Assign("x", N(1)), Op("53", Declare("x"), Assign("x", N(2))), Var("x")}, "1"},
      {"names must be strings", {Op("41", N(1))}, "error 10"},
      {"map literal, later key wins", {Op("8", S("a"), N(1), S("b"), N(2), S("a"), N(3))}, "{a:3,b:2}"},
      {"map literal with odd count", {Op("8", S("a"))}, "error 9"},
      {"array literal", {Array(N(1), S("x"), Null())}, "[1,\"x\",null]"},
      {"string unit", {Op("16", S("abc"), N(1))}, "\"b\""},
      {"string length", {Op("17", S("abc"), S("length"))}, "3"},
      {"string index past the end", {Op("16", S("abc"), N(3))}, "undefined"},
      {"string named key", {Op("16", S("abc"), S("x"))}, "undefined"},
      {"number property", {Op("16", N(5), S("x"))}, "undefined"},
      {"array length", {Op("16", Array(N(1), N(2)), S("length"))}, "2"},
      {"map property", {Op("16", Op("8", S("k"), N(4)), S("k"))}, "4"},
      {"set on null", {Op("43", Null(), S("k"), N(1))}, "error 6"},
      {"set on undefined", {Op("43", Undefined(), S("k"), N(1))}, "error 6"},
      {"set on a number does nothing", {Op("43", N(5), S("k"), N(1))}, "1"},
      {"set on a map", {Declare("m"), Assign("m", Op("8")), Op("43", Var("m"), S("k"), N(1)), Var("m")}, "{k:1}"},
      {"bad array length", {Op("43", Array(), S("length"), N(-1))}, "error 11"},
      {"typeof null", {Op("40", Null())}, "\"object\""},
      {"typeof array", {Op("40", Array())}, "\"object\""},
      {"typeof function", {Op("40", Function("f", {}, {}))}, "\"function\""},
      {"typeof undefined", {Op("40", Undefined())}, "\"undefined\""},
      {"typeof boolean", {Op("40", B(false))}, "\"boolean\""},
      {"typeof arity", {Op("40")}, "error 9"},
  });
}

// f is the two-argument function definition "function f(a) { return a + 1 }". The "function call
// by name" case calls it by opcode "f", and f(5) gives 6.
TEST(ScriptInterpreter, ControlFlow) {
  E f = Op("50", S("f"), Array(S("a")), Op("36", Op("0", Var("a"), N(1))));
  // In "return arity", g is only defined and never called, so the error 9 comes from the top-level
  // two-argument return. In "closure keeps its scope", each call of the returned function adds one
  // to the n of counter's scope, so three calls give 3.
  runCases({
      {"if true without branch", {Op("22", B(true))}, "undefined"},
      {"if false without else", {Op("22", B(false), N(1))}, "undefined"},
      {"if false with else", {Op("22", B(false), N(1), N(2))}, "2"},
      {"if runs a list in place", {Declare("x"), Op("22", B(true), List(Assign("x", N(2)))), Var("x")}, "2"},
      {"if arity", {Op("22")}, "error 9"},
      {"if with four arguments", {Op("22", B(true), N(1), N(2), N(3))}, "error 9"},
      {"conditional expression", {Op("39", N(0), S("yes"), S("no"))}, "\"no\""},
      {"return arity", {Function("g", {}, {Op("36", N(1), N(2))}), Op("36", N(1), N(2))}, "error 9"},
      {"break arity", {Op("4", N(1))}, "error 9"},
      {"continue arity", {Op("6", N(1))}, "error 9"},
      {"13 refuses a control value", {Op("13", Op("4"))}, "error 10"},
      {"13 answers undefined", {Op("13", N(1), N(2))}, "undefined"},
      {"list needs an array", {Op("5", N(1))}, "error 10"},
      {"list runs in place", {Declare("x"), Op("9", List(Assign("x", N(3)))), Var("x")}, "3"},
      {"block scope", {Op("53", Declare("inner")), Var("inner")}, "undefined"},
      {"toString on a number", {Method(N(5), "toString")}, "\"5\""},
      {"method on null", {Method(Null(), "toString")}, "error 7"},
      {"unknown method on a number", {Method(N(5), "foo")}, "error 17"},
      {"method name must be a string", {Op("2", N(5), N(1), Array())}, "error 10"},
      {"method arguments must be an array", {Op("2", N(5), S("toString"), N(1))}, "error 10"},
      {"function call by name", {f, Op("f", N(5))}, "6"},
      {"missing arguments are undefined", {Op("50", S("g"), Array(S("a"), S("b")), Op("36", Var("b"))), Op("g", N(1))}, "undefined"},
      {"without return: last value", {Op("50", S("g"), Array(), N(1), N(7)), Op("g")}, "7"},
      {"unknown name without a variable", {Op("99", N(1))}, "undefined"},
      {"unknown name with a function variable", {Declare("99"), Assign("99", Function("n", {}, {Op("36", S("called"))})), Op("99")}, "\"called\""},
      {"top-level return does not stop the program", {Op("36", N(1)), N(2)}, "2"},
      {"function expression name must be text", {Op("51", Op("44"), Array())}, "error 5"},
      {"parameters must be an array", {Op("51", S("f"), N(1))}, "error 10"},
      {"hasOwnProperty on a map", {Method(Op("8", S("k"), N(1)), "hasOwnProperty", S("k"))}, "true"},
      {"map method call without receiver binding",
       {Declare("m"), Assign("m", Op("8", S("get"), Function("get", {"x"}, {Op("36", Op("26", Var("x"), N(2)))}))),
        Method(Var("m"), "get", N(21))}, "42"},
      {"map property that is no function", {Method(Op("8", S("k"), N(1)), "k")}, "error 17"},
      {"declaration assigns to an outer name",
       {Declare("h"), Op("50", S("outer"), Array(), Op("50", S("h"), Array(), N(9))), Op("outer"), Op("h")}, "9"},
      {"closure keeps its scope",
       {Op("50", S("counter"), Array(), Declare("n"), Assign("n", N(0)),
           Op("36", Function("next", {}, {Op("36", Assign("n", Op("0", Var("n"), N(1))))}))),
        Declare("c"), Assign("c", Op("counter")), Op("c"), Op("c"), Op("c")}, "3"},
  });
}

// Opcode "38" takes the discriminant, a list of case values and a list of bodies holding one more
// body than there are values; the shown runs treat that extra body as the default.
TEST(ScriptInterpreter, Switch) {
  // switch (d) { case 1: out.push("one"); case 2: out.push("two"); break; default: out.push("default") }
  auto program = [](E discriminant) {
    // Builds a fresh program per discriminant: declare out, run the switch, then show out.
    return std::vector<E>{
        withOut(),
        Op("38", std::move(discriminant), List(N(1), N(2)),
           List(Op("9", List(push(S("one")))), Op("9", List(push(S("two")), Op("4"))),
                Op("9", List(push(S("default")))))),
        out()};
  };
  // With 1 the first body pushes "one" and falls through into the second body, which pushes "two"
  // and then breaks before the default body.
  EXPECT_EQ(result(program(N(1))), "[\"one\",\"two\"]");
  // With 2 only the second body runs, and its break keeps the default out.
  EXPECT_EQ(result(program(N(2))), "[\"two\"]");
  // No case value matches 3, so only the trailing default body runs.
  EXPECT_EQ(result(program(N(3))), "[\"default\"]");
  EXPECT_EQ(result(program(S("1"))), "[\"default\"]");  // strict equality
  // Case values given as a plain number rather than a list fail with error 9.
  EXPECT_EQ(result({Op("38", N(1), N(2), List())}), "error 9");
  // A "return" in a body is the switch's result.
  EXPECT_EQ(result({Op("38", N(1), List(N(1)), List(Op("36", S("r"))))}), "control");
}

// Opcode "42" takes a condition, an update, a flag that runs the body once before the first test,
// and a body list.
TEST(ScriptInterpreter, Loops) {
  E i = Var("i");
  // Reused as the update argument of each counting loop: i = i + 1.
  E increment = Assign("i", Op("0", i, N(1)));
  // In "while sums", i runs from 0 to 4, so s = 0+1+2+3+4 = 10. In "continue still runs the
  // update", i = 1 skips its push but still advances, giving [0,2].
  runCases({
      {"while sums",
       {Declare("i"), Assign("i", N(0)), Declare("s"), Assign("s", N(0)),
        Op("42", Op("23", i, N(5)), increment, B(false), List(Assign("s", Op("0", Var("s"), i)))), Var("s")}, "10"},
      {"false condition never runs",
       {withOut(), Op("42", B(false), N(0), B(false), List(push(N(1)))), out()}, "[]"},
      {"run-first flag runs once",
       {withOut(), Op("42", B(false), N(0), B(true), List(push(N(1)))), out()}, "[1]"},
      {"continue still runs the update",
       {withOut(), Declare("i"), Assign("i", N(0)),
        Op("42", Op("23", i, N(3)), increment, B(false), List(Op("22", Op("20", i, N(1)), List(Op("6"))), push(i))),
        out()}, "[0,2]"},
      {"break ends the loop",
       {withOut(), Declare("i"), Assign("i", N(0)),
        Op("42", B(true), increment, B(false), List(Op("22", Op("20", i, N(2)), List(Op("4"))), push(i))), out()},
       "[0,1]"},
      {"loop arity", {Op("42", B(false))}, "error 9"},
      {"loop body must be an array", {Op("42", B(false), N(0), B(false), N(1))}, "error 10"},
      {"for-in over a string",
       {withOut(), Declare("k"), Op("47", S("k"), S("ab"), List(push(Var("k")))), out()}, "[\"0\",\"1\"]"},
      {"for-in over an array: named properties first",
       {withOut(), Declare("a"), Assign("a", Array(N(5), N(6), N(7))), Op("43", Var("a"), S("p"), N(1)),
        Op("55", S("k"), Var("a"), List(push(Var("k")))), out()},
       "[\"p\",\"0\",\"1\",\"2\"]"},
      {"for-in over a number", {Op("54", S("k"), N(3), List(N(1)))}, "undefined"},
      {"for-of over a number", {Op("64", S("v"), N(3), List())}, "error 16"},
      {"for-of over a string",
       {withOut(), Op("66", S("v"), S("hi"), List(push(Var("v")))), out()}, "[\"h\",\"i\"]"},
      {"immutable binding ignores assignment",
       {withOut(), Op("65", S("v"), Array(N(1), N(2)), List(Assign("v", N(9)), push(Var("v")))), out()}, "[1,2]"},
      {"per-iteration bindings vanish", {Op("66", S("v"), Array(N(1)), List()), Var("v")}, "undefined"},
      {"assigning binding declares in the current scope", {Op("64", S("v"), Array(N(1), N(2)), List()), Var("v")}, "2"},
      {"return inside a loop inside a function",
       {Op("50", S("find"), Array(),
           Op("64", S("v"), Array(N(1), N(2), N(3)), List(Op("22", Op("20", Var("v"), N(2)), List(Op("36", S("found")))))),
           Op("36", S("none"))),
        Op("find")}, "\"found\""},
  });
}

// Builds an array with a gap at index 1 and a named property, then walks it both ways.
TEST(ScriptInterpreter, HolesAreSkippedByForInAndReadAsUndefinedByForOf) {
  // a = [5]; setting a[2] = 7 makes the length 3 and leaves index 1 a hole; a.p = 1 adds a named
  // key.
  std::vector<E> base = {withOut(), Declare("a"), Assign("a", Array(N(5))), Op("43", Var("a"), N(2), N(7)),
                         Op("43", Var("a"), S("p"), N(1))};
  auto forIn = base;
  forIn.push_back(Op("55", S("k"), Var("a"), List(push(Var("k")))));
  forIn.push_back(out());
  // For-in lists the named key first, then only the indexes that exist, 0 and 2, skipping the
  // hole.
  EXPECT_EQ(result(forIn), "[\"p\",\"0\",\"2\"]");
  auto forOf = base;
  forOf.push_back(Op("66", S("v"), Var("a"), List(push(Var("v")))));
  forOf.push_back(out());
  // For-of walks every index below the length 3, reads the hole as undefined, and never visits p.
  EXPECT_EQ(result(forOf), "[5,undefined,7]");
}

// Opcode "63" takes a list of names bound per iteration. Each pushed function keeps the binding of
// its own iteration, so fs[1]() answers 1. Op("second") calls the function held in the variable
// second, as the "unknown name with a function variable" case allows.
TEST(ScriptInterpreter, CountingLoopGivesEachIterationItsOwnBinding) {
  // var i = 100; fs = []; for (let i = 0; i < 3; i++) fs.push(function () { return i }); fs[1]() + ":" + i
  std::vector<E> program = {
      Declare("i"), Assign("i", N(0)), Declare("fs"), Assign("fs", Array()),
      Op("63", Array(S("i")), Op("23", Var("i"), N(3)), Assign("i", Op("0", Var("i"), N(1))),
         List(Method(Var("fs"), "push", Function("get", {}, {Op("36", Var("i"))})))),
      Declare("second"), Assign("second", Op("16", Var("fs"), N(1))),
      Op("0", Op("0", Op("second"), S(":")), Var("i"))};
  // The loop starts from the enclosing value 0 and leaves it untouched.
  EXPECT_EQ(result(program), "\"1:0\"");
}

// The expected texts follow loose and strict equality, string comparison by units, numeric
// coercion and 32-bit integer rules. For example, "10" < "9" compares text and is true, and 1 <<
// 33 uses shift count 33 mod 32 = 1, giving 2.
TEST(ScriptInterpreter, Operators) {
  // NaN is never equal to itself and is not ordered, so both === and >= on it answer false.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  runCases({
      {"undefined == null", {Op("12", Undefined(), Null())}, "true"},
      {"0 == null", {Op("12", N(0), Null())}, "false"},
      {"\"1\" == 1", {Op("12", S("1"), N(1))}, "true"},
      {"true == 1", {Op("12", B(true), N(1))}, "true"},
      {"distinct maps", {Op("12", Op("8"), Op("8"))}, "false"},
      {"!= negates", {Op("29", Undefined(), Null())}, "false"},
      {"1 === true", {Op("20", N(1), B(true))}, "false"},
      {"equal strings", {Op("20", S("a"), S("a"))}, "true"},
      {"NaN === NaN", {Op("20", N(nan), N(nan))}, "false"},
      {"!==", {Op("21", N(1), S("1"))}, "true"},
      {"\"10\" < \"9\"", {Op("23", S("10"), S("9"))}, "true"},
      {"10 < 9", {Op("23", N(10), N(9))}, "false"},
      {"\"10\" < 9", {Op("23", S("10"), N(9))}, "false"},
      {"NaN >= NaN", {Op("19", N(nan), N(nan))}, "false"},
      {"2 >= 2", {Op("19", N(2), N(2))}, "true"},
      {"3 > 2", {Op("18", N(3), N(2))}, "true"},
      {"2 <= 1", {Op("24", N(2), N(1))}, "false"},
      {"comparison arity", {Op("23", N(1), N(2), N(3))}, "error 9"},
      {"comparison with an operand without number", {Op("23", List(Op("4")), N(1))}, "error 5"},
      {"1 + \"2\"", {Op("0", N(1), S("2"))}, "\"12\""},
      {"true + 1", {Op("0", B(true), N(1))}, "2"},
      {"null + undefined", {Op("0", Null(), Undefined())}, "NaN"},
      {"[1] + 1", {Op("0", Array(N(1)), N(1))}, "\"11\""},
      {"addition arity", {Op("0", N(1), N(2), N(3))}, "error 9"},
      {"-7 % 2", {Op("25", N(-7), N(2))}, "-1"},
      {"1 / 0", {Op("10", N(1), N(0))}, "Infinity"},
      {"6 * 7", {Op("26", N(6), N(7))}, "42"},
      {"5 - \"2\"", {Op("37", N(5), S("2"))}, "3"},
      {"negate", {Op("27", S("4"))}, "-4"},
      {"32 answers the first unchanged", {Op("32", S("x"), N(1))}, "\"x\""},
      {"35 answers its argument", {Op("35", Null())}, "null"},
      {"34 arity", {Op("34", N(1), N(2))}, "error 9"},
      {"0 && x (second never evaluated)", {Op("1", N(0), Assign("nowhere", N(1)))}, "0"},
      {"\"\" || \"x\"", {Op("30", S(""), S("x"))}, "\"x\""},
      {"1 || error", {Op("30", N(1), Assign("nowhere", N(1)))}, "1"},
      {"!\"\"", {Op("28", S(""))}, "true"},
      {"not arity", {Op("28")}, "error 9"},
      {"-1 >>> 0", {Op("61", N(-1), N(0))}, "4294967295"},
      {"-8 >> 1", {Op("60", N(-8), N(1))}, "-4"},
      {"1 << 33", {Op("57", N(1), N(33))}, "2"},
      {"1 << 31", {Op("57", N(1), N(31))}, "-2147483648"},
      {"~5", {Op("58", N(5))}, "-6"},
      {"6 & 3", {Op("56", N(6), N(3))}, "2"},
      {"6 | 3", {Op("59", N(6), N(3))}, "7"},
      {"6 ^ 3", {Op("62", N(6), N(3))}, "5"},
      {"saturating 3e9 | 0", {Op("59", N(3e9), N(0))}, "-2147483648"},
      {"bitwise arity", {Op("56", N(1))}, "error 9"},
  });
}

// Arithmetic, comparisons and assignments over variables run unboxed and remember where each name was found;
// these cases hold them to the evaluators' results where that could go wrong.
TEST(ScriptInterpreter, ArithmeticOverVariables) {
  // Wraps the declaration and the assignment in opcode "13", so together they form one statement
  // that answers undefined.
  auto declared = [](const std::string& name, E value) { return Op("13", Declare(name), Assign(name, value)); };
  // Counts to three; at i == 1 the block declares its own x, which from then on hides the outer one.
  E hiddenLater = Op("53", Op("42", Op("23", Var("i"), N(3)), Assign("i", Op("0", Var("i"), N(1))), B(false),
                              List(push(Op("0", Var("x"), N(1))),
                                   Op("22", Op("12", Var("i"), N(1)), List(Declare("x"))))));
  // Case "sum in a loop": s = 2*(0+1+2+3+4) = 20. Case "hidden later": at i = 0 and i = 1, x + 1
  // reads the outer 10 and pushes 11; at i = 1 the if declares x in the block's scope, which
  // outlives the iteration, so at i = 2 x is undefined and pushes NaN. Case "a number shared with
  // an array": a = 5, arr = [5]; after a = 6, arr still holds 5, so the result is [6,5].
  runCases({
      {"sum in a loop", {declared("s", N(0)), declared("i", N(0)),
                         Op("42", Op("23", Var("i"), N(5)), Assign("i", Op("0", Var("i"), N(1))), B(false),
                            List(Assign("s", Op("0", Var("s"), Op("26", Var("i"), N(2)))))),
                         Var("s")}, "20"},
      {"truth values count as numbers", {declared("t", B(true)), Op("0", Var("t"), Op("26", Var("t"), N(2)))}, "3"},
      {"a number is never strictly a truth value", {declared("t", B(true)), Op("20", Var("t"), N(1))}, "false"},
      {"two truth values are", {declared("t", B(true)), Op("20", Var("t"), Op("23", N(1), N(2)))}, "true"},
      {"loosely they are equal", {declared("t", B(true)), Op("12", Var("t"), N(1))}, "true"},
      {"NaN from an undeclared read", {Op("0", Var("missing"), N(1))}, "NaN"},
      {"a string operand concatenates",
       {declared("x", S("a")), Assign("x", Op("0", Var("x"), N(1))), Var("x")}, "\"a1\""},
      {"assignment answers its value",
       {declared("x", N(1)), Op("26", Assign("x", Op("0", Var("x"), N(1))), N(10))}, "20"},
      {"undeclared assignment", {Assign("nowhere", Op("0", N(1), N(2)))}, "error 2"},
      {"an immutable name keeps its value",
       {let("k", N(1)), Op("13", Assign("k", Op("0", Var("k"), N(1)))), Var("k")}, "1"},
      {"but the assignment answers the new one", {let("k", N(1)), Assign("k", Op("0", Var("k"), N(1)))}, "2"},
      {"a number shared with an array keeps its value there",
       {declared("a", Op("0", N(2), N(3))), declared("arr", Array(Var("a"))), Assign("a", Op("0", Var("a"), N(1))),
        Array(Var("a"), Op("16", Var("arr"), N(0)))}, "[6,5]"},
      {"a name declared later hides the one found before",
       {withOut(), declared("x", N(10)), declared("i", N(0)), hiddenLater, out()}, "[11,11,NaN]"},
      {"a loop variable's new value each time, declared by the loop itself",
       {withOut(), Op("64", S("x"), Array(N(1), N(2), N(3)), List(push(Op("26", Var("x"), N(2))))), out()},
       "[2,4,6]"},
  });
}

// Each malformed entity starts as a valid one with a single field broken by hand, so only that
// field decides the outcome.
TEST(ScriptInterpreter, MalformedEntitiesFailTheStatement) {
  // An opcode entity whose text flag is cleared has no function name to run and fails with error
  // 14.
  E noName = Op("0");
  noName.hasText = false;
  E badType = N(1);
  // Type 7 is not accepted; the nested case shows that the whole statement fails even when the bad
  // entity is an argument deep inside it.
  badType.type = 7;
  E absentNumber = N(0);
  // A number entity without its field reads as NaN rather than failing.
  absentNumber.hasNumber = false;
  E absentString = S("");
  // A string entity without its field reads as the empty string.
  absentString.hasText = false;
  E absentType = N(1);
  absentType.type = 0;
  runCases({
      {"statement without a function name", {noName}, "error 14"},
      {"unknown type deep in a tree", {Op("0", N(1), Op("7", N(1), N(2), badType))}, "error 12"},
      {"absent type", {absentType}, "error 12"},
      {"number without its field", {absentNumber}, "NaN"},
      {"string without its field", {absentString}, "\"\""},
      {"statement without arguments", {Op("7")}, "[]"},
  });
  // The statements before the malformed one ran; the program stops there.
  MSRPRuntime runtime;
  // Passes its own runtime so the global scope can be read afterwards: x = 1 ran, the bad entity
  // stopped the run, and x = 2 never ran.
  Outcome outcome = run({Declare("x"), Assign("x", N(1)), badType, Assign("x", N(2))}, &runtime);
  EXPECT_EQ(outcome.code(), MSRPErrorEntityType);
  EXPECT_EQ(show(runtime.globalScope()->valueForName(u"x")), "1");
}

// Each pass takes a run scope and evaluates statements in it by hand, outside run().
TEST(ScriptInterpreter, RunScopesKeepDeclarationsPerRunAndAssignmentsGlobal) {
  MSRPRuntime runtime;
  // The declaration lands in the global scope, so total outlives this run.
  ASSERT_EQ(run({Declare("total"), Assign("total", N(0))}, &runtime).code(), 0);
  // Converts a test entity to a runtime value; any conversion error stays in a local and is
  // dropped.
  auto statement = [](const E& e) {
    MSRPError error;
    return MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity(e), error);
  };
  // Two passes, each with the scope getRunScope() hands out: local is declared there, and the
  // assignment to total is found in and stored to the global scope.
  for (int i = 0; i < 2; ++i) {
    MSRPScopePtr scope = runtime.getRunScope();
    MSRPError error;
    MSRPEvaluator::evaluateStatement(statement(Declare("local")), scope, error);
    MSRPEvaluator::evaluateStatement(statement(Assign("total", Op("0", Var("total"), N(1)))), scope, error);
    // The same error object collects both evaluations, so one check covers the declaration and the
    // assignment.
    ASSERT_FALSE(error);
  }
  // Each pass added 1 to the global total, 0 + 1 + 1 = 2.
  EXPECT_EQ(show(runtime.globalScope()->valueForName(u"total")), "2");
  EXPECT_FALSE(runtime.globalScope()->hasName(u"local"));
}

// Registers one counting module creator and one that answers an empty pointer, then checks lookup,
// caching and failure.
TEST(ScriptInterpreter, RequireAnswersOneModulePerName) {
  MSRPRuntime runtime;
  int created = 0;
  runtime.setModuleCreator([&] { ++created; return MSRPMakeMap(); }, u"test.module");
  runtime.setModuleCreator([] { return MSRPValuePtr(); }, u"test.broken");
  E require = Op("require", S("test.module"));
  // Two require calls for the same name compare strictly equal, and created stays 1, so the module
  // is built once and answered again afterwards.
  EXPECT_EQ(show(run({Op("20", require, require)}, &runtime).value), "true");
  EXPECT_EQ(created, 1);
  // A name with no registered creator answers undefined, not an error.
  EXPECT_EQ(show(run({Op("require", S("absent"))}, &runtime).value), "undefined");
  // A creator answering an empty pointer fails the run with MSRPErrorNoModule.
  EXPECT_EQ(run({Op("require", S("test.broken"))}, &runtime).code(), MSRPErrorNoModule);
  EXPECT_EQ(run({Op("require")}, &runtime).code(), MSRPErrorArgumentCount);
  // "internal.platform" is answered without any setModuleCreator call here; its getVersion method
  // answers 0.
  EXPECT_EQ(show(run({Method(Op("require", S("internal.platform")), "getVersion")}, &runtime).value), "0");
  EXPECT_EQ(show(run({Op("40", Op("require", S("internal.platform")))}, &runtime).value), "\"function\"");
}

} // namespace
