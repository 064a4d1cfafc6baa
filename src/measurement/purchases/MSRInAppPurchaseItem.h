#pragma once
// One in-app purchase record of the store receipt. Every field is optional: a record carries what the
// receipt gave for it.
#include <cstdint>
#include <optional>
#include <string>

struct MSRInAppPurchaseItem {
  bool freeTrial = false;          // attribute 1713
  bool introductoryOffer = false;  // attribute 1719
  std::optional<std::string> subscriptionExpirationDateIA5String;  // 1708
  std::optional<std::string> productID;                             // 1702
  std::optional<std::string> originalTransactionID;                 // 1705
  std::optional<std::string> transactionID;                         // 1703
  std::optional<std::uint64_t> webOrderLineItemID;                  // 1711
  std::optional<std::string> originalPurchaseDateIA5String;         // 1706
  std::optional<std::string> purchaseDateIA5String;                 // 1704
  std::optional<std::string> cancellationDateIA5String;             // 1712
  // 0 non-consumable, 1 consumable, 2 non-renewing subscription, 3 auto-renewable subscription.
  std::optional<std::int64_t> purchaseType;  // 1707

  bool isFreeTrial() const { return freeTrial; }
  bool isIntroductoryOffer() const { return introductoryOffer; }
  bool operator==(const MSRInAppPurchaseItem&) const = default;
};
