/*
 * Caches store products by identifier, keeping valid products and invalid identifiers, with all
 * state guarded by a private serial queue. Reads go through onLockQueue. The requester is given
 * the lock queue, so its completion runs store there and then posts the caller's handler to the
 * caller's queue. sharedInstance is one process-wide cache built by make with its default
 * requester.
 */
#include "measurement/purchases/MSRInAppPurchaseProductCache.h"

const std::shared_ptr<MSRInAppPurchaseProductCache>& MSRInAppPurchaseProductCache::sharedInstance() {
  // The cache is heap-allocated and never freed, so it stays valid during static destruction.
  static auto* cache = new std::shared_ptr<MSRInAppPurchaseProductCache>(make());
  return *cache;
}

std::shared_ptr<MSRInAppPurchaseProductCache> MSRInAppPurchaseProductCache::make(
    std::shared_ptr<MSRProductsRequester> requester) {
  return std::make_shared<MSRInAppPurchaseProductCache>(std::move(requester));
}

MSRInAppPurchaseProductCache::MSRInAppPurchaseProductCache(std::shared_ptr<MSRProductsRequester> requester)
    : lockQueue_(platform::dispatch::Queue::serial(kMSRProductCacheQueueLabel)), requester_(std::move(requester)) {}

template <class F>
auto MSRInAppPurchaseProductCache::onLockQueue(F&& f) const {
  // Already on the lock queue (a handler of this cache asking again): a hop onto it would wait for itself.
  if (lockQueue_.isCurrent()) return f();
  // Blocks the caller until f has run on the lock queue and returns its result.
  return lockQueue_.syncResult(std::forward<F>(f));
}

std::optional<MSRStoreProduct> MSRInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& productIdentifier) const {
  return onLockQueue([&]() -> std::optional<MSRStoreProduct> {
    auto found = validProducts_.find(productIdentifier);
    if (found == validProducts_.end()) return std::nullopt;
    return found->second;
  });
}

bool MSRInAppPurchaseProductCache::isInvalidProductIdentifier(const std::string& productIdentifier) const {
  return onLockQueue([&] { return invalidProductIdentifiers_.count(productIdentifier) > 0; });
}

// store touches the maps without onLockQueue. It relies on running on the lock queue, which is the
// queue handed to the requester.
void MSRInAppPurchaseProductCache::store(const std::optional<MSRProductsRequester::Products>& products,
                                         const std::optional<std::set<std::string>>& invalid) {
  if (products) {
    // The order matters. An identifier present in both answers is added to valid, moved to
    // invalid, and then erased from invalid, so it ends up in neither.
    for (const auto& [identifier, product] : *products) validProducts_.insert_or_assign(identifier, product);
  }
  if (invalid) {
    for (const auto& identifier : *invalid) {
      validProducts_.erase(identifier);
      invalidProductIdentifiers_.insert(identifier);
    }
  }
  if (products) {
    for (const auto& entry : *products) invalidProductIdentifiers_.erase(entry.first);
  }
  // Past kMaxEntries in total, the cache is replaced by this answer alone.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
    validProducts_ = products.value_or(MSRProductsRequester::Products{});
    invalidProductIdentifiers_ = invalid.value_or(std::set<std::string>{});
  }
}

void MSRInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers, platform::dispatch::Queue queue,
    MSRProductsRequester::Handler handler) {
  // With an invalid queue or an empty handler, nothing is requested and the handler is never
  // called.
  if (!queue.valid() || !handler) return;
  // An injected requester is used if there is one, otherwise the current purchases links' products
  // requester.
  auto requester = requester_ ? requester_ : MSRCurrentPurchasesLinks().products;
  std::weak_ptr<MSRInAppPurchaseProductCache> weak = weak_from_this();
  requester->requestProducts(
      productIdentifiers, lockQueue_,
      [weak, queue, handler = std::move(handler)](std::optional<MSRProductsRequester::Products> products,
                                                  std::optional<std::set<std::string>> invalid,
                                                  std::optional<platform::Error> error) mutable {
        // The handler is posted even if the cache is gone, and it gets the requester's results
        // unchanged.
        if (auto self = weak.lock()) self->store(products, invalid);
        queue.async([handler = std::move(handler), products = std::move(products), invalid = std::move(invalid),
                     error = std::move(error)]() mutable {
          handler(std::move(products), std::move(invalid), std::move(error));
        });
      });
}
