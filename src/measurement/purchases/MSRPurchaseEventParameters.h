#pragma once
// The parameters of a purchase event: the product's price, quantity, currency and name, and what the
// receipt's records say about the purchase (consumable, non-consumable, subscription start, free trial,
// introductory offer, renewal, conversion, or not backed by the receipt).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement/events/MSRValue.h"
#include "measurement/purchases/MSRInAppPurchaseItem.h"
#include "measurement/purchases/MSRStoreTypes.h"

class MSRMonitor;

// Amounts in millionths of the currency unit, truncated toward zero and held within the signed 64-bit range
// (a value that is not a number gives 0).
std::int64_t MSRPurchaseMicros(double amount);
std::int64_t MSRPurchaseValueMicros(double price, std::int64_t quantity);

// -1 when either ID is empty; else the last 8 bytes of the MD5 of original ID + web order line item ID (its
// decimal text, when there is one) + product ID, read as a big-endian signed integer.
std::int64_t MSRPurchaseDedupID(const std::string& originalTransactionID,
                                std::optional<std::uint64_t> webOrderLineItemID, const std::string& productID);

// None when there is no product, no product ID or no transaction, or when the result lacks one of "price",
// "value", "currency" and "product_id". The result may carry the building flags "invalid", "sub_renew" and
// "sub_convert", which the reporter turns into the event's name. A monitor of none logs to the process's.
std::optional<MSRParameters> MSRPurchaseEventParameters(const MSRStoreProduct* product,
                                                        const MSRStoreTransaction* transaction,
                                                        const std::vector<MSRInAppPurchaseItem>& receiptItems,
                                                        MSRMonitor* monitor = nullptr);
