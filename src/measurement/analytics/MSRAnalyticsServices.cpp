// The facade's session ID, user data and link entries.
#include "measurement/analytics/MSRAdSignalsPeer.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/purchases/MSRAdSignals.h"
#include "measurement/storage/MSRError.h"
#include "platform/clock/Clock.h"

void MSRAnalytics::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) {
    MSRAnalyticsMonitor().logWithLevel(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  // Whoever answers, the caller hears once and never on one of the engine's queues.
  auto answer = [completion = std::move(completion)](std::int64_t sessionID, std::optional<platform::Error> error) {
    // Every answer, errors included, is delivered asynchronously on the global queue, so the
    // completion never runs on the serial queue.
    platform::dispatch::Queue::global().async(
        [completion, sessionID, error = std::move(error)] { completion(sessionID, error); });
  };
  // This is dispatched directly, not through the operation queue, so a call made before start
  // answers with the uninitialized error instead of waiting.
  dispatchAsyncOnSerialQueue([answer = std::move(answer)] {
    const auto engine = MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
    const auto services = MSRAssembledAdSignals();
    // A missing engine, uninitialized components or missing ad signals services give the
    // uninitialized error. Otherwise a disabled setting gives the disabled error. In both cases
    // the session ID is 0.
    if (!engine || !engine->didInitializeComponents() || !services) {
      answer(0, msr_errorWithCode(kMSRSessionIDErrorCode, "Analytics uninitialized"));
    } else if (!engine->settings().isSessionIDEnabled()) {
      answer(0, msr_errorWithCode(kMSRSessionIDErrorCode, "Session ID API disabled"));
    } else {
      services->sessionIDWithCompletion(answer);
    }
  });
}

void MSRAnalytics::setUserData(const platform::Value::Dict& userData) {
  // This is held until start, then dropped with a log if collection is off at that point.
  queueOperationWithBlock([userData] {
    if (!isCollectionEnabled()) {
      MSRAnalyticsMonitor().logWithLevel(4, 25044, "Analytics is disabled. User data not set.");
      return;
    }
    if (const auto services = MSRAssembledAdSignals()) services->setUserData(userData);
  });
}

void MSRAnalytics::handleOpenURL(const std::string& url) {
  // The time is read at the call, so queueing delay does not shift the recorded open.
  const double timestamp = platform::clock::wallTime();
  dispatchAsyncOnSerialQueue([url, timestamp] {
    if (MSRMeasurement::hasSharedInstance()) {
      MSRMeasurement::sharedInstance()->handleNonFirstOpenEventURL(url, timestamp);
    }
    // The open-URL listener runs even when no engine exists.
    if (const auto& listener = MSRAnalyticsSharedState().openURLListener) listener(url);
  });
}

void MSRAnalytics::handleUserActivity(const std::string& activityType, const std::string& webpageURL) {
  const double timestamp = platform::clock::wallTime();
  dispatchAsyncOnSerialQueue([activityType, webpageURL, timestamp] {
    const auto engine = MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
    if (!engine) return;
    const auto link = MSRDeepLinkFromUserActivity(activityType, webpageURL);
    // Only a non-empty deep link reaches the engine, and unlike handleOpenURL no listener is told.
    if (link && !link->empty()) engine->handleNonFirstOpenEventURL(*link, timestamp);
  });
}
