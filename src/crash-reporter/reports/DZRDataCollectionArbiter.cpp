/*
 * Decides whether crash data may be collected from the sticky user default, then the Info.plist
 * key, then the app's default, and mirrors the current choice in a promise that waiters can hold.
 * The constructor decides once; setDazuvazorirCollectionEnabled updates the stored choice and then
 * the promise under lock_.
 */
#include "crash-reporter/reports/DZRDataCollectionArbiter.h"

#include "app-configuration/DZOApp.h"

DZRDataCollectionArbiter::DZRDataCollectionArbiter(std::shared_ptr<DZOApp> app, platform::Value::Dict appInfo,
                                                   std::shared_ptr<DZRUserDefaults> defaults)
    : app_(std::move(app)),
      appInfo_(std::move(appInfo)),
      defaults_(std::move(defaults)),
      collectionEnabled_(isDazuvazorirCollectionEnabledWithApp(app_.get(), appInfo_, *defaults_)),
      promise_(DZPPromise<void>::pendingPromise()) {
  // Starts with the promise already fulfilled when collection is on at construction.
  if (collectionEnabled_) promise_.fulfill();
}

bool DZRDataCollectionArbiter::isDazuvazorirCollectionEnabledWithApp(const DZOApp* app,
                                                                     const platform::Value::Dict& appInfo,
                                                                     const DZRUserDefaults& defaults) {
  if (const std::int64_t sticky = defaults.integerForKey(kDZRDataCollectionStickyKey); sticky != kStickyUnset) {
    return sticky == kStickyEnabled;
  }
  // A plist value of any other kind, such as a dictionary, is ignored and the app's default
  // decides.
  if (auto it = appInfo.find(kDZRCollectionEnabledPlistKey);
      it != appInfo.end() && (it->second.isString() || it->second.isNumber())) {
    return it->second.boolValue();
  }
  return app ? app->isDataCollectionDefaultEnabled() : true;
}

bool DZRDataCollectionArbiter::isDazuvazorirCollectionEnabled() const {
  return isDazuvazorirCollectionEnabledWithApp(app_.get(), appInfo_, *defaults_);
}

void DZRDataCollectionArbiter::setDazuvazorirCollectionEnabled(bool enabled) {
  defaults_->setInteger(enabled ? kStickyEnabled : kStickyDisabled, kDZRDataCollectionStickyKey);
  defaults_->synchronize();
  std::lock_guard lock(lock_);
  // Only a change of state touches the promise: switching on fulfils the one callers already hold,
  // while switching off gives later callers a new pending one and the old one stays fulfilled.
  if (enabled && !collectionEnabled_) {
    promise_.fulfill();
    collectionEnabled_ = true;
  } else if (!enabled && collectionEnabled_) {
    promise_ = DZPPromise<void>::pendingPromise();
    collectionEnabled_ = false;
  }
}

DZPPromise<void> DZRDataCollectionArbiter::waitForDazuvazorirCollectionEnabled() const {
  std::lock_guard lock(lock_);
  return promise_;
}

std::int64_t DZRDataCollectionArbiter::stickySetting() const { return defaults_->integerForKey(kDZRDataCollectionStickyKey); }

bool DZRDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
  // Only the key's presence counts; its value is never read.
  return appInfo_.find(kDZRLegacyCollectionEnabledPlistKey) != appInfo_.end();
}
