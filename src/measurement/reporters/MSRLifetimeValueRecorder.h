#pragma once
// Keeps, per currency, the running sum of what the user has spent as the automatic user properties
// "_ltv_<CURRENCY>" (64-bit integers in millionths of the currency unit). The engine calls it for every
// event it handles, on the worker queue, before the event is written; it keeps no state of its own.
#include <cstdint>
#include <optional>

#include "measurement/events/MSREvent.h"

class MSRDatabase;
class MSRMonitor;

class MSRLifetimeValueRecorder {
 public:
  // NO only when a database step failed or the amount is out of the 64-bit range; YES otherwise, events it
  // ignores included. maxTrackedCurrencies: none reads the engine's configuration
  // ("measurement.lifetimevalue.max_currency_tracked").
  static bool recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event,
                                            std::optional<std::int32_t> maxTrackedCurrencies = std::nullopt,
                                            MSRMonitor* monitor = nullptr);
  // "_iap", or an e-commerce purchase event.
  static bool isPurchaseEvent(const MSREvent& event);
  // "ecommerce_purchase", "purchase" or "refund" (exact, case-sensitive).
  static bool isEcommercePurchaseEvent(const MSREvent& event);
};
