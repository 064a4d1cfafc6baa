/*
 * Turns store transactions into internal purchase events. paymentQueueUpdatedFilteredTransactions
 * keeps the purchased transactions that have a product ID and asks the product cache for any
 * product it lacks. It then runs reportTransactionsFromArray on the default global queue. That
 * method reads the receipt once, builds each transaction's parameters from the cached product and
 * the receipt's records, derives the event name from the parameters' flags and logs the event.
 * Each dependency left empty falls back to the shared cache, the currently installed links, the
 * application's receipt or the process's monitor. transactionFingerprint is a separate static
 * helper and shares no state with the reporting path.
 */
#include "measurement/purchases/MSRInAppPurchaseTransactionReporter.h"

#include <set>

#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRAEU.h"
#include "measurement/purchases/MSRPurchaseEventParameters.h"
#include "measurement/purchases/MSRReceiptReader.h"
#include "measurement/storage/MSRDigest.h"

// Both functions are evaluated at each call: the receipt file at the MSRAEU receipt URL is read
// anew, and the sandbox test is asked anew.
MSRReceiptSource MSRReceiptSource::applicationReceipt() {
  return {[] { return MSRReadReceiptFile(MSRAEU::appStoreRURL()); }, [] { return MSRAEU::isASRS(); }};
}

const std::shared_ptr<MSRInAppPurchaseTransactionReporter>& MSRInAppPurchaseTransactionReporter::sharedInstance() {
  // The heap-held shared_ptr is never deleted, so the shared reporter is not destroyed at process
  // exit. make({}) takes every default dependency.
  static auto* reporter = new std::shared_ptr<MSRInAppPurchaseTransactionReporter>(make({}));
  return *reporter;
}

std::shared_ptr<MSRInAppPurchaseTransactionReporter> MSRInAppPurchaseTransactionReporter::make(
    Dependencies dependencies) {
  return std::make_shared<MSRInAppPurchaseTransactionReporter>(std::move(dependencies));
}

MSRInAppPurchaseTransactionReporter::MSRInAppPurchaseTransactionReporter(Dependencies dependencies)
    : productCache_(dependencies.productCache ? std::move(dependencies.productCache)
                                              : MSRInAppPurchaseProductCache::sharedInstance()),
      events_(std::move(dependencies.events)),
      receipt_(dependencies.receipt ? std::move(*dependencies.receipt) : MSRReceiptSource::applicationReceipt()),
      monitor_(dependencies.monitor) {}

MSRMonitor& MSRInAppPurchaseTransactionReporter::monitor() const {
  // The fallback is looked up on every call, so a reporter built without a monitor always logs to
  // the process's current one.
  return monitor_ ? *monitor_ : MSRMeasurementMonitor();
}

