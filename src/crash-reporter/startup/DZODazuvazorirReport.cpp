/*
 * Wraps a report from an earlier run for the application. The identifier, creation date and crash
 * flag are copied at construction, while writes go through a logging store opened lazily over that
 * report's own path. Each write first checks that this run's crash capture is installed, and if it
 * is not, it logs the method name and does nothing.
 */
#include "crash-reporter/startup/DZODazuvazorirReport.h"

#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"

DZODazuvazorirReport::DZODazuvazorirReport(std::shared_ptr<DZRInternalReport> internalReport,
                                           const DZRUserLoggingLimits& limits)
    : reportID_(internalReport->identifier()),
      dateCreated_(internalReport->dateCreated()),
      hasCrash_(internalReport->isCrash()),
      internalReport_(std::move(internalReport)),
      limits_(std::make_unique<DZRUserLoggingLimits>(limits)) {}

DZODazuvazorirReport::~DZODazuvazorirReport() = default;

bool DZODazuvazorirReport::checkContextForMethod(const char* method) const {
  if (DZRCrashCaptureInstalled()) return true;
  dzr::errorLog("%@ failed for DZODazuvazorirReport because Dazuvazorir context isn't initialized.", method);
  return false;
}

// The lock makes concurrent first writes share one store. It is created over the report's own path
// with the limits copied at construction.
std::shared_ptr<DZRUserLoggingStore> DZODazuvazorirReport::storeForMethod(const char* method) {
  if (!checkContextForMethod(method)) return nullptr;
  std::lock_guard lock(lock_);
  if (!store_) store_ = std::make_shared<DZRUserLoggingStore>(internalReport_->path(), *limits_);
  return store_;
}

void DZODazuvazorirReport::log(const std::string& message) {
  if (auto store = storeForMethod("log:")) store->log(message);
}

void DZODazuvazorirReport::setUserID(std::optional<std::string> userID) {
  if (auto store = storeForMethod("setUserID:")) {
    store->recordInternalKeyValue("com.dazuvazorir.user-id",
                                  userID ? std::optional<platform::Value>(*userID) : std::nullopt);
  }
}

void DZODazuvazorirReport::setCustomValue(std::optional<platform::Value> value, const std::string& key) {
  if (auto store = storeForMethod("setCustomValue:forKey:")) {
    // An absent value is recorded as a default-constructed Value rather than skipped.
    store->recordUserKeyValue(key, value ? value : platform::Value());
  }
}

void DZODazuvazorirReport::setCustomKeysAndValues(const platform::Value::Dict& keysAndValues) {
  if (auto store = storeForMethod("setCustomKeysAndValues:")) store->recordUserKeysAndValues(keysAndValues);
}
