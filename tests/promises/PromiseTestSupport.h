#pragma once
// Shared by the promise tests: a simulation fixture and a one-line description of a promise's outcome, so
// that tables of cases can compare outcomes of any value type as text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "promises/DZPPromise.h"

namespace promises_test {

using platform::Error;
using platform::dispatch::Queue;

inline Error testError(int code) { return Error("test", code); }

inline std::string show(int value) { return std::to_string(value); }
inline std::string show(long value) { return std::to_string(value); }
inline std::string show(bool value) { return value ? "true" : "false"; }
inline std::string show(const std::string& value) { return value; }
inline std::string show(std::monostate) { return "null"; }
inline std::string show(const Error& error) { return error.domain + "/" + std::to_string(error.code); }
template <class T>
std::string show(const std::optional<T>& value) {
  return value ? show(*value) : "null";
}
template <class A, class B>
std::string show(const std::pair<A, B>& pair) {
  return "[" + show(pair.first) + ", " + show(pair.second) + "]";
}
template <class... Ts>
std::string show(const std::variant<Ts...>& value) {
  return std::visit([](const auto& v) { return show(v); }, value);
}
template <class T>
std::string show(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + show(values[i]);
  return out + "]";
}

// "pending", "fulfilled <value>" or "rejected <domain>/<code>".
template <class T>
std::string outcome(const DZPPromise<T>& promise) {
  if (promise.isPending()) return "pending";
  if (promise.isRejected()) return "rejected " + show(*promise.error());
  return "fulfilled " + show(*promise.value());
}

// Every queue, the main queue included, runs on the test thread against a virtual clock.
class SimulatedPromiseTest : public ::testing::Test {
 protected:
  SimulatedPromiseTest() { DZPPromiseCore::setDefaultDispatchQueue(Queue::main()); }

  std::size_t runQueues() { return simulation.runUntilIdle(); }

  platform::dispatch::Simulation simulation;  // made before any queue of the test
  Queue queue = Queue::serial("com.duzeva.DZPPromises.test");
};

}  // namespace promises_test
