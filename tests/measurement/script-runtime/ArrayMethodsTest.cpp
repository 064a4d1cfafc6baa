// The array methods as one table: each case declares the array `a` (with a hole at index 1 where named),
// runs its statements and shows the last value.
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace script_test;

E a() { return Var("a"); }
// a = [elements...]
template <class... T>
std::vector<E> with(T... elements) {
  // Every case starts from this setup, which also declares an empty array `log` so callbacks can
  // record what they saw and a later statement can read it back.
  return {Declare("a"), Assign("a", Array(elements...)), Declare("log"), Assign("log", Array())};
}
// a = [1, <hole>, 3]
std::vector<E> withHole() {
  // Builds [1] and relies on the appended step to place 3 at index 2, so index 1 stays a hole that
  // the map, forEach, shift and hasOwnProperty cases treat as absent.
  auto program = with(N(1));
  program.push_back(Op("43", a(), N(2), N(3)));
  return program;
}
// Appends to the `log` array from with(), so the value reaches the case only if a later statement
// reads Var("log").
E logged(E value) { return Method(Var("log"), "push", std::move(value)); }
// Each callback is a function named "cb" whose body answers the single given expression; the
// parameter names are how the expression reaches the arguments.
E callback(std::vector<std::string> parameters, E answer) {
  return Function("cb", std::move(parameters), {Op("36", std::move(answer))});
}

// `setup` runs before `statements`, and `expected` is the shown form of the last statement's
// value, or "error" and a code when running fails.
struct ArrayCase {
  std::vector<E> setup;
  std::vector<E> statements;
  std::string expected;
};

// Takes the setup by value so the constant case table is never changed; the statements simply
// follow the setup in one program.
std::vector<E> concatenated(std::vector<E> setup, const std::vector<E>& statements) {
  setup.insert(setup.end(), statements.begin(), statements.end());
  return setup;
}

