// The interpreter of event-editing programs against an embeddable JavaScript engine running the same
// program: a function that edits an event's fields, works on strings and arrays and runs a loop. Both
// sides compile the function once and call it once per iteration.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <string>
#include <vector>

#include "RatioReporter.h"
#include "ScriptTestSupport.h"
#include "measurement/script-runtime/MSRPScope.h"

namespace {

using namespace script_test;

// function edit() {
//   var ev = {name: "purchase", params: {value: 10, currency: "usd", items: "a,b,c"}};
//   var p = ev.params;
//   p.currency = p.currency.toUpperCase();
//   ev.name = "app_" + ev.name;
//   var parts = p.items.split(",");
//   parts.push("d");
//   p.items = parts.join("|");
//   var s = 0;
//   for (var i = 0; i < 200; i = i + 1) { s = s + i * 2; }
//   p.sum = s;
//   return p.items + ":" + s;
// }
constexpr const char* kEditSource =
    "(function edit() {"
    "  var ev = {name: 'purchase', params: {value: 10, currency: 'usd', items: 'a,b,c'}};"
    "  var p = ev.params;"
    "  p.currency = p.currency.toUpperCase();"
    "  ev.name = 'app_' + ev.name;"
    "  var parts = p.items.split(',');"
    "  parts.push('d');"
    "  p.items = parts.join('|');"
    "  var s = 0;"
    "  for (var i = 0; i < 200; i = i + 1) { s = s + i * 2; }"
    "  p.sum = s;"
    "  return p.items + ':' + s;"
    "})";
constexpr const char* kExpected = "a|b|c|d:39800";

E editFunction() {
  E p = Var("p");
  E i = Var("i");
  return Op("50", S("edit"), Array(),
            Declare("ev"),
            Assign("ev", Op("8", S("name"), S("purchase"), S("params"),
                            Op("8", S("value"), N(10), S("currency"), S("usd"), S("items"), S("a,b,c")))),
            Declare("p"), Assign("p", Op("16", Var("ev"), S("params"))),
            Op("43", p, S("currency"), Method(Op("16", p, S("currency")), "toUpperCase")),
            Op("43", Var("ev"), S("name"), Op("0", S("app_"), Op("16", Var("ev"), S("name")))),
            Declare("parts"), Assign("parts", Method(Op("16", p, S("items")), "split", S(","))),
            Method(Var("parts"), "push", S("d")),
            Op("43", p, S("items"), Method(Var("parts"), "join", S("|"))),
            Declare("s"), Assign("s", N(0)), Declare("i"), Assign("i", N(0)),
            Op("42", Op("23", i, N(200)), Assign("i", Op("0", i, N(1))), B(false),
               List(Assign("s", Op("0", Var("s"), Op("26", i, N(2)))))),
            Op("43", p, S("sum"), Var("s")),
            Op("36", Op("0", Op("0", Op("16", p, S("items")), S(":")), Var("s"))));
}

// The function is called the way the editing front end calls a rule's callback for each event: a fresh run
// scope and budget, and the function value invoked directly.
void BM_EditEvent_ScriptRuntime(benchmark::State& state) {
  MSRPRuntime runtime;
  MSRPError error;
  runtime.executeStatements({entity(editFunction())}, error);
  MSRPValuePtr edit = runtime.globalScope()->valueForName(u"edit");
  if (error || !edit->is(MSRPValueKind::Function)) return state.SkipWithError("the function does not load");
  auto& function = static_cast<MSRPFunctionValue&>(*edit);
  auto call = [&] {
    runtime.resetInstructionCount();
    return function.invokeWithArguments({}, runtime.getRunScope(), error);
  };
  for (auto _ : state) {
    MSRPValuePtr value = call();
    if (error) return state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(value);
  }
  MSRPValuePtr value = call();
  if (show(value) != std::string("\"") + kExpected + "\"") state.SkipWithError(("wrong result " + show(value)).c_str());
}

void BM_EditEvent_Duktape(benchmark::State& state) {
  duk_context* context = duk_create_heap_default();
  if (duk_peval_string(context, kEditSource) != 0) return state.SkipWithError("the function does not compile");
  for (auto _ : state) {
    duk_dup(context, -1);
    if (duk_pcall(context, 0) != 0) return state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(duk_get_string(context, -1));
    duk_pop(context);
  }
  duk_dup(context, -1);
  duk_pcall(context, 0);
  if (std::string(duk_safe_to_string(context, -1)) != kExpected) state.SkipWithError("wrong result");
  duk_destroy_heap(context);
}

BENCHMARK(BM_EditEvent_ScriptRuntime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditEvent_Duktape)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv, "an event-editing program against the same program in a JavaScript engine",
                                     {{"BM_EditEvent_ScriptRuntime", "BM_EditEvent_Duktape"}},
                                     benchsupport::Measure::CpuTime);
}
