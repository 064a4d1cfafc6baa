#pragma once
// What in-app purchase reporting needs from outside this library: the analytics entry that records its
// events, and the store's products request. The application installs them once (MSRSetPurchasesLinks);
// until then events go nowhere and every products request fails with code 1, as on a system without a
// store.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "measurement/events/MSRValue.h"
#include "measurement/purchases/MSRStoreTypes.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"

// The analytics entry's internal event (origin, name, parameters), queued for recording.
class MSRPurchaseEventLogger {
 public:
  virtual ~MSRPurchaseEventLogger() = default;
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const MSRParameters& parameters) = 0;
};

// One products request of the store: the products by identifier (empty identifiers left out), the
// identifiers the store did not know, or an error with neither. The handler runs once, on `queue`.
class MSRProductsRequester {
 public:
  using Products = std::map<std::string, MSRStoreProduct>;
  using Handler = std::function<void(std::optional<Products>, std::optional<std::set<std::string>>,
                                     std::optional<platform::Error>)>;
  virtual ~MSRProductsRequester() = default;
  virtual void requestProducts(const std::set<std::string>& productIdentifiers, platform::dispatch::Queue queue,
                               Handler handler) = 0;
};

// The requester of a system without a store: every request answers code 1, "Invalid product identifiers.".
std::shared_ptr<MSRProductsRequester> MSRNullProductsRequester();

struct MSRPurchasesLinks {
  std::shared_ptr<MSRPurchaseEventLogger> events;      // empty: events are dropped
  std::shared_ptr<MSRProductsRequester> products;      // empty: MSRNullProductsRequester()
};

void MSRSetPurchasesLinks(MSRPurchasesLinks links);
// The links installed now, with the empty members filled by their stand-ins (events: a logger that drops).
MSRPurchasesLinks MSRCurrentPurchasesLinks();