TEST(ScriptArrayMethods, Table) {
  E twice = callback({"x"}, Op("26", Var("x"), N(2)));
  E isBig = callback({"x"}, Op("18", Var("x"), N(1)));
  E sum = callback({"acc", "x"}, Op("0", Var("acc"), Var("x")));
  // Several cases pin edge behaviour by their numbers: on [1,2,1], lastIndexOf(1, -2) starts at 3
  // - 2 = 1 and searches backwards to find index 0, while -4 gives a start below 0 and so -1;
  // forEach that pushes 9 on [1,2] yields [1,2,9,9], so the callback runs only for the two
  // elements present when iteration began; reduceRight with ">" on [1,2] adds the index and the
  // length 2 at each step, giving ">32".
  const ArrayCase cases[] = {
      {with(N(1), N(2)), {Method(a(), "concat", Array(N(3)), N(4), Null())}, "[1,2,3,4,null]"},
      {with(N(1)), {Method(a(), "concat", Op("4"))}, "error 10"},
      {with(), {Method(a(), "every", isBig)}, "true"},
      {with(), {Method(a(), "some", isBig)}, "false"},
      {with(N(2), N(3)), {Method(a(), "every", isBig)}, "true"},
      {with(N(2), N(0)), {Method(a(), "every", isBig)}, "false"},
      {with(N(0), N(2)), {Method(a(), "some", isBig)}, "true"},
      {with(N(1)), {Method(a(), "every", N(1))}, "error 10"},
      {with(N(1)), {Method(a(), "every")}, "error 9"},
      {with(N(1), N(2), N(3)), {Method(a(), "filter", isBig)}, "[2,3]"},
      {withHole(), {Method(a(), "map", twice)}, "[2,_,6]"},
      {withHole(), {Method(a(), "forEach", callback({"x", "i", "arr"}, logged(Op("0", Var("i"), Op("16", Var("arr"), S("length")))))), Var("log")},
       "[3,5]"},
      {with(N(1), N(2)), {Method(a(), "forEach", callback({"x"}, Method(a(), "push", N(9)))), a()}, "[1,2,9,9]"},
      {with(N(1), N(2)), {Method(a(), "hasOwnProperty", S("length"))}, "true"},
      {withHole(), {Method(a(), "hasOwnProperty", N(1))}, "false"},
      {with(N(1), N(2), N(1)), {Method(a(), "indexOf", N(1), N(3))}, "-1"},
      {with(N(1), N(2), N(1)), {Method(a(), "indexOf", N(1), N(-1))}, "2"},
      {with(N(1), N(2)), {Method(a(), "indexOf", S("1"))}, "-1"},
      {with(N(1), N(2), N(1)), {Method(a(), "lastIndexOf", N(1))}, "2"},
      {with(N(1), N(2), N(1)), {Method(a(), "lastIndexOf", N(1), N(-2))}, "0"},
      {with(N(1), N(2), N(1)), {Method(a(), "lastIndexOf", N(1), N(-4))}, "-1"},
      {with(N(1), N(2)), {Method(a(), "join")}, "\"1,2\""},
      {with(N(1), N(2)), {Method(a(), "join", Undefined())}, "\"12\""},
      {with(N(1), N(2)), {Method(a(), "join", Null())}, "\"12\""},
      {with(N(1), N(2)), {Method(a(), "join", S(" - "))}, "\"1 - 2\""},
      {with(N(1), N(2)), {Method(a(), "pop"), a()}, "[1]"},
      {with(), {Method(a(), "pop")}, "undefined"},
      {with(N(1), N(2)), {Method(a(), "shift")}, "1"},
      {withHole(), {Method(a(), "shift"), Method(a(), "shift")}, "undefined"},
      {with(N(1)), {Method(a(), "push")}, "1"},
      {with(N(1)), {Method(a(), "push", N(2), N(3)), a()}, "[1,2,3]"},
      {with(N(3)), {Method(a(), "unshift", N(1), N(2)), a()}, "[1,2,3]"},
      {with(), {Method(a(), "reduce", sum)}, "error 8"},
      {with(), {Method(a(), "reduce", sum, N(5))}, "5"},
      {with(N(7)), {Method(a(), "reduce", callback({}, Op("44")))}, "7"},
      {with(N(1), N(2), N(3)), {Method(a(), "reduce", sum)}, "6"},
      {with(S("a"), S("b"), S("c")), {Method(a(), "reduceRight", sum)}, "\"cba\""},
      {with(N(1), N(2)),
       {Method(a(), "reduceRight", callback({"acc", "x", "i", "arr"}, Op("0", Var("acc"), Op("0", Var("i"), Op("16", Var("arr"), S("length"))))), S(">")), },
       "\">32\""},
      {with(N(1)), {Method(a(), "reduce", sum, Op("4"))}, "error 10"},
      {with(N(1), N(2)), {Method(a(), "reverse")}, "[2,1]"},
      {with(N(1), N(2), N(3), N(4)), {Method(a(), "slice", N(3), N(1))}, "[]"},
      {with(N(1), N(2), N(3), N(4)), {Method(a(), "slice", N(-2))}, "[3,4]"},
      {with(N(1), N(2), N(3), N(4)), {Method(a(), "slice", N(1), Undefined())}, "[]"},
      {with(N(1), N(2), N(3), N(4)), {Method(a(), "splice", N(1))}, "[2,3,4]"},
      {with(N(1), N(2), N(3), N(4)), {Method(a(), "splice", N(1), N(0), S("x"), S("y")), a()}, "[1,\"x\",\"y\",2,3,4]"},
      {with(N(1), N(2)), {Method(a(), "splice"), a()}, "[1,2]"},
      {with(N(1), N(2)), {Method(a(), "splice", N(-1), N(5))}, "[2]"},
      {with(N(1), N(2)), {Method(a(), "sort", N(1), N(2))}, "error 9"},
      {with(N(1), N(2)), {Method(a(), "sort", N(1))}, "error 10"},
      {with(N(1)), {Method(a(), "sort", N(1))}, "[1]"},
      {with(N(3), N(1), N(2)), {Method(a(), "sort", callback({"x", "y"}, Op("37", Var("y"), Var("x"))))}, "[3,2,1]"},
      {with(N(3), N(1), N(2)), {Method(a(), "sort", callback({"x", "y"}, Op("36", Assign("nowhere", N(1)))))}, "error 2"},
      {with(N(1), Null()), {Method(a(), "toString")}, "\"1,\""},
      {with(N(1)), {Method(a(), "nothing")}, "error 17"},
  };
  // Each case runs as a fresh program, so no state carries over from one case to the next.
  for (const auto& c : cases) {
    // On failure the message adds the setup's own result and the text of the first statement's
    // second argument, which identifies the case.
    EXPECT_EQ(result(concatenated(c.setup, c.statements)), c.expected)
        << result(c.setup) << " ." << c.statements.front().arguments[1].text;
  }
}

} // namespace
