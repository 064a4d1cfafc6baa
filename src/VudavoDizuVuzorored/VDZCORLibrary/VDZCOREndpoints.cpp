/*
 * Holds each target's built-in upload URL plus test overrides on top of them, in one table guarded
 * by a mutex. Reads return a merged copy.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREndpoints.h"

#include <mutex>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "platform/BuildInfo.h"

namespace {

// The collection services' hosts are build settings (LGX_UPLOAD_HOST and its siblings); the paths are
// the services' own.
constexpr const char* kLGXServerURL = "https://" APP_LGX_UPLOAD_HOST "/v0cc/log/batch";
// Each URL is assembled at compile time from the build's host macro and a fixed path.
constexpr const char* kDZLServerURL = "https://" APP_DZL_UPLOAD_HOST "/v1/dzlog/legacy/batchlog";
constexpr const char* kCSHServerURL = "https://" APP_CSH_UPLOAD_HOST "/v1/dzlog/legacy/batchlog";
constexpr const char* kINTServerURL = "https://" APP_INT_UPLOAD_HOST "/dummy/api/very/long";

struct Table {
  std::mutex mutex;
  std::map<std::int64_t, std::string> urls{{kVDZCORTargetLGX, kLGXServerURL},
                                           {kVDZCORTargetDZL, kDZLServerURL},
                                           {kVDZCORTargetCSH, kCSHServerURL},
                                           {kVDZCORTargetINT, kINTServerURL}};
  std::map<std::int64_t, std::string> overrides;
};

Table& table() {
  // Created on first use and never destroyed.
  static auto* shared = new Table;
  return *shared;
}

}  // namespace

std::map<std::int64_t, std::string> VDZCOREndpoints::uploadURLs() {
  std::lock_guard lock(table().mutex);
  auto urls = table().urls;
  // Overrides win over built-in entries, and a target found only in the overrides is added. A copy
  // is returned so callers never hold the lock.
  for (const auto& [target, url] : table().overrides) urls[target] = url;
  return urls;
}

std::optional<std::string> VDZCOREndpoints::uploadURLForTarget(std::int64_t target) {
  // Copies the whole merged map for each lookup.
  auto urls = uploadURLs();
  if (auto it = urls.find(target); it != urls.end()) return it->second;
  return std::nullopt;
}

void VDZCOREndpoints::setUploadURLForTesting(std::int64_t target, std::optional<std::string> url) {
  std::lock_guard lock(table().mutex);
  if (url) {
    table().overrides[target] = *url;
  } else {
    // Removing an override brings back the built-in URL, if the target has one.
    table().overrides.erase(target);
  }
}
