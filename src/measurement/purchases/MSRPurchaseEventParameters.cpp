/*
 * Builds a purchase event's parameters from a product, a transaction and the receipt's records.
 * The product supplies the price, value, quantity, currency and name. The receipt records of the
 * product then decide the kind of purchase. With no records the purchase is invalid. A single
 * non-subscription record makes it a consumable or non-consumable purchase. Otherwise exactly one
 * record must share the transaction's date, and that record chooses among non-renewing
 * subscription, paid period, free trial and introductory offer. Every path ends in `finish`, which
 * applies free or introductory pricing and drops any result that lacks one of the four required
 * keys.
 */
#include "measurement/purchases/MSRPurchaseEventParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/core/MSRMonitor.h"
#include "measurement/purchases/MSRPurchaseItemFilter.h"
#include "measurement/storage/MSRDigest.h"

namespace {

// Every flag is the integer 1. hasFlag accepts only an int64 equal to 1, so a flag stored with
// another type or value counts as absent.
MSRValue one() { return MSRValue(std::int64_t{1}); }

bool hasFlag(const MSRParameters& parameters, const char* name) {
  auto found = parameters.find(name);
  return found != parameters.end() && found->second.isInt64() && found->second.int64Value() == 1;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Two transaction IDs are the same only when both are known: a record missing one matches nothing.
bool sameID(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

// The renewal flag of a subscription record: a conversion when the record before it was a free trial.
void addSubscriptionRenewalFlag(MSRParameters& parameters, const std::vector<MSRInAppPurchaseItem>& records,
                                const MSRInAppPurchaseItem& item) {
  // A record whose original ID equals its own ID is a first purchase, so it gets no renewal flag.
  // If either ID is missing, sameID is false and the record is treated as a renewal.
  if (records.empty() || sameID(item.originalTransactionID, item.transactionID)) return;
  const MSRInAppPurchaseItem* previous = nullptr;
  // The loop starts at 1 because the oldest record has no predecessor. If the item is the oldest
  // record or is not found, previous stays null and the result is "sub_renew". For example, with
  // records [free trial, paid] and item = paid, the result is "sub_convert".
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i] == item) {
      previous = &records[i - 1];
      break;
    }
  }
  if (previous && previous->isFreeTrial()) {
    parameters.insert_or_assign("sub_convert", one());
  } else {
    parameters.insert_or_assign("sub_renew", one());
  }
}

// The list price survives as "original_price" only if a price was set. The value is forced to 0
// even when it was absent, so a zero-quantity free purchase still passes the required-key check.
void replaceByFreePrice(MSRParameters& parameters) {
  if (auto price = parameters.find("price"); price != parameters.end()) {
    parameters.insert_or_assign("original_price", price->second);
  }
  parameters.insert_or_assign("price_is_discounted", one());
  parameters.insert_or_assign("price", MSRValue(std::int64_t{0}));
  parameters.insert_or_assign("value", MSRValue(std::int64_t{0}));
}

}  // namespace

