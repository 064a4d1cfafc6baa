/*
 * Drops purchases whose fingerprint the database already holds, and records the fingerprints of
 * new purchases. Transactions that are not purchased are left out. A purchase is kept whenever it
 * cannot be checked: when it has no fingerprint or when saving the fingerprint fails.
 */
#include "measurement/purchases/MSRPurchaseTransactionFilter.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/purchases/MSRInAppPurchaseTransactionReporter.h"
#include "measurement/storage/MSRDatabase.h"

std::vector<MSRStoreTransaction> MSRFilterPurchaseTransactions(MSRDatabase& database,
                                                               const std::vector<MSRStoreTransaction>& transactions,
                                                               MSRMonitor* monitorOrNone) {
  MSRMonitor& monitor = monitorOrNone ? *monitorOrNone : MSRMeasurementMonitor();
  std::vector<MSRStoreTransaction> kept;
  for (const auto& transaction : transactions) {
    // Transactions that are not purchased are dropped here silently, before any fingerprint work.
    if (transaction.transactionState != kMSRStoreTransactionStatePurchased) continue;
    const std::string& productID = transaction.payment.productIdentifier;
    const auto fingerprint = MSRInAppPurchaseTransactionReporter::transactionFingerprint(&transaction, &monitor);
    // A missing fingerprint is logged twice: once inside transactionFingerprint and once here.
    if (!fingerprint || fingerprint->empty()) {
      monitor.logWithLevel(2, 23139,
                           "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. "
                           "Product ID",
                           productID);
      kept.push_back(transaction);
      continue;
    }
    auto inserted = database.insertIfNotDuplicatePurchaseFingerprint(*fingerprint);
    // The call either fails, which keeps the purchase unchecked, or returns false for a
    // fingerprint already stored, which drops it. A true result means first sight: the fingerprint
    // is now stored, so any later call drops this purchase.
    if (!inserted) {
      monitor.logWithLevel(1, 23140,
                           "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. "
                           "Product ID, error",
                           productID, inserted.error());
      kept.push_back(transaction);
    } else if (!*inserted) {
      monitor.logWithLevel(4, 23141, "Purchase is a duplicate and will not be reported. Product ID", productID);
    } else {
      kept.push_back(transaction);
    }
  }
  return kept;
}
