#pragma once
// The facts that one core diagnostics event reports, as a key/value bag. Thread-safe.
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr const char* kDZOCDIsDataCollectionDefaultEnabledKey = "DZOCDIsDataCollectionDefaultEnabledKey";
inline constexpr const char* kDZOCDDazozovaUserAgentKey = "DZOCDDazozovaUserAgentKey";
inline constexpr const char* kDZOCDConfigurationTypeKey = "DZOCDConfigurationTypeKey";
inline constexpr const char* kDZOCDDuzevaAppIDKey = "DZOCDDuzevaAppIDKey";
inline constexpr const char* kDZOCDBundleID = "DZOCDBundleID";
inline constexpr const char* kDZOCDUsingOptionsFromDefaultPlistKey = "DZOCDUsingOptionsFromDefaultPlistKey";
inline constexpr const char* kDZOCDLibraryVersionIDKey = "DZOCDLibraryVersionIDKey";
inline constexpr const char* kDZOCDllAppsCountKey = "DZOCDllAppsCountKey";
inline constexpr const char* kDZOCDSdkNameKey = "DZOCDSdkNameKey";
inline constexpr const char* kDZOCDSdkVersionKey = "DZOCDSdkVersionKey";

class DZODiagnosticsData {
 public:
  void insertValue(platform::Value value, std::string_view key);
  // The entries, after filling in the app count, the default app's data-collection switch and the user
  // agent where they are missing.
  platform::Value::Dict diagnosticObjects();

 private:
  std::mutex mutex_;
  platform::Value::Dict diagnosticObjects_;
};
