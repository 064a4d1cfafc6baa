/*
 * Bridges to an optional platform identity module: each query forwards to it when present and
 * returns a fixed fallback otherwise. The shared instance looks the module class up once in the
 * object runtime. resettableDeviceID asks on a private serial queue, waits briefly and caches the
 * answer under the mutex, and limitedAdTracking is derived from that answer.
 */
#include "measurement/identity/MSRDefaultIdentitySupport.h"

#include <limits>

#include "platform/runtime/Runtime.h"

std::shared_ptr<MSRDefaultIdentitySupport> MSRDefaultIdentitySupport::sharedInstance() {
  // The heap-held pointer is made once and never destroyed, so the instance outlives static
  // teardown.
  static auto* instance = new std::shared_ptr<MSRDefaultIdentitySupport>([] {
    std::shared_ptr<MSRIdentitySupport> platformSupport;
    if (auto* cls = platform::runtime::lookUpClass(kMSRPlatformIdentitySupportClassName)) {
      // A class of that name that does not speak the protocol counts as no module.
      platformSupport = std::dynamic_pointer_cast<MSRIdentitySupport>(cls->createInstance());
    }
    return make(std::move(platformSupport));
  }());
  return *instance;
}

std::shared_ptr<MSRDefaultIdentitySupport> MSRDefaultIdentitySupport::make(
    std::shared_ptr<MSRIdentitySupport> platformSupport) {
  return std::make_shared<MSRDefaultIdentitySupport>(std::move(platformSupport));
}

MSRDefaultIdentitySupport::MSRDefaultIdentitySupport(std::shared_ptr<MSRIdentitySupport> platformSupport)
    : platformSupport_(std::move(platformSupport)),
      queue_(platform::dispatch::Queue::serial(kMSRDefaultIdentitySupportQueueLabel)) {}

bool MSRDefaultIdentitySupport::hasAppDataConsentStatus() {
  return platformSupport_ && platformSupport_->hasAppDataConsentStatus();
}

std::uint64_t MSRDefaultIdentitySupport::appDataConsentStatus() {
  return platformSupport_ ? platformSupport_->appDataConsentStatus() : std::numeric_limits<std::uint64_t>::max();
}

bool MSRDefaultIdentitySupport::hasLimitedAdTracking() {
  return platformSupport_ && platformSupport_->hasLimitedAdTracking();
}

// Never asks the module's own flag, and each call makes a fresh device-ID query with its wait;
// with no module the answer is always true.
bool MSRDefaultIdentitySupport::limitedAdTracking() {
  const auto deviceID = resettableDeviceID();
  return !deviceID || *deviceID == kMSRAllZeroDeviceID;
}

std::optional<std::string> MSRDefaultIdentitySupport::resettableDeviceID() {
  if (!platformSupport_) return std::nullopt;
  platform::dispatch::Semaphore answered;
  // The block keeps this object alive: a late answer still has a place to go.
  queue_.async([self = shared_from_this(), answered] {
    auto deviceID = self->platformSupport_->resettableDeviceID();
    {
      std::lock_guard lock(self->mutex_);
      // Stored even when the caller has stopped waiting, so the next call returns it.
      self->resettableDeviceID_ = std::move(deviceID);
    }
    answered.signal();
  });
  // Whether the wait timed out is not checked; the cached value, possibly the previous one or
  // none, is returned either way.
  answered.wait(kMSRResettableDeviceIDWait);
  std::lock_guard lock(mutex_);
  return resettableDeviceID_;
}
