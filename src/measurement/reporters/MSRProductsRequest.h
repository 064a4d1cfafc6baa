#pragma once
// One products request to the store: the answer becomes a dictionary keyed by product identifier and the
// set of identifiers the store did not recognise, handed once to a handler on the caller's queue. The
// request keeps itself alive until the handler has run.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "measurement/reporters/MSRStore.h"
#include "platform/dispatch/Dispatch.h"

class MSRProductsRequest : public MSRStoreProductsRequestDelegate,
                           public std::enable_shared_from_this<MSRProductsRequest> {
 public:
  using Products = std::map<std::string, MSRStoreProduct>;
  // Products and invalid identifiers on success; an error (and neither collection) on failure.
  using CompletionHandler = std::function<void(const std::optional<Products>& products,
                                               const std::optional<std::set<std::string>>& invalidIdentifiers,
                                               const std::optional<platform::Error>& error)>;

  // Does nothing without a valid queue or a handler. When the store makes no request for the identifiers,
  // the handler gets error 1, "Invalid product identifiers.". backend: empty means the process's store.
  static void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                    platform::dispatch::Queue queue, CompletionHandler handler,
                                                    std::shared_ptr<MSRStoreBackend> backend = nullptr);

  // Empty when the store makes no request.
  static std::shared_ptr<MSRProductsRequest> initWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                                        MSRStoreBackend& backend);
  void requestWithQueue(platform::dispatch::Queue queue, CompletionHandler handler);

  void productsRequestDidReceiveResponse(const MSRStoreProductsResponse& response) override;
  void requestDidFailWithError(const platform::Error& error) override;
  void clearInstance();

 private:
  explicit MSRProductsRequest(std::shared_ptr<MSRStoreProductsRequest> request) : productsRequest_(std::move(request)) {}
  // The stored handler and queue, taken out so that only the first answer gets them.
  bool takeCompletion(CompletionHandler& handler, platform::dispatch::Queue& queue);

  std::mutex mutex_;
  std::shared_ptr<MSRStoreProductsRequest> productsRequest_;
  CompletionHandler completionHandler_;
  platform::dispatch::Queue queue_;
};
