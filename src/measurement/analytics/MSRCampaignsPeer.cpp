/*
 * Connects the engine's campaign hooks to a deep-link handler. The handler is built lazily from
 * the shared engine's scheduler and persisted config. Every call first asks for the handler.
 * Before the engine exists there is none: links are ignored and deferred deep links are refused.
 * It also turns a user activity into a deep-link string.
 */
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/reporters/MSRDeepLinkHandler.h"
#include "measurement/reporters/MSRLinkURL.h"

namespace {

// Campaign links, handled by a deep-link handler over the engine's worker queue and persisted state. The
// handler is made on first use, on the worker queue, once the engine exists.
class CampaignsPeer final : public MSRMeasurementCampaigns {
 public:
  void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<std::int64_t> clickTimestampMillis,
                                  double eventTimestampSeconds, const MSRParameters& extraParameters) override {
    const auto link = MSRLinkURL::parse(url);
    const auto current = handler();
    // An unparsable URL, or no handler yet, makes the call a no-op.
    if (!link || !current) return;
    platform::Value::Dict extras;
    // The extra parameters are unwrapped to plain values for the handler.
    for (const auto& [name, value] : extraParameters) extras.emplace(name, value.value());
    std::optional<platform::Value> click;
    // The click time is passed only when given, still in milliseconds.
    if (clickTimestampMillis) click = platform::Value(*clickTimestampMillis);
    current->handleOpenURLOnWorkerQueue(*link, click, eventTimestampSeconds, extras);
  }
  bool shouldAllowRequestDeferredDeepLink() override {
    const auto current = handler();
    return current && current->shouldAllowRequestDeferredDeepLink();
  }
  void requestDeferredDeepLink() override {
    if (const auto current = handler()) current->requestDeferredDeepLink();
  }

 private:
  std::shared_ptr<MSRDeepLinkHandler> handler() {
    // Once made, the handler is kept. A call made before the engine exists builds nothing, and a
    // later call tries again.
    if (handler_) return handler_;
    const auto engine = MSRAssembledEngine();
    if (!engine) return nullptr;
    MSRDeepLinkHandler::Dependencies dependencies;
    dependencies.scheduler = &engine->scheduler();
    dependencies.persistedConfig = engine->persistedConfig();
    handler_ = MSRDeepLinkHandler::make(std::move(dependencies));
    return handler_;
  }
  std::shared_ptr<MSRDeepLinkHandler> handler_;  // worker queue only
};

}  // namespace

std::shared_ptr<MSRMeasurementCampaigns> MSRMakeCampaignsPeer() { return std::make_shared<CampaignsPeer>(); }

std::optional<std::string> MSRDeepLinkFromUserActivity(const std::string& activityType, const std::string& webpageURL) {
  const auto link = MSRDeepLinkHandler::deepLinkFromUserActivity(MSRUserActivity{activityType, webpageURL});
  // Empty when the activity yields no deep link.
  if (!link) return std::nullopt;
  return link->absoluteString();
}
