// The string methods as one table of calls on string receivers.
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace script_test;

// expected is the text result() gives: a shown value such as "b" in quotes, an array such as
// ["12"], or "error <code>".
struct MethodCase {
  E call;
  std::string expected;
};

// Each call runs alone in a fresh runtime through result(), so no case sees another case's
// variables.
TEST(ScriptStringMethods, Table) {
  // A worked replace with a function: "b" is found at 1 in "abc", so the call is r("b", 1, "abc"),
  // which returns "b1abc", and the whole string becomes "a" + "b1abc" + "c" = "ab1abcc". A missing
  // search string or replacement acts as the text undefined, as indexOf on "xundefinedx" giving 1
  // and replace giving "aundefined" show.
  const MethodCase cases[] = {
      {Method(S("abc"), "charAt", N(5)), "\"\""},
      {Method(S("abc"), "charAt", N(-1)), "\"\""},
      {Method(S("abc"), "charAt", N(1.7)), "\"b\""},
      {Method(S("abc"), "charAt"), "\"a\""},
      {Method(S("abc"), "charAt", N(1), N(2)), "error 9"},
      {Method(S("abc"), "charAt", N(1.0 / 0.0)), "\"\""},
      {Method(S("a"), "concat", N(1), Null(), Array(N(2), N(3))), "\"a1null2,3\""},
      {Method(S("abc"), "hasOwnProperty", S("length")), "true"},
      {Method(S("abc"), "hasOwnProperty", N(2)), "true"},
      {Method(S("abc"), "hasOwnProperty", N(3)), "false"},
      {Method(S("abc"), "hasOwnProperty", N(1.5)), "false"},
      {Method(S("abc"), "hasOwnProperty", S("1")), "true"},
      {Method(S("abc"), "hasOwnProperty", S("x")), "false"},
      {Method(S("abc"), "indexOf", S("")), "-1"},
      {Method(S("abc"), "indexOf", S("c"), N(5)), "-1"},
      {Method(S("abcabc"), "indexOf", S("c"), N(3)), "5"},
      {Method(S("xundefinedx"), "indexOf"), "1"},
      {Method(S("banana"), "lastIndexOf", S("a"), N(2)), "1"},
      {Method(S("banana"), "lastIndexOf", S("a")), "5"},
      {Method(S("banana"), "lastIndexOf", S("a"), S("x")), "5"},
      {Method(S("banana"), "lastIndexOf", S("")), "-1"},
      {Method(S("ab12cd34"), "match", S("[0-9]+")), "[\"12\"]"},
      {Method(S("ab12cd34"), "match", S("z")), "null"},
      {Method(S("abc"), "match"), "[\"\"]"},
      {Method(S("a(b"), "match", S("(")), "error 66310"},
      {Method(S("xundefinedx"), "search"), "1"},
      {Method(S("abc"), "search", S("")), "0"},
      {Method(S("abc"), "search", S("c$")), "2"},
      {Method(S("abc"), "search", S("^b")), "-1"},
      {Method(S("banana"), "replace", S("a"), S("o")), "\"bonana\""},
      {Method(S("ab"), "replace", S(""), S("x")), "\"xab\""},
      {Method(S("ab"), "replace", S("q"), S("x")), "\"ab\""},
      {Method(S("a$b"), "replace", S("$"), S("$&")), "\"a$&b\""},
      {Method(S("ab"), "replace", S("b")), "\"aundefined\""},
      {Method(S("abc"), "replace", S("b"), Function("r", {"m", "p", "s"}, {Op("36", Op("0", Op("0", Var("m"), Var("p")), Var("s")))})),
       "\"ab1abcc\""},
      {Method(S("hello"), "slice", N(-2)), "\"lo\""},
      {Method(S("hello"), "slice", N(1), Undefined()), "\"\""},
      {Method(S("hello"), "slice", N(1), N(-1)), "\"ell\""},
      {Method(S("hello"), "slice", N(3), N(1)), "\"\""},
      {Method(S("a,,b"), "split", S(",")), "[\"a\",\"\",\"b\"]"},
      {Method(S("a,,b"), "split", S(","), N(2)), "[\"a\",\"\"]"},
      {Method(S("a,,b"), "split", S(","), N(0)), "[]"},
      {Method(S("a,,b"), "split", S(","), N(-1)), "[\"a\",\"\",\"b\"]"},
      {Method(S("abc"), "split", S("")), "[\"a\",\"b\",\"c\"]"},
      {Method(S(""), "split", S("")), "[\"\"]"},
      {Method(S("abc"), "split"), "[\"abc\"]"},
      {Method(S("hello"), "substring", N(4), N(1)), "\"ell\""},
      {Method(S("hello"), "substring", N(-3)), "\"hello\""},
      {Method(S("hello"), "substring", S("x"), N(2)), "\"he\""},
      {Method(S("Straße İ"), "toUpperCase"), "\"STRASSE İ\""},
      {Method(S("ÀB"), "toLowerCase"), "\"àb\""},
      {Method(S("ab"), "toLocaleUpperCase"), "\"AB\""},
      {Method(S("ab"), "toLowerCase", N(1)), "error 9"},
      {Method(S("ab"), "toString"), "\"ab\""},
      {Method(S("\u00a0\t a b \n\u2028"), "trim"), "\"a b\""},
      {Method(S("ab"), "nothing"), "error 17"},
  };
  // On failure the message prints the receiver, run alone and shown, then "." and the method name,
  // such as "abc".charAt. This works because Method puts the receiver first and the name string
  // second.
  for (const auto& c : cases) {
    EXPECT_EQ(result({c.call}), c.expected) << show(run({c.call.arguments[0]}).value) << "."
                                            << c.call.arguments[1].text;
  }
}

} // namespace
