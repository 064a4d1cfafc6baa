#pragma once
// What the engine reads of the application store's products, payments and transactions. This platform has
// no store: the values come from whatever backend the application connects (none by default, so nothing is
// ever reported), and tests script them.
#include <cstdint>
#include <optional>
#include <string>

struct MSRStoreProductDiscount {
  std::optional<double> price;   // the store's decimal price as a double
  std::int64_t paymentMode = 0;  // 0 pay as you go, 1 pay up front, 2 free trial
};

struct MSRStoreProduct {
  std::string productIdentifier;
  std::optional<double> price;               // the store's decimal price as a double
  std::optional<std::string> currencyCode;   // of the price locale
  std::optional<std::string> localizedTitle;
  std::optional<MSRStoreProductDiscount> introductoryPrice;
};

struct MSRStorePayment {
  std::string productIdentifier;
  std::int64_t quantity = 1;
};

inline constexpr std::int64_t kMSRStoreTransactionStatePurchasing = 0;
inline constexpr std::int64_t kMSRStoreTransactionStatePurchased = 1;

struct MSRStoreTransaction {
  std::int64_t transactionState = kMSRStoreTransactionStatePurchased;
  std::optional<std::string> transactionIdentifier;
  std::optional<std::string> originalTransactionIdentifier;  // of the original transaction, when there is one
  std::optional<double> transactionDate;                     // seconds since 1970
  MSRStorePayment payment;
  std::int64_t errorCode = 0;
};
