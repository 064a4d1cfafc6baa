#pragma once
// The values that travel between a storage and an uploader.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"

// Which stored events of a target to take: an empty set places no restriction on its field.
struct VDZCORStorageEventSelector {
  std::int64_t selectedTarget = 0;
  std::set<std::string> selectedEventIDs;
  std::set<std::string> selectedMappingIDs;
  std::set<std::int64_t> selectedQosTiers;

  static VDZCORStorageEventSelector eventSelectorForTarget(std::int64_t target) {
    return VDZCORStorageEventSelector{target, {}, {}, {}};
  }
};

// The events of one batch (each stored file gives one event object).
using VDZCOREventList = std::vector<std::shared_ptr<VDZCOREvent>>;

struct VDZCORUploadBatch {
  std::int64_t batchID = 0;
  VDZCOREventList events;
};

struct VDZCORStorageMetadata {
  std::uint64_t currentCacheSize = 0;
  std::uint64_t maxCacheSize = 0;
  static VDZCORStorageMetadata metadataWithCurrentCacheSize(std::uint64_t current, std::uint64_t max) {
    return VDZCORStorageMetadata{current, max};
  }
};
