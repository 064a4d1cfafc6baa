#include "app-configuration/DZODiagnosticsData.h"

#include <string>

#include "app-configuration/DZOApp.h"

using platform::Value;

void DZODiagnosticsData::insertValue(Value value, std::string_view key) {
  std::lock_guard lock(mutex_);
  diagnosticObjects_[std::string(key)] = std::move(value);
}

Value::Dict DZODiagnosticsData::diagnosticObjects() {
  auto missing = [this](const char* key) {
    std::lock_guard lock(mutex_);
    return !diagnosticObjects_.contains(key);
  };
  // The defaults are worked out outside this object's lock (the app object takes its own locks), and only
  // when missing: asking for the apps before any exists is logged.
  Value::Dict defaults;
  if (missing(kDZOCDllAppsCountKey)) {
    auto apps = DZOApp::allApps();
    defaults.emplace(kDZOCDllAppsCountKey, static_cast<std::int64_t>(apps ? apps->size() : 0));
  }
  if (missing(kDZOCDIsDataCollectionDefaultEnabledKey)) {
    auto app = DZOApp::isDefaultAppConfigured() ? DZOApp::defaultApp() : nullptr;
    defaults.emplace(kDZOCDIsDataCollectionDefaultEnabledKey, app && app->isDataCollectionDefaultEnabled());
  }
  if (missing(kDZOCDDazozovaUserAgentKey)) defaults.emplace(kDZOCDDazozovaUserAgentKey, DZOApp::dazozovaUserAgent());

  std::lock_guard lock(mutex_);
  for (auto& [key, value] : defaults) diagnosticObjects_.try_emplace(key, std::move(value));
  return diagnosticObjects_;
}
