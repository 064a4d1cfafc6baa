// all, any, race and reduce over fulfilled, rejected, mixed, pending and empty inputs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "promises/PromiseTestSupport.h"

namespace promises_test {
namespace {

using IntPromise = DZPPromise<int>;

IntPromise fulfilled(int value) { return IntPromise::resolvedWith(value); }
IntPromise rejected(int code) { return IntPromise::resolvedWith(testError(code)); }

// start returns a reader of the combined promise. It may set later to a step that settles inputs
// still pending; before is read after the first drain, after after the step and a second drain.
struct CollectionCase {
  const char* name;
  // Starts the combinator; the returned step (may be empty) settles what was left pending.
  std::function<std::function<std::string()>(const Queue&, std::function<void()>& later)> start;
  std::string before;  // once the queues ran
  std::string after;   // once the step ran too
};
void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.name; }

class Collections : public SimulatedPromiseTest, public ::testing::WithParamInterface<CollectionCase> {};

TEST_P(Collections, SettleAsDescribed) {
  std::function<void()> later;
  auto read = GetParam().start(queue, later);
  runQueues();
  EXPECT_EQ(read(), GetParam().before);
  // Cases that leave later empty expect the same string before and after.
  if (later) later();
  runQueues();
  EXPECT_EQ(read(), GetParam().after);
}

template <class T>
std::function<std::string()> reader(DZPPromise<T> promise) {
  // Captures the promise by value, so the reader still works after start has returned.
  return [promise] { return outcome(promise); };
}

const CollectionCase kCases[] = {
    // all
    {"AllOfNothing", [](auto& q, auto&) { return reader(IntPromise::all(q, {})); }, "fulfilled []", "fulfilled []"},
    {"AllOfPromisesAndValues",
     [](auto& q, auto&) {
       // Plain values count as fulfilled inputs beside promises, and the list keeps input order.
       return reader(IntPromise::all(q, {fulfilled(1), 2}));
     },
     "fulfilled [1, 2]", "fulfilled [1, 2]"},
    {"AllKeepsNilValues",
     [](auto& q, auto&) {
       return reader(
           DZPPromise<std::optional<int>>::all(q, {std::nullopt, DZPPromise<std::optional<int>>::resolvedWith(3)}));
     },
     "fulfilled [null, 3]", "fulfilled [null, 3]"},
    {"AllWaitsForThePending",
     [](auto& q, auto& later) {
       auto pending = IntPromise::pendingPromise();
       later = [pending] { pending.fulfill(7); };
       return reader(IntPromise::all(q, {fulfilled(1), pending}));
     },
     "pending", "fulfilled [1, 7]"},
    {"AllRejectsWithTheRejection",
     [](auto& q, auto&) {
       return reader(IntPromise::all(q, {fulfilled(1), rejected(2)}));
     },
     "rejected test/2", "rejected test/2"},
    {"AllRejectsWhileOthersArePending",
     [](auto& q, auto& later) {
       auto pending = IntPromise::pendingPromise();
       // The rejection settles the result without waiting for the pending input, and fulfilling
       // that input later changes nothing.
       later = [pending] { pending.fulfill(1); };
       return reader(IntPromise::all(q, {pending, rejected(3)}));
     },
     "rejected test/3", "rejected test/3"},
    {"AllRejectsAtOnceOnAnErrorAmongTheInputs",
     [](auto& q, auto&) {
       // An Error given directly among the inputs rejects at once, even though the other input
       // never settles.
       return reader(IntPromise::all(q, {IntPromise::pendingPromise(), testError(4)}));
     },
     "rejected test/4", "rejected test/4"},
    // any
    {"AnyOfNothing", [](auto& q, auto&) { return reader(IntPromise::any(q, {})); }, "fulfilled []", "fulfilled []"},
    {"AnyMixesValuesAndErrors",
     [](auto& q, auto&) {
       // any fulfils with each input's outcome in input order, errors included, once at least one
       // input was fulfilled.
       return reader(IntPromise::any(q, {rejected(1), fulfilled(5)}));
     },
     "fulfilled [test/1, 5]", "fulfilled [test/1, 5]"},
    {"AnyOfOnlyFailuresRejectsWithTheLastToSettle",
     [](auto& q, auto& later) {
       auto pending = IntPromise::pendingPromise();
       later = [pending] { pending.reject(testError(9)); };
       // Every input fails, so the result rejects with the error of the last input to settle: the
       // pending one, rejected later with code 9.
       return reader(IntPromise::any(q, {pending, rejected(1), testError(2)}));
     },
     "pending", "rejected test/9"},
    {"AnyWaitsForEveryInput",
     [](auto& q, auto& later) {
       auto pending = IntPromise::pendingPromise();
       later = [pending] { pending.fulfill(8); };
       return reader(IntPromise::any(q, {rejected(1), pending}));
     },
     "pending", "fulfilled [test/1, 8]"},
    // race
    {"RaceTakesAPlainValueAtOnce",
     [](auto& q, auto&) {
       // The plain value wins at once even though it is listed after a pending promise.
       return reader(IntPromise::race(q, {IntPromise::pendingPromise(), 7}));
     },
     "fulfilled 7", "fulfilled 7"},
    {"RaceOfSettledPromisesTakesTheFirstListed",
     [](auto& q, auto&) {
       return reader(IntPromise::race(q, {fulfilled(1), fulfilled(2)}));
     },
     "fulfilled 1", "fulfilled 1"},
    {"RaceTakesTheFirstToSettleEvenARejection",
     [](auto& q, auto& later) {
       auto first = IntPromise::pendingPromise();
       auto second = IntPromise::pendingPromise();
       later = [first, second] {
         // The second input settles before the first, so race rejects with its error and ignores
         // the later fulfilment.
         second.reject(testError(2));
         first.fulfill(1);
       };
       return reader(IntPromise::race(q, {first, second}));
     },
     "pending", "rejected test/2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Collections, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedPromiseTest, ReduceFoldsItemsThroughTheChain) {
  using Text = DZPPromise<std::string>;
  std::vector<std::string> calls;
  auto reducer = [&](const std::string& partial, const std::string& item) -> DZPResolution<std::string> {
    calls.push_back(item);
    if (item == "!") return testError(1);
    // A returned promise is followed, so "later" turns "xa" into "xa+" before "b" is folded in.
    if (item == "later") return Text::run(queue, [partial] { return partial + "+"; });  // followed
    return partial + item;
  };

  // The fold runs x, then xa, then xa+, then xa+b.
  auto folded = Text::resolvedWith("x").reduce(queue, std::vector<std::string>{"a", "later", "b"}, reducer);
  runQueues();
  EXPECT_EQ(outcome(folded), "fulfilled xa+b");

  calls.clear();
  // The reducer for "!" returns an error, which rejects the fold; the reducer for "b" never runs.
  auto failed = Text::resolvedWith("x").reduce(queue, std::vector<std::string>{"a", "!", "b"}, reducer);
  runQueues();
  EXPECT_EQ(outcome(failed), "rejected test/1");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "!"})) << "a rejection skips the later reducers";

  calls.clear();
  auto fromRejected = Text::resolvedWith(testError(2)).reduce(queue, std::vector<std::string>{"a", "b"}, reducer);
  runQueues();
  EXPECT_EQ(outcome(fromRejected), "rejected test/2");
  EXPECT_TRUE(calls.empty()) << "a rejected receiver runs no reducer";

  auto receiver = Text::resolvedWith("x");
  // With no items, reduce returns the receiver itself, which compares equal with ==.
  EXPECT_TRUE(receiver.reduce(queue, std::vector<std::string>{}, reducer) == receiver);
}

}  // namespace
}  // namespace promises_test
