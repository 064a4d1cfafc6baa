#pragma once
// What an uploader of the transport offers, and the network conditions it is asked to upload under.
#include <cstdint>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycleProtocol.h"

enum VDZCORUploadConditions : std::uint64_t {
  kVDZCORUploadConditionNoNetwork = 1,
  kVDZCORUploadConditionMobileData = 2,
  kVDZCORUploadConditionWifiData = 4,
  kVDZCORUploadConditionHighPriority = 16,
};

class VDZCORUploader : public VDZCORLifecycleProtocol {
 public:
  // conditions: the bits above.
  virtual void uploadTarget(std::int64_t target, std::uint64_t conditions) = 0;
};
