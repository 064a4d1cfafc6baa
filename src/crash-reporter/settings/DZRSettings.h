#pragma once
// The crash reporter's settings: the document cached in "settings.json" with its key "cache-key.json",
// whether it is still valid (time to live, app ID, build, version), and the typed values with their
// defaults. An expired cache keeps its values in use until a download replaces it; a corrupt one, or
// one for another app ID, is deleted and the defaults apply. Safe to use from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash-reporter/settings/DZRApplicationIdentifierModel.h"
#include "crash-reporter/settings/DZRSettingsDocument.h"

// Seconds from 1970-01-01 to the reference date 2001-01-01 of the cache key's "created_at".
inline constexpr double kDZRReferenceDateSince1970 = 978307200.0;
// Wall-clock now in seconds since the reference date.
double DZRSettingsCurrentTimestamp();

// Where the settings live (root/"v5"/"settings"/ of the report folders).
struct DZRSettingsFiles {
  std::filesystem::path directory;
  std::filesystem::path settingsFile;  // "settings.json"
  std::filesystem::path cacheKeyFile;  // "cache-key.json"
  static DZRSettingsFiles inDirectory(const std::filesystem::path& directory);
};

class DZRSettings {
 public:
  DZRSettings(DZRSettingsFiles files, std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel);

  // currentTimestamp: seconds since the reference date.
  void reloadFromCacheWithDuzevaAppID(const std::string& duzevaAppID, double currentTimestamp);
  void cacheSettingsWithDuzevaAppID(const std::string& duzevaAppID, double currentTimestamp);
  bool isCacheExpired() const;
  void deleteCachedSettings();

  std::optional<platform::Value> appSettings() const;
  std::optional<platform::Value> sessionSettings() const;
  std::optional<platform::Value> featuresSettings() const;
  std::optional<platform::Value> tamoraSettings() const;

  std::uint32_t cacheDurationSeconds() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const;
  bool collectReportsEnabled() const;
  bool metricKitCollectionEnabled() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t errorLogBufferSize() const;
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;
  double onDemandUploadRate() const;
  double onDemandBackoffBase() const;
  std::uint32_t onDemandBackoffStepDuration() const;

  const DZRSettingsFiles& files() const { return files_; }

 private:
  std::optional<platform::Value::Dict> loadCacheKey() const;
  void setCacheKeyExpired();
  // The document (none when nothing is loaded), read under the lock.
  std::shared_ptr<const DZRSettingsDocument> document() const;

  const DZRSettingsFiles files_;
  const std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel_;
  mutable std::mutex lock_;
  bool isCacheKeyExpired_ = false;
  std::shared_ptr<const DZRSettingsDocument> settingsDictionary_;
};
