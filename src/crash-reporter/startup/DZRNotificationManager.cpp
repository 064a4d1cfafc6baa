/*
 * Keeps the current report's in-background key in step with the application's activation
 * notifications. registerNotificationListener first queues a "0" write. It then adds two observers
 * whose blocks record false when the application becomes active and true when it resigns active.
 * The destructor removes both observers.
 */
#include "crash-reporter/startup/DZRNotificationManager.h"

#include <string>

#include "crash-reporter/reports/DZRUserLoggingStore.h"

using platform::notifications::NotificationCenter;

DZRNotificationManager::~DZRNotificationManager() {
  auto& center = NotificationCenter::defaultCenter();
  center.removeObserver(willBecomeActive_);
  center.removeObserver(didBecomeInactive_);
}

void DZRNotificationManager::registerNotificationListener() {
  // A second call returns here once the first has stored its token, so the observers are not added
  // twice.
  if (willBecomeActive_) return;
  captureInitialNotificationStates();
  auto& center = NotificationCenter::defaultCenter();
  willBecomeActive_ = center.addObserver(std::string(kDZRApplicationDidBecomeActiveNotification), nullptr,
                                         [](const platform::notifications::Notification&) { recordInBackground(false); });
  didBecomeInactive_ = center.addObserver(std::string(kDZRApplicationWillResignActiveNotification), nullptr,
                                          [](const platform::notifications::Notification&) { recordInBackground(true); });
}

void DZRNotificationManager::captureInitialNotificationStates() {
  // The initial write runs later on the logging queue and looks up the current store only then. If
  // there is no store at that point, nothing is written.
  DZRUserLoggingStore::loggingQueue().async([] {
    if (auto store = DZRUserLoggingStore::current()) store->writeInternalKeyValue(kDZRInBackgroundKey, "0");
  });
}

void DZRNotificationManager::recordInBackground(bool inBackground) {
  if (auto store = DZRUserLoggingStore::current()) {
    // Changes are stored as a boolean Value through recordInternalKeyValue. The initial state, by
    // contrast, is the string "0" through writeInternalKeyValue.
    store->recordInternalKeyValue(kDZRInBackgroundKey, platform::Value(inBackground));
  }
}
