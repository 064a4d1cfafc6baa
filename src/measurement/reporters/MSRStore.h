#pragma once
// The application store's product records, behind an interface: this platform has no store, so the
// process's backend makes no products requests at all; tests install a scripted one.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// One product record as the store describes it.
struct MSRStoreProduct {
  std::string productIdentifier;
  platform::Value::Dict details;  // price, currency, title, ... as the store gives them
};

struct MSRStoreProductsResponse {
  std::vector<MSRStoreProduct> products;
  std::vector<std::string> invalidProductIdentifiers;
};

// Receives the answer of a platform products request, on a thread of the store's choosing.
class MSRStoreProductsRequestDelegate {
 public:
  virtual ~MSRStoreProductsRequestDelegate() = default;
  virtual void productsRequestDidReceiveResponse(const MSRStoreProductsResponse& response) = 0;
  virtual void requestDidFailWithError(const platform::Error& error) = 0;
};

// One platform products request; it holds its delegate weakly.
class MSRStoreProductsRequest {
 public:
  virtual ~MSRStoreProductsRequest() = default;
  virtual void setDelegate(std::weak_ptr<MSRStoreProductsRequestDelegate> delegate) = 0;
  virtual void start() = 0;
};

class MSRStoreBackend {
 public:
  virtual ~MSRStoreBackend() = default;
  // Empty when the platform makes no request for these identifiers.
  virtual std::shared_ptr<MSRStoreProductsRequest> makeProductsRequest(
      const std::set<std::string>& productIdentifiers) = 0;
};

// The process's store: none on this platform, so it makes no requests.
std::shared_ptr<MSRStoreBackend> MSRPlatformStoreBackend();
