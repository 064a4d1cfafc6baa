/*
 * Keeps a running total of purchase values per currency as "auto" user attributes named "_ltv_"
 * followed by the upper-cased currency code. recordLifetimeValueToDatabase checks the event's
 * currency and value and turns the value into an integer amount: micro-units for ecommerce
 * purchases and refunds, whole units for "_iap". It adds the amount to the stored total with
 * wrapping arithmetic. If the currency is new and the limit is reached, it evicts one existing
 * total, then upserts the result. Skipped input returns true; out-of-range values and database
 * failures return false.
 */
#include "measurement/reporters/MSRLifetimeValueRecorder.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cmath>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/identity/MSREngineLinks.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"

namespace {

constexpr const char* kLifetimeValuePrefix = "_ltv_";

// Uses the root locale, so case mapping does not depend on the device's language; "usd" gives
// "USD".
std::string upperCased(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Doubles outside [-2^63, 2^63) (and NaN) have no 64-bit integer; converting them would be undefined.
bool fitsInt64(double value) { return value >= -0x1p63 && value < 0x1p63; }

// Adds modulo 2^64 instead of overflowing, so INT64_MAX plus 1 gives INT64_MIN.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Wraps the same way: INT64_MIN stays INT64_MIN.
std::int64_t wrappingNegate(std::int64_t a) {
  return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a));
}

// The stored sum as an integer; a double that somebody else stored is truncated, within the 64-bit range.
std::int64_t storedAmount(const platform::Value& value) {
  // NaN gives 0, 1e300 gives INT64_MAX and 12.9 gives 12; values that are not doubles go through
  // integerValue.
  if (auto d = value.isDouble() ? value.number() : std::nullopt) {
    if (std::isnan(*d)) return 0;
    if (!fitsInt64(*d)) return *d < 0 ? INT64_MIN : INT64_MAX;
    return static_cast<std::int64_t>(*d);
  }
  return value.integerValue();
}

}  // namespace

bool MSRLifetimeValueRecorder::isEcommercePurchaseEvent(const MSREvent& event) {
  const auto& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool MSRLifetimeValueRecorder::isPurchaseEvent(const MSREvent& event) {
  return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event,
                                                             std::optional<std::int32_t> maxTrackedCurrencies,
                                                             MSRMonitor* monitor) {
  MSRMonitor& log = monitor ? *monitor : MSRMeasurementMonitor();
  // Events that are not purchases need no recording and count as success.
  if (!isPurchaseEvent(event)) return true;
  const auto& parameters = event.parameters();

  auto currencyIt = parameters.find("currency");
  const std::string* currency = currencyIt == parameters.end() ? nullptr : currencyIt->second.stringValue();
  // The code must have exactly 3 UTF-16 units; a missing, non-string or "US" currency is logged
  // and skipped with true.
  if (!currency || icu::UnicodeString::fromUTF8(*currency).length() != 3) {
    log.logWithLevel(1, 22000, "Cannot record transaction with invalid currency code",
                     currencyIt == parameters.end() ? MSRMonitorContext() : MSRMonitorContext(currencyIt->second.value()));
    return true;
  }
  auto valueIt = parameters.find("value");
  // Only double or 64-bit integer values are accepted; anything else is logged and skipped with
  // true.
  if (valueIt == parameters.end() || !(valueIt->second.isDouble() || valueIt->second.isInt64())) {
    log.logWithLevel(1, 22001, "Cannot record transaction with invalid transaction value",
                     valueIt == parameters.end() ? MSRMonitorContext() : MSRMonitorContext(valueIt->second.value()));
    return true;
  }
  const MSRValue& value = valueIt->second;
  const double x = value.isDouble() ? value.doubleValue() : static_cast<double>(value.int64Value());

  std::int64_t amount = 0;
  if (isEcommercePurchaseEvent(event)) {
    // Adding just under one half before truncating rounds to the nearest integer, with halves
    // going away from zero. A value of 9.99 gives 9990000 even when the product lands slightly off
    // that number.
    const double product = x * 1000000.0;
    const double m = std::trunc(product + std::copysign(0.49999999999999994, product));
    if (!fitsInt64(m)) {
      log.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<std::int64_t>(m);
    // Refunds subtract from the total, so a refund of 9.99 adds -9990000.
    if (event.name() == "refund") amount = wrappingNegate(amount);
  } else {
    // "_iap" values are truncated to whole units without scaling: 3.99 gives 3 and -3.99 gives -3.
    const double m = std::trunc(x);
    if (!fitsInt64(m)) {
      log.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<std::int64_t>(m);
  }

  // For example, a currency of "eur" gives the attribute name "_ltv_EUR".
  const std::string name = kLifetimeValuePrefix + upperCased(*currency);
  auto all = database.allLifetimeValueUserAttributes();
  if (!all.ok()) {
    log.logWithLevel(1, 22003, "Failed to query all Lifetime Value User properties. Error", all.error());
    return false;
  }
  // The listing matches with SQL LIKE, where "_" stands for any character: only names that really begin
  // with the prefix are currency totals, so an ordinary property such as "xltvy" is neither counted nor
  // evicted.
  std::erase_if(*all, [](const MSRDatabaseUserAttribute& attribute) {
    return attribute.name.rfind(kLifetimeValuePrefix, 0) != 0;
  });

  // A currency with no stored total starts from this event's amount.
  std::int64_t total = amount;
  bool found = false;
  for (const auto& attribute : *all) {
    if (attribute.name == name) {
      total = wrappingAdd(storedAmount(attribute.value), amount);
      found = true;
      break;
    }
  }
  // A total that already exists never causes an eviction. A new currency evicts the last entry of
  // the listing once the number of listed totals has reached the limit; with a limit of 0 and no
  // totals, nothing is evicted.
  if (!found) {
    const std::int32_t limit =
        maxTrackedCurrencies ? *maxTrackedCurrencies : MSREngineRemoteConfig()->settings().maxTrackedCurrencies();
    if (!all->empty() && static_cast<std::int64_t>(all->size()) >= limit) {
      const std::string evicted = all->back().name;
      auto deleted = database.deleteUserAttributeWithName(evicted);
      if (!deleted.ok()) {
        log.logWithLevel(1, 22004, "Unable to delete Lifetime Value User property. Name, error",
                         MSRUserPropertyNameDisplayString(evicted), deleted.error());
        return false;
      }
    }
  }

  // Upserted as an "auto" attribute, stamped with the current wall-clock time.
  MSRDatabaseUserAttribute attribute{"auto", name, platform::Value(total), platform::clock::wallTime()};
  auto stored = database.updateUserAttribute(attribute);
  if (!stored.ok()) {
    log.logWithLevel(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
                     MSRUserPropertyNameDisplayString(name), stored.error());
    return false;
  }
  log.logWithLevel(7, 22006, "Lifetime value has been updated in database", name);
  return true;
}
