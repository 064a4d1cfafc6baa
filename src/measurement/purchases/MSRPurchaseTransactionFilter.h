#pragma once
// The engine's duplicate filter for purchases: of a batch of store transactions it keeps the purchased ones
// whose fingerprint was not recorded before, and records the new fingerprints in the measurement database.
// The engine runs it on its worker queue and hands the result to the reporter on the default global queue.
#include <vector>

#include "measurement/purchases/MSRStoreTypes.h"

class MSRDatabase;
class MSRMonitor;

// Kept in input order. A transaction without a fingerprint, or whose fingerprint cannot be stored, is kept
// (it cannot be checked for duplicates); one already recorded is dropped.
std::vector<MSRStoreTransaction> MSRFilterPurchaseTransactions(MSRDatabase& database,
                                                               const std::vector<MSRStoreTransaction>& transactions,
                                                               MSRMonitor* monitor = nullptr);
