#pragma once
// The bridge to an optional platform identity module: the class registered in the object runtime under
// "MSRPlatformIdentitySupport", which supplies the resettable device ID, the limited-ad-tracking flag and
// the app-data consent status. This platform has no such module, so by default the bridge reports that no
// support is available; tests register a fake under that name or hand one in.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"

inline constexpr const char* kMSRPlatformIdentitySupportClassName = "MSRPlatformIdentitySupport";
inline constexpr const char* kMSRDefaultIdentitySupportQueueLabel = "MSRDefaultIdentitySupport";
// The device ID that stands for the absence of one.
inline constexpr const char* kMSRAllZeroDeviceID = "00000000-0000-0000-0000-000000000000";
// How long a caller waits for the platform module's device ID before taking the last one it gave.
inline constexpr double kMSRResettableDeviceIDWait = 0.010;

// What a platform identity module answers.
class MSRIdentitySupport {
 public:
  virtual ~MSRIdentitySupport() = default;
  virtual bool hasAppDataConsentStatus() = 0;
  virtual std::uint64_t appDataConsentStatus() = 0;
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  virtual std::optional<std::string> resettableDeviceID() = 0;
};

class MSRDefaultIdentitySupport : public std::enable_shared_from_this<MSRDefaultIdentitySupport> {
 public:
  // Made once, over the registered platform module when there is one.
  static std::shared_ptr<MSRDefaultIdentitySupport> sharedInstance();
  static std::shared_ptr<MSRDefaultIdentitySupport> make(std::shared_ptr<MSRIdentitySupport> platformSupport);
  static bool iOS14OrAbove() { return true; }

  bool hasPlatformSupport() const { return platformSupport_ != nullptr; }
  bool hasAppDataConsentStatus();
  // All bits set without a platform module.
  std::uint64_t appDataConsentStatus();
  bool hasLimitedAdTracking();
  // YES when there is no device ID or it is the all-zero one.
  bool limitedAdTracking();
  // Asks the module on its queue and waits at most 10 ms: a slow answer yields the previous device ID (none
  // the first time), and the late answer is kept for the next call.
  std::optional<std::string> resettableDeviceID();

  explicit MSRDefaultIdentitySupport(std::shared_ptr<MSRIdentitySupport> platformSupport);

 private:
  const std::shared_ptr<MSRIdentitySupport> platformSupport_;
  platform::dispatch::Queue queue_;
  std::mutex mutex_;  // guards resettableDeviceID_
  std::optional<std::string> resettableDeviceID_;
};
