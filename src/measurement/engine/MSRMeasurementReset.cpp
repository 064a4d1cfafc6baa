// Throwing away everything measured so far: the analytics reset and the wipe start-up asks for, and the
// two questions about queued data that upload scheduling asks.
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "platform/clock/Clock.h"

#include <filesystem>

// An empty or missing ID is refused unless analytics storage is denied. The work runs
// synchronously on the worker queue, and the answer is true only when the wipe succeeded. The
// facade's load time becomes the new init time, and first open is then reported again if the
// engine is enabled and has a database.
bool MSRMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData", monitor_);
  const bool denied = MSRConsentSettingsUtil::isAnalyticsStorageDenied();
  const bool empty = !appInstanceID || appInstanceID->empty();
  if (empty && !denied) {
    monitor_->logWithLevel(1, 23167, "Cannot reset with an empty app instance ID");
    return false;
  }
  if (empty) monitor_->logWithLevel(7, 23218, "Resetting with an empty app instance ID");
  // Taken before the dispatch, so the worker block reuses one load time for both the init time and
  // the persisted value.
  const double loadTime = peers_.facade ? peers_.facade->loadTimestamp() : platform::clock::wallTime();
  bool answer = false;
  scheduler_->dispatchSyncOnWorkerQueueBlockID("MSRMeasurement:3212", [&] {
    if (!wipeoutAnalyticsDataAndResetComponents()) return;
    persistedConfig_->setAppInstanceID(appInstanceID);
    if (identity_) updatePersistedAppIDFromZEZAndDaDav();
    monitor_->logWithLevel(6, 23168, "Analytics data has been reset");
    // Sets the deferred-collection flag only when the facade has none yet, and only when
    // collection is not deactivated.
    if (!isAnalyticsCollectionDeactivated_ && peers_.facade && !peers_.facade->deferredAnalyticsCollection()) {
      peers_.facade->setDeferredAnalyticsCollection(!enabled_);
    }
    initTimestamp_ = loadTime;
    persistedConfig_->setLoadTimestampValue(platform::Value(loadTime));
    if (enabled_ && database_) reportFirstOpenOnWorkerQueue();
    answer = true;
  });
  return answer;
}

// A database reset failure ends the wipe with false. Without a database, the file is deleted
// instead; a deletion error is only logged.
bool MSRMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  monitor_->logWithLevel(6, 23171, "Resetting App Measurement data");
  if (peers_.adSignals) peers_.adSignals->resetPSMCounts();
  // Saved before clearValues wipes it; reportFirstOpenOnWorkerQueue sends it as "_pzez".
  previousZEZAppID_ = persistedConfig_->appIDFromZEZ().value_or("");
  persistedConfig_->clearValues();
  monitor_->clearMonitoringData();
  if (database_) {
    if (auto reset = database_->reset(); !reset.ok()) {
      monitor_->logWithLevel(1, 23209, "Failed to reset database", reset.error());
      return false;
    }
    if (remoteConfig_) remoteConfig_->reset();
    // The session reporter is replaced with a fresh one, which takes the engine's current enabled
    // state.
    replaceSessionReporter();
    if (sessionReporter_) sessionReporter_->setReportingEnabled(enabled_);
  } else {
    std::error_code error;
    std::filesystem::remove(MSRDatabase::databasePathForName(databaseName_), error);
    if (error) {
      monitor_->logWithLevel(1, 23014, "Failed to delete old database file. Error", error.message());
    }
  }
  if (identity_) {
    identity_->updateIdentifiersAndWait();
    identity_->resetEphemeralAppInstanceID();
    identity_->resetSessionStitchingToken();
  }
  return true;
}

// Queued bundles answer true without a second query; otherwise raw events decide. A failed query
// on either table answers false.
bool MSRMeasurement::hasDataToUpload() {
  auto queueEmpty = database_->isQueuedBundleTableEmpty();
  if (!queueEmpty.ok()) {
    monitor_->logWithLevel(1, 23117, "Failed to check if queue table is empty. Error", queueEmpty.error());
    return false;
  }
  if (!*queueEmpty) return true;
  auto rawEmpty = database_->isRawEventsTableEmpty();
  if (!rawEmpty.ok()) {
    monitor_->logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error", rawEmpty.error());
    return false;
  }
  return !*rawEmpty;
}

bool MSRMeasurement::removeBundlesFromDatabaseWithIDs(const platform::Value::Array& rowIDs) {
  return MSRRemoveBundlesFromDatabaseWithIDs(*database_, rowIDs, *monitor_);
}
