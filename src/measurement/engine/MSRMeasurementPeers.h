#pragma once
// What the measurement engine asks of the components around it that live in other libraries (the public
// analytics facade, upload scheduling, conditional user properties, event editing, lifetime value, the
// screen-view, campaign, search-ad and ad-signal reporters). Each is a small abstract class; the engine
// holds them in MSRMeasurementPeers and treats an empty pointer as "not there", with the behaviour noted
// beside each method. Every call arrives on the engine's worker queue unless noted otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRValue.h"
#include "measurement/script-runtime/MSRPEvent.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class MSRDatabase;

// The public analytics entry (the facade's shared state and its event entry points).
class MSRMeasurementFacade {
 public:
  virtual ~MSRMeasurementFacade() = default;
  // When the analytics library was loaded, seconds since 1970.
  virtual double loadTimestamp() = 0;
  // Queues a non-public event for recording; it comes back through handleEventOnWorkerQueue later.
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const MSRParameters& parameters) = 0;
  // Sets (or, with none, clears) an internal user property of origin "auto".
  virtual void setInternalUserProperty(const std::string& name, const std::optional<platform::Value>& value) = 0;
  // Hands a recorded event to the application's event listeners.
  virtual void notifyEventListeners(const MSREvent& event) = 0;

  // Whether collection was deferred (none: never decided).
  virtual std::optional<bool> deferredAnalyticsCollection() = 0;
  virtual void setDeferredAnalyticsCollection(std::optional<bool> deferred) = 0;
  virtual bool needFirstOpenAfterReset() = 0;
  virtual void removeNeedFirstOpenAfterReset() = 0;
  virtual std::int64_t resetRetryCount() = 0;
  virtual void setResetRetryCount(std::int64_t count) = 0;
  virtual std::optional<std::string> appInstanceIDAfterReset() = 0;
  virtual void clearAppInstanceIDAfterReset() = 0;
  virtual bool deferredResetOnDeniedConsent() = 0;
  virtual void removeDeferredResetOnDeniedConsent() = 0;
  virtual void removeStartUpConsentSettings() = 0;
  // Consent settings kept by the facade for the start-up choice of the settings in force.
  virtual platform::Value::Dict consentSettings3P() = 0;
  virtual platform::Value::Dict consentSettings1PStart() = 0;
  virtual void clearConsent() = 0;
  virtual void persistConsentSettings(const platform::Value::Dict& settings, std::int64_t source) = 0;
  // The application's choice about ad personalisation: a boolean number, or none when it made none.
  virtual std::optional<platform::Value> shouldDisableAdPersonalization() = 0;
  // Queues the block on the public API's operation queue (any thread); by default it runs at once.
  virtual void queueOperation(std::function<void()> block) { block(); }
};

// Upload scheduling, upload and the configuration fetch. Not connected: nothing is scheduled, sent or
// fetched, and the network is never ready. The assembled engine connects its upload through MSRUploadPeer.
class MSRMeasurementUploadScheduler {
 public:
  virtual ~MSRMeasurementUploadScheduler() = default;
  virtual void updateSchedule() = 0;
  virtual void fetchRemoteConfig() {}
  virtual void uploadData() {}
  // Connected, and no request in flight.
  virtual bool isNetworkReadyForRequest() { return false; }
  virtual bool isNetworkRequestPending() { return false; }
  virtual void setNetworkRequestPending(bool) {}
  // Seconds since boot; 0 lifts the suspension of uploads.
  virtual void setSuspendedUploadTimestamp(double) {}
};

// The conditional user properties' reaction to a logged event. Answers the events its triggers produced,
// or none when processing failed. Not connected: no events are produced.
class MSRMeasurementConditionalUserProperties {
 public:
  virtual ~MSRMeasurementConditionalUserProperties() = default;
  virtual std::optional<std::vector<MSREvent>> processEventOnWorkerQueue(const MSREvent& event) = 0;
};

// The event-editing rules of the downloaded configuration.
struct MSRMeasurementEditOutcome {
  std::optional<platform::Error> error;  // the rules failed: the unedited event is stored
  std::optional<MSRPEvent> outputEvent;  // set when the rules edited the event
  std::vector<MSRPEvent> eventsToLog;    // events the rules created
};
class MSRMeasurementEventEditor {
 public:
  virtual ~MSRMeasurementEventEditor() = default;
  // None while no program is loaded: the event is stored as it is.
  virtual std::optional<MSRMeasurementEditOutcome> handleEvent(const MSRPEvent& event) = 0;
};

// Lifetime value of purchases. Not connected: no event is a purchase.
class MSRMeasurementLifetimeValue {
 public:
  virtual ~MSRMeasurementLifetimeValue() = default;
  virtual bool isPurchaseEvent(const MSREvent& event) = 0;
  // False when recording failed.
  virtual bool recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event) = 0;
};

// The screen-view reporter's view of the application. Not connected: active, no screen.
class MSRMeasurementAppState {
 public:
  virtual ~MSRMeasurementAppState() = default;
  virtual bool isAppActive() = 0;
  // "_sn", "_sc", "_si" of the current screen; empty when none is known.
  virtual MSRParameterInput screenParameters() = 0;
};

// Campaign links: a link that opened the application, or the stored launch link, reported as a campaign.
class MSRMeasurementCampaigns {
 public:
  virtual ~MSRMeasurementCampaigns() = default;
  virtual void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<std::int64_t> clickTimestampMillis,
                                          double eventTimestampSeconds, const MSRParameters& extraParameters) = 0;
  virtual bool shouldAllowRequestDeferredDeepLink() = 0;
  virtual void requestDeferredDeepLink() = 0;
};

// Search-ad attribution (made by the engine once its components exist).
class MSRMeasurementSearchAds {
 public:
  virtual ~MSRMeasurementSearchAds() = default;
  virtual void setSearchAdReporterEnabled(bool enabled) = 0;
  virtual void start() = 0;
};

// Ad signals: private-set-membership values and the advertising-ID reset property.
class MSRMeasurementAdSignals {
 public:
  virtual ~MSRMeasurementAdSignals() = default;
  virtual void maybeDeleteExpiredPSMValueOnWorkerQueue() = 0;
  virtual void resetPSMCounts() = 0;
  virtual void setLastAdvertisingIDResetUserPropertyOnWorkerQueue() = 0;
};

// What the application's launch sets going. Unlike the peers above it belongs to the process, not to an
// engine: the launch may come before the engine exists or after it has started.
class MSRMeasurementLaunch {
 public:
  virtual ~MSRMeasurementLaunch() = default;
  // Makes the screen-view reporter, so that it sees the application's first activation. Main thread.
  virtual void makeScreenViewReporter() = 0;
  // Keeps the link that opened the application (from the launch's user info) for the engine's start-up.
  virtual void handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo) = 0;
};

struct MSRMeasurementPeers {
  std::shared_ptr<MSRMeasurementFacade> facade;
  std::shared_ptr<MSRMeasurementUploadScheduler> uploadScheduler;
  std::shared_ptr<MSRMeasurementConditionalUserProperties> conditionalUserProperties;
  std::shared_ptr<MSRMeasurementEventEditor> eventEditor;
  std::shared_ptr<MSRMeasurementLifetimeValue> lifetimeValue;
  std::shared_ptr<MSRMeasurementAppState> appState;
  std::shared_ptr<MSRMeasurementCampaigns> campaigns;
  std::shared_ptr<MSRMeasurementSearchAds> searchAds;
  std::shared_ptr<MSRMeasurementAdSignals> adSignals;
};
