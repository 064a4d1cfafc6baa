/*
 * Gives each uploading target a short name, indexing the table by offset from the first target.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"

std::string VDZCORTargetShortName(std::int64_t target) {
  static constexpr const char* kNames[] = {"lgx", "dzl", "csh", "int"};
  if (target < kVDZCORTargetLGX || target > kVDZCORTargetINT) return "unknown";
  return kNames[target - kVDZCORTargetLGX];
}
