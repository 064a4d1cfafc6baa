#pragma once
// Picks the receipt records of a product and/or a purchase date and orders them oldest first.
#include <optional>
#include <string>
#include <vector>

#include "measurement/purchases/MSRInAppPurchaseItem.h"

// Seconds since 1970 of a receipt date "yyyy-MM-ddTHH:mm:ss" followed by "Z" or "+hh:mm"/"-hh:mm" (or
// "+hhmm"); none for anything else.
std::optional<double> MSRParseReceiptDate(const std::string& text);

// With a date and a non-empty product ID, the items of both; with one of them, the items of that one.
// None for an empty list or when neither is given. Sorted by purchase date, oldest first (records with the
// same or no readable date keep their receipt order, those without a date first).
std::optional<std::vector<MSRInAppPurchaseItem>> MSRFilterPurchaseItems(
    const std::vector<MSRInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    std::optional<double> purchaseDate);
