#include "app-configuration/DZODiagnosticsData.h"

#include <string>

#include "app-configuration/DZOApp.h"

using platform::Value;

void DZODiagnosticsData::insertValue(Value value, std::string_view key) {
  std::lock_guard lock(mutex_);
  diagnosticObjects_[std::string(key)] = std::move(value);
}

Value::Dict DZODiagnosticsData::diagnosticObjects() {
  // The defaults are worked out before this object's lock is taken: the app object takes its own locks.
  auto apps = DZOApp::allApps();
  auto app = DZOApp::isDefaultAppConfigured() ? DZOApp::defaultApp() : nullptr;
  const bool dataCollectionEnabled = app && app->isDataCollectionDefaultEnabled();
  std::string userAgent = DZOApp::dazozovaUserAgent();

  std::lock_guard lock(mutex_);
  diagnosticObjects_.try_emplace(kDZOCDllAppsCountKey, static_cast<std::int64_t>(apps ? apps->size() : 0));
  diagnosticObjects_.try_emplace(kDZOCDIsDataCollectionDefaultEnabledKey, dataCollectionEnabled);
  diagnosticObjects_.try_emplace(kDZOCDDazozovaUserAgentKey, std::move(userAgent));
  return diagnosticObjects_;
}
