/*
 * Test doubles for the purchases code. ScriptedStore answers each product request from its
 * products map on the given queue and records every request. RecordingEvents collects logged
 * events under a mutex so the test thread can take them while other threads log.
 */
#pragma once
// A store for tests: products answer from a script, events are recorded as they are logged.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/purchases/MSRPurchasesLinks.h"

namespace purchasestest {

class ScriptedStore : public MSRProductsRequester {
 public:
  std::map<std::string, MSRStoreProduct> products;  // what the store knows
  std::optional<platform::Error> failure;            // answer every request with this error
  bool failureWithKnownProducts = false;             // ... and the known products anyway
  // The identifier set of each call, in call order; a request is recorded even when `failure` is
  // set.
  std::vector<std::set<std::string>> requests;

  void add(MSRStoreProduct product) { products[product.productIdentifier] = std::move(product); }

  void requestProducts(const std::set<std::string>& identifiers, platform::dispatch::Queue queue,
                       Handler handler) override {
    requests.push_back(identifiers);
    // found and invalid are computed when the request is made and copied into the callback, but
    // `failure` is read through `this` when the callback runs, so setting it between the two still
    // takes effect.
    Products found;
    std::set<std::string> invalid;
    for (const auto& identifier : identifiers) {
      auto known = products.find(identifier);
      if (known != products.end()) {
        found[identifier] = known->second;
      } else {
        invalid.insert(identifier);
      }
    }
    queue.async([=, this] {
      if (failure) {
        // On failure the invalid set is never passed; the found products are passed only when
        // failureWithKnownProducts is set.
        handler(failureWithKnownProducts ? std::optional<Products>(found) : std::nullopt, std::nullopt, failure);
      } else {
        handler(found, invalid, std::nullopt);
      }
    });
  }
};

struct LoggedEvent {
  std::string origin;
  std::string name;
  MSRParameters parameters;
};

class RecordingEvents : public MSRPurchaseEventLogger {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const MSRParameters& parameters) override {
    std::lock_guard lock(mutex);
    events.push_back({origin, name, parameters});
  }
  std::vector<LoggedEvent> take() {
    std::lock_guard lock(mutex);
    // Returns the gathered events and leaves the list empty in one locked step, so no event is
    // lost or taken twice.
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<LoggedEvent> events;
};

}  // namespace purchasestest
