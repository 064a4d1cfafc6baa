// What an upload operation asks its uploader: when the backend allows the next request of a target,
// and the target's API key.
#pragma once

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORClock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class VDZLGXUploadMetadataProvider {
 public:
  virtual ~VDZLGXUploadMetadataProvider() = default;
  // Empty when the backend has not asked the target to wait.
  virtual std::shared_ptr<const VDZCORClock> nextUploadTimeForTarget(std::int64_t target) = 0;
  virtual void setNextUploadTime(std::shared_ptr<const VDZCORClock> time, std::int64_t target) = 0;
  // Empty for a target that sends no key.
  virtual std::optional<std::string> APIKeyForTarget(std::int64_t target) = 0;
};
