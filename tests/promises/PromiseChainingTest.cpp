// The road of a value, and of an error, through the chaining combinators and the ways of starting work.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "promises/PromiseTestSupport.h"

namespace promises_test {
namespace {

using Log = std::vector<std::string>;

// One chaining case: build makes the chain on the test queue and logs each block that runs;
// expected is the outcome string and ran the log's expected order.
struct RoadCase {
  const char* name;
  // Builds the road on the queue, noting in the log every block that runs.
  std::function<DZPPromise<int>(const Queue&, Log&)> build;
  std::string expected;
  Log ran;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

DZPPromise<int> fulfilled(int value) { return DZPPromise<int>::resolvedWith(value); }
// resolvedWith given an Error settles the promise as rejected, so both helpers return promises
// that are already settled; handlers chained onto them still wait for the queue.
DZPPromise<int> rejected(int code) { return DZPPromise<int>::resolvedWith(testError(code)); }

class Road : public SimulatedPromiseTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Road, CarriesTheOutcome) {
  Log log;
  auto result = GetParam().build(queue, log);
  // Holds because every handler is scheduled on the queue and runs only inside runQueues.
  EXPECT_TRUE(log.empty()) << "a block ran on the caller's stack";
  runQueues();
  EXPECT_EQ(outcome(result), GetParam().expected);
  EXPECT_EQ(log, GetParam().ran);
}

const RoadCase kRoads[] = {
    // then
    {"ThenMapsAValue",
     [](auto& q, Log& log) {
       // Fulfilled 2 is mapped to 2 * 10, giving "fulfilled 20".
       return fulfilled(2).then(q, [&](int v) {
         log.push_back("then");
         return v * 10;
       });
     },
     "fulfilled 20",
     {"then"}},
    {"ThenSkippedOnRejection",
     [](auto& q, Log& log) {
       // A rejection skips then, so the log stays empty and the error passes through unchanged.
       return rejected(1).then(q, [&](int v) {
         log.push_back("then");
         return v;
       });
     },
     "rejected test/1",
     {}},
    {"ThenReturningAnErrorRejects",
     [](auto& q, Log& log) {
       // Returning an Error through DZPResolution rejects the chain: v is 2, so the outcome is
       // "rejected test/2".
       return fulfilled(2).then(q, [&](int v) -> DZPResolution<int> {
         log.push_back("then");
         return testError(v);
       });
     },
     "rejected test/2",
     {"then"}},
    {"ThenReturningAPromiseFollowsIt",
     [](auto& q, Log&) {
       // Returning a promise makes the result follow it. The inner run has no queue argument and
       // adds 1 to 2, giving 3.
       return fulfilled(2).then(q, [](int v) { return DZPPromise<int>::run([v] { return v + 1; }); });
     },
     "fulfilled 3",
     {}},
    {"ThenReturningAResult",
     [](auto& q, Log&) { return fulfilled(2).then(q, [](int) { return platform::Result<int>(testError(7)); }); },
     "rejected test/7",
     {}},
    // catchError
    {"CatchSeesTheErrorAndKeepsIt",
     [](auto& q, Log& log) {
       // The handler runs only for its side effect, and the chain stays rejected with the same
       // error.
       return rejected(1).catchError(q, [&](const Error& e) { log.push_back("catch " + show(e)); });
     },
     "rejected test/1",
     {"catch test/1"}},
    {"CatchSkippedOnFulfilment",
     [](auto& q, Log& log) { return fulfilled(2).catchError(q, [&](const Error&) { log.push_back("catch"); }); },
     "fulfilled 2",
     {}},
    // recover
    {"RecoverTurnsAnErrorIntoAValue",
     [](auto& q, Log& log) {
       return rejected(1).recover(q, [&](const Error& e) {
         log.push_back("recover");
         // The error's code 1 becomes 1 + 100, giving "fulfilled 101".
         return int(e.code) + 100;
       });
     },
     "fulfilled 101",
     {"recover"}},
    {"RecoverMayFailAgain",
     [](auto& q, Log&) { return rejected(1).recover(q, [](const Error&) { return testError(2); }); },
     "rejected test/2",
     {}},
    {"RecoverMayFollowAPromise",
     [](auto& q, Log&) { return rejected(1).recover(q, [](const Error&) { return fulfilled(5); }); },
     "fulfilled 5",
     {}},
    {"RecoverSkippedOnFulfilment",
     [](auto& q, Log& log) {
       // A fulfilled receiver skips recover and passes its value through.
       return fulfilled(2).recover(q, [&](const Error&) {
         log.push_back("recover");
         return 0;
       });
     },
     "fulfilled 2",
     {}},
    // always
    {"AlwaysAfterFulfilment",
     [](auto& q, Log& log) { return fulfilled(2).always(q, [&] { log.push_back("always"); }); },
     "fulfilled 2",
     {"always"}},
    {"AlwaysAfterRejection",
     [](auto& q, Log& log) { return rejected(1).always(q, [&] { log.push_back("always"); }); },
     "rejected test/1",
     {"always"}},
    // validate
    {"ValidatePasses",
     [](auto& q, Log&) { return fulfilled(2).validate(q, [](int v) { return v > 0; }); },
     "fulfilled 2",
     {}},
    {"ValidateFails",
     [](auto& q, Log&) { return fulfilled(2).validate(q, [](int v) { return v > 5; }); },
     "rejected com.duzeva.DZPPromises.Error/2",
     {}},
    {"ValidateSkippedOnRejection",
     [](auto& q, Log& log) {
       // A rejected receiver skips validate, so its predicate never runs.
       return rejected(1).validate(q, [&](int) {
         log.push_back("validate");
         return true;
       });
     },
     "rejected test/1",
     {}},
    // run (do)
    {"RunSettlesWithTheResult",
     [](auto& q, Log& log) {
       // run schedules the block on the queue and settles with its return value, 4.
       return DZPPromise<int>::run(q, [&] {
         log.push_back("run");
         return 4;
       });
     },
     "fulfilled 4",
     {"run"}},
    {"RunReturningAnError",
     [](auto& q, Log&) { return DZPPromise<int>::run(q, [] { return testError(3); }); },
     "rejected test/3",
     {}},
    // async
    {"AsyncFulfil",
     [](auto& q, Log&) { return DZPPromise<int>::async(q, [](auto fulfill, auto) { fulfill(3); }); },
     "fulfilled 3",
     {}},
    {"AsyncReject",
     [](auto& q, Log&) { return DZPPromise<int>::async(q, [](auto, auto reject) { reject(testError(4)); }); },
     "rejected test/4",
     {}},
    {"AsyncKeepsTheFirstCall",
     [](auto& q, Log&) {
       // Only the first settling call counts; the second fulfil and the reject that follow it are
       // ignored.
       return DZPPromise<int>::async(q, [](auto fulfill, auto reject) {
         fulfill(1);
         fulfill(2);
         reject(testError(3));
       });
     },
     "fulfilled 1",
     {}},
    {"AsyncFulfilWithAnErrorRejects",
     [](auto& q, Log&) { return DZPPromise<int>::async(q, [](auto fulfill, auto) { fulfill(testError(5)); }); },
     "rejected test/5",
     {}},
    {"AsyncFulfilFollowsAPromise",
     [](auto& q, Log&) { return DZPPromise<int>::async(q, [](auto fulfill, auto) { fulfill(rejected(6)); }); },
     "rejected test/6",
     {}},
    // whole roads
    {"AValuePassesHandlersThatDoNotTakeIt",
     [](auto& q, Log& log) {
       // The value skips catchError and recover. validate passes because v is 1, then turns it
       // into 2, and always runs last, so the log reads validate, then, always.
       return fulfilled(1)
           .catchError(q, [&](const Error&) { log.push_back("catch"); })
           .validate(q,
                     [&](int v) {
                       log.push_back("validate");
                       return v == 1;
                     })
           .then(q,
                 [&](int v) {
                   log.push_back("then");
                   return v + 1;
                 })
           .recover(q,
                    [&](const Error&) {
                      log.push_back("recover");
                      return 0;
                    })
           .always(q, [&] { log.push_back("always"); });
     },
     "fulfilled 2",
     {"validate", "then", "always"}},
    {"AnErrorPassesHandlersThatDoNotTakeIt",
     [](auto& q, Log& log) {
       // The rejection skips both then blocks and validate. always runs and so does catchError,
       // which passes the error on unchanged, so the log reads always, catch.
       return rejected(8)
           .then(q,
                 [&](int v) {
                   log.push_back("then");
                   return v;
                 })
           .validate(q,
                     [&](int) {
                       log.push_back("validate");
                       return true;
                     })
           .always(q, [&] { log.push_back("always"); })
           .catchError(q, [&](const Error&) { log.push_back("catch"); })
           .then(q, [&](int v) {
             log.push_back("then");
             return v;
           });
     },
     "rejected test/8",
     {"always", "catch"}},
    {"ARecoveredErrorContinuesAsAValue",
     [](auto& q, Log& log) {
       // recover turns the error's code 8 into the value 8, which the last then doubles to 16.
       return rejected(8)
           .then(q,
                 [&](int v) {
                   log.push_back("then");
                   return v;
                 })
           .recover(q,
                    [&](const Error& e) {
                      log.push_back("recover");
                      return int(e.code);
                    })
           .then(q, [&](int v) {
             log.push_back("then");
             return v * 2;
           });
     },
     "fulfilled 16",
     {"recover", "then"}},
};

// Names each generated test after its case, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Road, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedPromiseTest, ThenChangesTheValueType) {
  // std::string(v, 'x') builds a string of v copies of 'x', so 3 gives "xxx".
  auto text = DZPPromise<int>::resolvedWith(3).then(queue, [](int v) { return std::string(v, 'x'); });
  // A handler that returns nothing gives a promise whose outcome prints "null". The next then
  // takes no argument and starts an int promise again.
  auto nothing = text.then(queue, [](const std::string&) {});
  auto back = nothing.then(queue, [] { return 1; });
  runQueues();
  EXPECT_EQ(outcome(text), "fulfilled xxx");
  EXPECT_EQ(outcome(nothing), "fulfilled null");
  EXPECT_EQ(outcome(back), "fulfilled 1");
}

TEST_F(SimulatedPromiseTest, RunSettlesOnlyWhenTheReturnedPromiseDoes) {
  auto inner = DZPPromise<int>::pendingPromise();
  // The result follows the promise the block returns. It stays pending after the queue drains and
  // settles only after inner is fulfilled and the queues run again.
  auto result = DZPPromise<int>::run(queue, [&] { return inner; });
  runQueues();
  EXPECT_EQ(outcome(result), "pending");
  inner.fulfill(9);
  runQueues();
  EXPECT_EQ(outcome(result), "fulfilled 9");
}

TEST_F(SimulatedPromiseTest, WrappedCompletionHandlersSettleOnTheirFirstCall) {
  using Pair = std::pair<std::optional<int>, std::optional<std::string>>;
  // Each stored call repeats a handler after the promise has settled. The unchanged outcomes show
  // that only the first call settles it.
  std::vector<std::function<void()>> later;  // handlers kept to be called once more after settlement
  struct Case {
    const char* name;
    std::function<std::string()> outcome;  // read after the queues ran
    std::string expected;
  };
  std::vector<Case> cases;
  // Captures each promise by value in a reader, so its outcome can be read after every case has
  // been set up and the queues have run.
  auto add = [&](const char* name, auto promise, std::string expected) {
    cases.push_back({name, [promise] { return promises_test::outcome(promise); }, std::move(expected)});
  };
  add("Completion",
      DZPPromise<void>::wrapCompletion(queue,
                                       [&](auto done) {
                                         // The same handler is kept to be called a second time
                                         // later; the outcome must stay "fulfilled null".
                                         done();
                                         later.push_back(done);
                                       }),
      "fulfilled null");
  add("ErrorCompletionWithoutError",
      DZPPromise<void>::wrapErrorCompletion(queue, [](auto done) { done(std::nullopt); }), "fulfilled null");
  add("ErrorCompletionWithError",
      DZPPromise<void>::wrapErrorCompletion(queue,
                                            [&](auto done) {
                                              done(testError(1));
                                              later.push_back([done] { done(std::nullopt); });
                                            }),
      "rejected test/1");
  add("ObjectCompletion", DZPPromise<bool>::wrapObjectCompletion(queue, [](auto done) { done(true); }),
      "fulfilled true");
  add("ObjectOrErrorWithBoth",
      DZPPromise<int>::wrapObjectOrErrorCompletion(queue, [](auto done) { done(5, testError(2)); }), "rejected test/2");
  add("ObjectOrErrorWithObject",
      DZPPromise<int>::wrapObjectOrErrorCompletion(queue,
                                                   [&](auto done) {
                                                     done(5, std::nullopt);
                                                     later.push_back([done] { done(6, std::nullopt); });
                                                   }),
      "fulfilled 5");
  add("ErrorOrObjectWithError",
      DZPPromise<std::string>::wrapErrorOrObjectCompletion(queue, [](auto done) { done(testError(3), "x"); }),
      "rejected test/3");
  add("ErrorOrObjectWithObject",
      DZPPromise<std::string>::wrapErrorOrObjectCompletion(queue, [](auto done) { done(std::nullopt, "x"); }),
      "fulfilled x");
  add("TwoObjectsWithANil",
      DZPPromise<Pair>::wrap2ObjectsOrErrorCompletion(queue, [](auto done) { done(std::nullopt, "b", std::nullopt); }),
      "fulfilled [null, b]");
  add("TwoObjectsWithError",
      DZPPromise<Pair>::wrap2ObjectsOrErrorCompletion(queue, [](auto done) { done(1, "b", testError(4)); }),
      "rejected test/4");

  // The first drain settles every wrapped promise. The repeated calls then run, and the second
  // drain lets any effect they could have show before the checks.
  runQueues();
  for (auto& call : later) call();
  runQueues();
  for (const auto& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.name;
}

}  // namespace
}  // namespace promises_test
