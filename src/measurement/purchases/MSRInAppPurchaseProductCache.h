#pragma once
// The store products of purchases reported so far, and the identifiers the store called invalid. It only
// grows until an answer brings both to 101 or more entries together; then it restarts from that answer.
// Both collections are touched only on the serial lock queue.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "measurement/purchases/MSRPurchasesLinks.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr const char* kMSRProductCacheQueueLabel = "com.duzeva.zez.measurement.iap-cache";

class MSRInAppPurchaseProductCache : public std::enable_shared_from_this<MSRInAppPurchaseProductCache> {
 public:
  // The process-wide cache, asking the store through the installed links.
  static const std::shared_ptr<MSRInAppPurchaseProductCache>& sharedInstance();
  // A cache asking `requester`; none: the installed links' requester at the time of each request.
  static std::shared_ptr<MSRInAppPurchaseProductCache> make(std::shared_ptr<MSRProductsRequester> requester = {});

  std::optional<MSRStoreProduct> cachedProductForProductIdentifier(const std::string& productIdentifier) const;
  // Asks the store for the identifiers; the handler gets the answer as received, on `queue`. An invalid
  // queue or an empty handler does nothing.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                             platform::dispatch::Queue queue, MSRProductsRequester::Handler handler);
  bool isInvalidProductIdentifier(const std::string& productIdentifier) const;

  explicit MSRInAppPurchaseProductCache(std::shared_ptr<MSRProductsRequester> requester);

 private:
  static constexpr std::size_t kMaxEntries = 100;
  template <class F>
  auto onLockQueue(F&& f) const;
  void store(const std::optional<MSRProductsRequester::Products>& products,
             const std::optional<std::set<std::string>>& invalid);

  std::set<std::string> invalidProductIdentifiers_;      // lock queue only
  std::map<std::string, MSRStoreProduct> validProducts_;  // lock queue only
  platform::dispatch::Queue lockQueue_;
  std::shared_ptr<MSRProductsRequester> requester_;
};
