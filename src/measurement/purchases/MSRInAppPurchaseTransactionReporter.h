#pragma once
// Turns completed store purchases into measurement events: makes sure the products are known, reads the
// receipt's purchase records, classifies each transaction and logs one internal event of origin "auto" per
// transaction ("_iap", "_iapx", "_assr" or "_assc").
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/purchases/MSRInAppPurchaseProductCache.h"
#include "measurement/purchases/MSRPurchasesLinks.h"
#include "measurement/purchases/MSRStoreTypes.h"

class MSRMonitor;

// Where the receipt comes from; the defaults read this application's receipt (there is none here).
struct MSRReceiptSource {
  std::function<std::optional<std::string>()> readReceipt;  // the bytes, none when there is no receipt
  std::function<bool()> isSandboxReceipt;
  static MSRReceiptSource applicationReceipt();
};

class MSRInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<MSRInAppPurchaseTransactionReporter> {
 public:
  struct Dependencies {
    std::shared_ptr<MSRInAppPurchaseProductCache> productCache;  // none: the shared cache
    std::shared_ptr<MSRPurchaseEventLogger> events;              // none: the installed links at each event
    std::optional<MSRReceiptSource> receipt;                     // none: the application's receipt
    MSRMonitor* monitor = nullptr;                               // none: the process's monitor
  };

  static const std::shared_ptr<MSRInAppPurchaseTransactionReporter>& sharedInstance();
  static std::shared_ptr<MSRInAppPurchaseTransactionReporter> make(Dependencies dependencies);

  // Starts reporting the purchased transactions (after fetching products the cache does not know) on the
  // default global queue; returns at once.
  void paymentQueueUpdatedFilteredTransactions(std::vector<MSRStoreTransaction> transactions);
  // Reports on the calling thread.
  void reportTransactionsFromArray(const std::vector<MSRStoreTransaction>& transactions);

  // The MD5 hex of the identifier of a purchased transaction; none (logged) for no transaction or an
  // identifier that is missing, empty or only zeroes and dashes, and none (silently) for other states.
  static std::optional<std::string> transactionFingerprint(const MSRStoreTransaction* transaction,
                                                           MSRMonitor* monitor = nullptr);

  explicit MSRInAppPurchaseTransactionReporter(Dependencies dependencies);

 private:
  MSRMonitor& monitor() const;

  std::shared_ptr<MSRInAppPurchaseProductCache> productCache_;
  std::shared_ptr<MSRPurchaseEventLogger> events_;
  MSRReceiptSource receipt_;
  MSRMonitor* monitor_;
};
