/*
 * Turns the first answer of a store products request, a response or a failure, into one call of a
 * stored handler on a stored queue. requestProductsWithProductIdentifiers builds the instance
 * through a backend. requestWithQueue then stores the handler and queue under the mutex and starts
 * the store request with this instance as its weak delegate. Either delegate callback moves the
 * handler and queue out through takeCompletion, so a later callback finds nothing, and posts the
 * handler; clearInstance runs after it and drops the store request.
 */
#include "measurement/reporters/MSRProductsRequest.h"

#include "measurement/storage/MSRError.h"

namespace {

class NoStoreBackend final : public MSRStoreBackend {
 public:
  std::shared_ptr<MSRStoreProductsRequest> makeProductsRequest(const std::set<std::string>&) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<MSRStoreBackend> MSRPlatformStoreBackend() {
  // This is allocated once and never destroyed, so it survives static destruction. This backend
  // makes no store requests, so callers that pass no backend always get error 1.
  static auto* backend = new std::shared_ptr<MSRStoreBackend>(std::make_shared<NoStoreBackend>());
  return *backend;
}

void MSRProductsRequest::requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                               platform::dispatch::Queue queue,
                                                               CompletionHandler handler,
                                                               std::shared_ptr<MSRStoreBackend> backend) {
  if (!queue.valid() || !handler) return;
  if (!backend) backend = MSRPlatformStoreBackend();
  auto instance = initWithProductIdentifiers(productIdentifiers, *backend);
  // Even this failure is reported asynchronously on the caller's queue, never inside this call.
  if (!instance) {
    queue.async([handler = std::move(handler)] {
      handler(std::nullopt, std::nullopt, msr_errorWithCode(1, "Invalid product identifiers."));
    });
    return;
  }
  // The wrapper holds the instance until the caller's handler has run.
  instance->requestWithQueue(queue, [handler = std::move(handler), instance](const auto& products,
                                                                             const auto& invalid, const auto& error) {
    handler(products, invalid, error);
    (void)instance;
  });
}

std::shared_ptr<MSRProductsRequest> MSRProductsRequest::initWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers, MSRStoreBackend& backend) {
  auto request = backend.makeProductsRequest(productIdentifiers);
  if (!request) return nullptr;
  return std::shared_ptr<MSRProductsRequest>(new MSRProductsRequest(std::move(request)));
}

void MSRProductsRequest::requestWithQueue(platform::dispatch::Queue queue, CompletionHandler handler) {
  if (!queue.valid() || !handler) return;
  std::shared_ptr<MSRStoreProductsRequest> request;
  {
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(handler);
    queue_ = std::move(queue);
    request = productsRequest_;
  }
  // After clearInstance there is no store request, so the handler just stored waits for a callback
  // that this instance never starts.
  if (!request) return;
  // The delegate link is weak, so the store request does not keep this instance alive; only the
  // wrapper handler that captures it does.
  request->setDelegate(weak_from_this());
  request->start();
}

bool MSRProductsRequest::takeCompletion(CompletionHandler& handler, platform::dispatch::Queue& queue) {
  std::lock_guard lock(mutex_);
  // Both are present only between requestWithQueue and the first callback. A second callback, or
  // one after clearInstance, gets false, so each stored handler runs at most once.
  if (!completionHandler_ || !queue_.valid()) return false;
  handler = std::move(completionHandler_);
  queue = std::move(queue_);
  // The members are reset explicitly because moved-from functions and queues are left in a valid
  // but unspecified state.
  completionHandler_ = nullptr;
  queue_ = {};
  return true;
}

void MSRProductsRequest::productsRequestDidReceiveResponse(const MSRStoreProductsResponse& response) {
  CompletionHandler handler;
  platform::dispatch::Queue queue;
  if (!takeCompletion(handler, queue)) return;
  Products products;
  for (const auto& product : response.products) {
    // Products with an empty identifier are dropped, and for a duplicate identifier the later
    // product wins.
    if (!product.productIdentifier.empty()) products.insert_or_assign(product.productIdentifier, product);
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(), response.invalidProductIdentifiers.end());
  std::weak_ptr<MSRProductsRequest> weak = weak_from_this();
  // The handler runs on the caller's queue with no lock held. The self lock keeps the instance
  // alive while the handler runs, and clearInstance runs only after the handler.
  queue.async([weak, handler = std::move(handler), products = std::move(products), invalid = std::move(invalid)] {
    auto self = weak.lock();
    handler(products, invalid, std::nullopt);
    if (self) self->clearInstance();
  });
}

void MSRProductsRequest::requestDidFailWithError(const platform::Error& error) {
  CompletionHandler handler;
  platform::dispatch::Queue queue;
  if (!takeCompletion(handler, queue)) return;
  std::weak_ptr<MSRProductsRequest> weak = weak_from_this();
  queue.async([weak, handler = std::move(handler), error] {
    auto self = weak.lock();
    handler(std::nullopt, std::nullopt, error);
    if (self) self->clearInstance();
  });
}

void MSRProductsRequest::clearInstance() {
  std::lock_guard lock(mutex_);
  productsRequest_.reset();
  completionHandler_ = nullptr;
  queue_ = {};
}