std::optional<std::string> MSRInAppPurchaseTransactionReporter::transactionFingerprint(
    const MSRStoreTransaction* transaction, MSRMonitor* monitorOrNone) {
  MSRMonitor& monitor = monitorOrNone ? *monitorOrNone : MSRMeasurementMonitor();
  // The checks run in this order, and each failure ends the call. A state other than purchased is
  // rejected silently; only the later identifier checks log.
  if (!transaction) {
    monitor.logWithLevel(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (transaction->transactionState != kMSRStoreTransactionStatePurchased) return std::nullopt;
  const auto& identifier = transaction->transactionIdentifier;
  if (!identifier) {
    monitor.logWithLevel(2, 21015, "Transaction identifier is nil. Code", transaction->errorCode);
    return std::nullopt;
  }
  if (identifier->empty()) {
    monitor.logWithLevel(2, 21016, "Transaction identifier is empty. Code", transaction->errorCode);
    return std::nullopt;
  }
  // For example, "0000-0000" contains only '0' and '-', so it is rejected, while "1000-0" passes.
  if (identifier->find_first_not_of("0-") == std::string::npos) {
    monitor.logWithLevel(2, 21017, "Transaction identifier is only zeroes. Code", transaction->errorCode);
    return std::nullopt;
  }
  return msr_MD5String(*identifier);
}

void MSRInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    std::vector<MSRStoreTransaction> transactions) {
  std::vector<MSRStoreTransaction> kept;
  std::set<std::string> unknown;
  for (auto& transaction : transactions) {
    // A transaction is dropped when it is not purchased or when its payment has no product ID. All
    // other transactions are kept, even when their product is unknown.
    if (transaction.transactionState != kMSRStoreTransactionStatePurchased) continue;
    const std::string& productID = transaction.payment.productIdentifier;
    if (productID.empty()) continue;
    // Collecting IDs in a set asks for each unknown product once, even when several transactions
    // share it.
    if (!productCache_->cachedProductForProductIdentifier(productID)) unknown.insert(productID);
    kept.push_back(std::move(transaction));
  }
  if (kept.empty()) return;
  const auto globalQueue = platform::dispatch::Queue::global(platform::dispatch::QoS::Default);
  // The queued work holds only a weak reference, so it does not keep the reporter alive. If the
  // reporter is gone when the work runs, nothing is reported.
  std::weak_ptr<MSRInAppPurchaseTransactionReporter> weak = weak_from_this();
  if (unknown.empty()) {
    globalQueue.async([weak, kept = std::move(kept)] {
      if (auto self = weak.lock()) self->reportTransactionsFromArray(kept);
    });
    return;
  }
  productCache_->requestProductsWithProductIdentifiers(
      unknown, globalQueue,
      [weak, kept = std::move(kept)](std::optional<MSRProductsRequester::Products> products,
                                     std::optional<std::set<std::string>>, std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // The batch is dropped only when there is an error and no products came back. With a
        // partial answer the batch is still reported, and any transaction whose product is still
        // not cached gets no parameters in reportTransactionsFromArray and is skipped.
        if (error && (!products || products->empty())) {
          self->monitor().logWithLevel(1, 21027, "Cannot request product information. Error", *error);
          return;
        }
        self->reportTransactionsFromArray(kept);
      });
}

void MSRInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<MSRStoreTransaction>& transactions) {
  // The receipt's records belong to this run alone: runs of different batches may overlap.
  std::vector<MSRInAppPurchaseItem> purchaseItems;
  // When there is no reader, no receipt or an empty one, purchaseItems stays empty. The parameter
  // builder then finds no records and reports every transaction as invalid ("_iapx").
  if (auto receipt = receipt_.readReceipt ? receipt_.readReceipt() : std::nullopt; receipt && !receipt->empty()) {
    purchaseItems = MSRReceiptParsePurchaseItems(*receipt, monitor_).value_or(std::vector<MSRInAppPurchaseItem>{});
    monitor().logWithLevel(7, 21028, "Parsed purchase items from receipt");
  }
  // The logger is resolved once per run, so links installed in the middle of a run do not change
  // where that run's events go.
  auto events = events_ ? events_ : MSRCurrentPurchasesLinks().events;
  for (const auto& transaction : transactions) {
    const auto product = productCache_->cachedProductForProductIdentifier(transaction.payment.productIdentifier);
    auto parameters =
        MSRPurchaseEventParameters(product ? &*product : nullptr, &transaction, purchaseItems, monitor_);
    if (!parameters) continue;
    std::string name = "_iap";
    // Each erase also removes its building flag from the logged parameters. A later flag overrides
    // an earlier name, so "sub_convert" wins over "sub_renew", which wins over "invalid".
    if (parameters->erase("invalid")) {
      name = "_iapx";
      // The sandbox mark is added only to invalid ("_iapx") events.
      if (receipt_.isSandboxReceipt && receipt_.isSandboxReceipt()) {
        parameters->insert_or_assign("sandbox", MSRValue(std::int64_t{1}));
      }
    }
    if (parameters->erase("sub_renew")) name = "_assr";
    if (parameters->erase("sub_convert")) name = "_assc";
    events->logInternalEvent("auto", name, *parameters);
  }
}