// For example, 1.2345678 scales to 1234567.8, which is not near a whole number, so it truncates to
// 1234567; -1.5 gives -1500000.
std::int64_t MSRPurchaseMicros(double amount) {
  // The store's prices are decimals; as doubles, 3 x 0.99 x 10^6 comes out a hair below 2970000. A result
  // within rounding noise of a whole number is that number, as decimal arithmetic would give it.
  double scaled = amount * 1000000.0;
  const double nearest = std::round(scaled);
  if (std::fabs(scaled - nearest) <= 1e-9 * std::max(1.0, std::fabs(scaled))) scaled = nearest;
  const double micros = std::trunc(scaled);
  // A NaN input yields 0. An infinite input reaches the range checks below and saturates.
  if (std::isnan(micros)) return 0;
  // 2^63 itself is not an int64; anything at or beyond it saturates instead of being undefined.
  if (micros >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (micros < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(micros);
}

std::int64_t MSRPurchaseValueMicros(double price, std::int64_t quantity) {
  // Quantity times price is scaled once, so the rounding snap applies to the total rather than to
  // the unit price.
  return MSRPurchaseMicros(static_cast<double>(quantity) * price);
}

std::int64_t MSRPurchaseDedupID(const std::string& originalTransactionID,
                                std::optional<std::uint64_t> webOrderLineItemID, const std::string& productID) {
  // For example, original ID "1000", web order line item 42 and product "com.x" hash the text
  // "100042com.x"; without the web order line item the text is "1000com.x".
  if (originalTransactionID.empty() || productID.empty()) return -1;
  std::string text = originalTransactionID;
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += productID;
  return msr_64LSBMD5(text);
}

std::optional<MSRParameters> MSRPurchaseEventParameters(const MSRStoreProduct* product,
                                                        const MSRStoreTransaction* transaction,
                                                        const std::vector<MSRInAppPurchaseItem>& receiptItems,
                                                        MSRMonitor* monitorOrNone) {
  MSRMonitor& monitor = monitorOrNone ? *monitorOrNone : MSRMeasurementMonitor();
  if (!product) {
    monitor.logWithLevel(8, 40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  const std::string& productID = product->productIdentifier;
  if (productID.empty()) {
    monitor.logWithLevel(8, 40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  if (!transaction) {
    monitor.logWithLevel(8, 40028, "IAP Transaction cannot be created from nil transaction");
    return std::nullopt;
  }

  // "value" and "quantity" exist only when the product has a price and the quantity is non-zero. A
  // product without a currency, or a priced zero-quantity purchase that is not free, therefore
  // ends as none in `finish`.
  MSRParameters parameters;
  const std::int64_t quantity = transaction->payment.quantity;
  parameters.insert_or_assign("product_id", MSRValue(productID));
  if (product->price) {
    parameters.insert_or_assign("price", MSRValue(MSRPurchaseMicros(*product->price)));
    if (quantity != 0) {
      parameters.insert_or_assign("value", MSRValue(MSRPurchaseValueMicros(*product->price, quantity)));
      parameters.insert_or_assign("quantity", MSRValue(quantity));
    }
  }
  if (product->currencyCode) parameters.insert_or_assign("currency", MSRValue(*product->currencyCode));
  if (product->localizedTitle) parameters.insert_or_assign("product_name", MSRValue(*product->localizedTitle));

  const std::optional<std::string>& transactionID = transaction->transactionIdentifier;
  const std::optional<std::string>& originalID = transaction->originalTransactionIdentifier;
  if (!nonEmpty(transactionID)) monitor.logWithLevel(8, 40003, "Transaction ID cannot be nil or empty.");
  // This is true only when both IDs are present and non-empty and they differ.
  const bool restoredOrRenewed = nonEmpty(transactionID) && nonEmpty(originalID) && *transactionID != *originalID;

  // A free-trial flag takes precedence over a discount. An introductory price with payment mode 2
  // is handled the same way as a free trial. Any other introductory price replaces the price, and
  // the value when the quantity is non-zero, and keeps the list price as "original_price". The
  // required keys are checked last, so invalid results can also be dropped.
  auto finish = [&](MSRParameters result) -> std::optional<MSRParameters> {
    if (hasFlag(result, "free_trial")) {
      replaceByFreePrice(result);
    } else if (hasFlag(result, "price_is_discounted") && product->introductoryPrice) {
      const MSRStoreProductDiscount& introductory = *product->introductoryPrice;
      if (introductory.paymentMode == 2) {
        replaceByFreePrice(result);
      } else if (introductory.price) {
        if (auto price = result.find("price"); price != result.end()) {
          result.insert_or_assign("original_price", price->second);
        }
        result.insert_or_assign("price", MSRValue(MSRPurchaseMicros(*introductory.price)));
        if (quantity != 0) {
          result.insert_or_assign("value", MSRValue(MSRPurchaseValueMicros(*introductory.price, quantity)));
        }
      }
    }
    for (const char* required : {"price", "value", "currency", "product_id"}) {
      if (!result.count(required)) return std::nullopt;
    }
    return result;
  };
  // The invalid variants start from the product's parameters only. They never carry "_did" or a
  // renewal flag.
  auto invalid = [&](bool subscription) {
    MSRParameters result = parameters;
    result.insert_or_assign("invalid", one());
    if (subscription) result.insert_or_assign("subscription", one());
    return finish(std::move(result));
  };

  // Records are filtered by product alone and sorted oldest first, so back() is the newest record
  // of this product.
  const std::vector<MSRInAppPurchaseItem> records =
      MSRFilterPurchaseItems(receiptItems, productID, std::nullopt).value_or(std::vector<MSRInAppPurchaseItem>{});
  if (records.empty()) {
    monitor.logWithLevel(8, 40020, "Transaction missing in receipt will be reported as invalid", productID);
    return invalid(false);
  }
  const MSRInAppPurchaseItem& newest = records.back();
  // A record without a purchase type counts as type 0, as the receipt's zero default would.
  const std::int64_t type = newest.purchaseType.value_or(0);
  // For example, a type-0 record (logged as non-consumable) reached through a transaction whose
  // original ID differs from its own ID is reported as invalid.
  if (type == 0 && restoredOrRenewed) {
    monitor.logWithLevel(8, 40005, "Restore/repurchase of non-consumable item will be reported as invalid");
    return invalid(false);
  }
  // A web order line item ID alone makes the record a subscription, whatever its type.
  const bool subscription = type == 2 || type == 3 || newest.webOrderLineItemID.has_value();

  if (records.size() == 1 && !subscription) {
    // If either ID of the single record is missing, sameID is false. The purchase then goes to the
    // consumable path below without "_did".
    if (sameID(newest.transactionID, newest.originalTransactionID)) {
      if (type == 1) monitor.logWithLevel(8, 40021, "Transaction of consumable item will be reported");
      if (type == 0) monitor.logWithLevel(8, 40022, "Transaction of non-consumable item will be reported");
      MSRParameters result = parameters;
      result.insert_or_assign("_did", MSRValue(MSRPurchaseDedupID(newest.originalTransactionID.value_or(""),
                                                                  std::nullopt, newest.productID.value_or(""))));
      return finish(std::move(result));
    }
    monitor.logWithLevel(8, 40007,
                         "Transaction with mismatched transaction ID and original transaction ID will be reported "
                         "as consumable");
    return finish(parameters);
  }

  // Without a transaction date there is no matching record. Dates match only when the parsed
  // receipt date equals the transaction date exactly.
  const std::vector<MSRInAppPurchaseItem> sameDate =
      transaction->transactionDate
          ? MSRFilterPurchaseItems(records, std::nullopt, transaction->transactionDate)
                .value_or(std::vector<MSRInAppPurchaseItem>{})
          : std::vector<MSRInAppPurchaseItem>{};
  if (sameDate.empty()) {
    if (subscription) {
      monitor.logWithLevel(8, 40023, "Subscription transaction missing in receipt will be reported as invalid",
                           productID);
      return invalid(true);
    }
    // Several records of the product and none of this purchase's date: nothing in the receipt backs it.
    monitor.logWithLevel(8, 40020, "Transaction missing in receipt will be reported as invalid", productID);
    return invalid(false);
  }
  // Two or more records with the same date are invalid and carry the subscription flag, even for a
  // type that is not a subscription.
  if (sameDate.size() >= 2) {
    monitor.logWithLevel(8, 40024, "Subscription transaction with duplicate transaction date will be reported as invalid",
                         productID, static_cast<std::int64_t>(sameDate.size()));
    return invalid(true);
  }

  const MSRInAppPurchaseItem& item = sameDate.front();
  MSRParameters result = parameters;
  // Type 2 gets the subscription flag unconditionally, and its dedup ID leaves out the web order
  // line item ID.
  if (type == 2) {
    result.insert_or_assign("subscription", one());
    result.insert_or_assign("_did", MSRValue(MSRPurchaseDedupID(item.originalTransactionID.value_or(""),
                                                                std::nullopt, item.productID.value_or(""))));
    monitor.logWithLevel(8, 40025, "Transaction of non-renewing subscription will be reported");
    return finish(std::move(result));
  }
  // Only a first purchase (matching IDs) is marked as a subscription; later periods go without the
  // mark.
  if (sameID(item.originalTransactionID, item.transactionID)) result.insert_or_assign("subscription", one());
  result.insert_or_assign("_did", MSRValue(MSRPurchaseDedupID(item.originalTransactionID.value_or(""),
                                                              item.webOrderLineItemID, item.productID.value_or(""))));
  if (!item.isFreeTrial() && !item.isIntroductoryOffer()) {
    monitor.logWithLevel(8, 40008, "Transaction of auto-renewable subscription will be reported");
    addSubscriptionRenewalFlag(result, records, item);
    return finish(std::move(result));
  }
  // A restored or renewed free trial keeps "free_trial", so `finish` still zeroes its price before
  // the reporter names it "_iapx".
  if (item.isFreeTrial()) {
    result.insert_or_assign("free_trial", one());
    if (restoredOrRenewed) {
      monitor.logWithLevel(8, 40011, "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
      result.insert_or_assign("invalid", one());
      return finish(std::move(result));
    }
    monitor.logWithLevel(8, 40009, "Transaction of free-trial auto-renewable subscription will be reported");
  }
  // A record that is both a free trial and an introductory offer gets both flags, and the
  // free-trial pricing in `finish` wins. A pure free trial gets no renewal flag.
  if (item.isIntroductoryOffer()) {
    result.insert_or_assign("price_is_discounted", one());
    addSubscriptionRenewalFlag(result, records, item);
    monitor.logWithLevel(8, 40018, "Transaction of introductory offer will be reported");
  }
  monitor.logWithLevel(8, 40010, "Transaction of auto-renewable subscription renewal will be reported");
  return finish(std::move(result));
}
