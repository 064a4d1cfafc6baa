/*
 * Holds the purchase links the application installs and fills any empty member whenever they are
 * read. The pair sits behind one mutex: MSRSetPurchasesLinks replaces it whole, and
 * MSRCurrentPurchasesLinks copies it under the lock and fills the gaps afterwards, so a caller
 * never gets an empty member.
 */
#include "measurement/purchases/MSRPurchasesLinks.h"

#include <mutex>

#include "measurement/core/MSRErrors.h"

namespace {

class NullProductsRequester final : public MSRProductsRequester {
 public:
  void requestProducts(const std::set<std::string>&, platform::dispatch::Queue queue, Handler handler) override {
    // With no valid queue or no handler there is nowhere to deliver the answer, so the request is
    // dropped and nothing is called.
    if (!queue.valid() || !handler) return;
    queue.async([handler = std::move(handler)] {
      handler(std::nullopt, std::nullopt, msr_errorWithCode(1, "Invalid product identifiers."));
    });
  }
};

class DroppingEventLogger final : public MSRPurchaseEventLogger {
 public:
  void logInternalEvent(const std::string&, const std::string&, const MSRParameters&) override {}
};

struct Installed {
  std::mutex mutex;
  MSRPurchasesLinks links;
};

Installed& installed() {
  // Allocated once and never freed, so the state is never destroyed while the process runs.
  static auto* state = new Installed();
  return *state;
}

}  // namespace

std::shared_ptr<MSRProductsRequester> MSRNullProductsRequester() {
  static auto* requester = new std::shared_ptr<MSRProductsRequester>(std::make_shared<NullProductsRequester>());
  return *requester;
}

void MSRSetPurchasesLinks(MSRPurchasesLinks links) {
  std::lock_guard lock(installed().mutex);
  installed().links = std::move(links);
}

MSRPurchasesLinks MSRCurrentPurchasesLinks() {
  static auto* dropping = new std::shared_ptr<MSRPurchaseEventLogger>(std::make_shared<DroppingEventLogger>());
  MSRPurchasesLinks links;
  {
    std::lock_guard lock(installed().mutex);
    links = installed().links;
  }
  // The fill happens on the copy, so the installed links keep their empty members.
  if (!links.events) links.events = *dropping;
  if (!links.products) links.products = MSRNullProductsRequester();
  return links;
}
