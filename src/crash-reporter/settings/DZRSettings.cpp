/*
 * Loads the cached settings document and decides whether it is still valid, using a separate cache
 * key that records when it was saved and for which app ID, build instance and version.
 * reloadFromCacheWithDuzevaAppID parses the settings file under the lock and then checks the key.
 * A corrupt file or key, or another app ID, deletes both files. An elapsed time to live or a
 * changed build or version only marks the key expired, and the document's values stay in use.
 * cacheSettingsWithDuzevaAppID writes a fresh key after a download has saved the document, clears
 * the expired flag and reloads; the typed getters read the current document snapshot and fall back
 * to each key's default when none is loaded.
 */
#include "crash-reporter/settings/DZRSettings.h"

#include <cmath>
#include <limits>

#include "crash-reporter/capture/DZRFile.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"

using platform::Value;
using Document = DZRSettingsDocument;

namespace {

// Field names inside cache-key.json: cacheSettingsWithDuzevaAppID writes them and
// reloadFromCacheWithDuzevaAppID compares them.
constexpr const char* kCreatedAtKey = "created_at";
constexpr const char* kDuzevaAppIDKey = "duzeva_app_id";
constexpr const char* kBuildInstanceIDKey = "build_instance_id";
constexpr const char* kAppVersionKey = "app_version";
// The cache key is four short fields.
constexpr std::size_t kCacheKeyMaxBytes = 64u << 10;

// A field that is absent or not a string yields nullopt, which compares unequal to any expected
// string, so such a key never matches.
std::optional<std::string> stringField(const Value::Dict& dict, const char* key) {
  auto found = dict.find(key);
  if (found == dict.end() || !found->second.isString()) return std::nullopt;
  return *found->second.string();
}

// "created_at" as whole seconds; a missing or unusable value counts as the reference date itself, so
// the cache is simply expired.
std::uint64_t createdAt(const Value::Dict& dict) {
  auto found = dict.find(kCreatedAtKey);
  if (found == dict.end()) return 0;
  auto number = found->second.number();
  // Values outside 0 to the UInt32 maximum fall back to 0, and so does NaN, which fails both
  // comparisons; in range the fraction is dropped, so 1234.9 becomes 1234.
  if (!number || !(*number >= 0 && *number <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
    return 0;
  }
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

// Example: a wall time of 978310800 seconds since 1970 gives 3600, one hour after the reference
// date.
double DZRSettingsCurrentTimestamp() { return platform::clock::wallTime() - kDZRReferenceDateSince1970; }

DZRSettingsFiles DZRSettingsFiles::inDirectory(const std::filesystem::path& directory) {
  return {directory, directory / "settings.json", directory / "cache-key.json"};
}

DZRSettings::DZRSettings(DZRSettingsFiles files, std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel)
    : files_(std::move(files)), appIDModel_(std::move(appIDModel)) {}

void DZRSettings::reloadFromCacheWithDuzevaAppID(const std::string& duzevaAppID, double currentTimestamp) {
  auto data = platform::files::readFile(files_.settingsFile, kDZRSettingsDocumentMaxBytes);
  // A missing file leaves the current document and expired flag as they are; any other read
  // failure is handled like a corrupt file below.
  if (!data.ok() && platform::files::isNotFound(data.error())) {
    DZRDebugLog("[Dazuvazorir:Settings] No settings were cached");
    return;
  }
  std::optional<platform::Error> failure;
  {
    // The old document is dropped first, so after a failed read or parse none is loaded and
    // isCacheExpired reports true.
    std::lock_guard guard(lock_);
    settingsDictionary_.reset();
    if (!data.ok()) {
      failure = data.error();
    } else if (auto parsed = Document::parse(*data); !parsed.ok()) {
      failure = parsed.error();
    } else {
      settingsDictionary_ = std::make_shared<const Document>(std::move(parsed.value()));
    }
  }
  // Logging and deletion wait until the lock is released, because deleteCachedSettings takes lock_
  // itself and the mutex is not recursive.
  if (failure) {
    DZRErrorLog("Could not load settings file data with error: %@", failure->localizedDescription());
    deleteCachedSettings();
    return;
  }
  // Problems were collected once, at parse time, and are logged again on each reload.
  for (const auto& problem : document()->problems()) DZRWarningLog("%@", problem);

  // Without a readable key nothing shows which app the document belongs to, so both files go.
  const auto cacheKey = loadCacheKey();
  if (!cacheKey) {
    DZRErrorLog("Could not load settings cache key");
    deleteCachedSettings();
    return;
  }
  // Only an app ID mismatch deletes the document; the checks after it only set the expired flag,
  // so the values stay in use until a new download.
  if (stringField(*cacheKey, kDuzevaAppIDKey) != duzevaAppID) {
    DZRDebugLog("[Dazuvazorir:Settings] Invalidating settings cache because Duzeva App ID changed");
    deleteCachedSettings();
    return;
  }
  // 64-bit sums: a large time to live must not wrap around into "expired".
  if (currentTimestamp > static_cast<double>(createdAt(*cacheKey) + cacheDurationSeconds())) {
    DZRDebugLog("[Dazuvazorir:Settings] Settings TTL expired");
    setCacheKeyExpired();
  }
  // Without the application's identifiers (start-up refuses later) the cache cannot be matched to this build.
  if (!appIDModel_) {
    setCacheKeyExpired();
    return;
  }
  // Build and version are checked even after an earlier expiry; each mismatch only logs and sets
  // the same flag.
  if (stringField(*cacheKey, kBuildInstanceIDKey) != appIDModel_->buildInstanceID()) {
    DZRDebugLog("[Dazuvazorir:Settings] Settings expired because build instance changed");
    setCacheKeyExpired();
  }
  if (stringField(*cacheKey, kAppVersionKey) != appIDModel_->synthesizedVersion()) {
    DZRDebugLog("[Dazuvazorir:Settings] Settings expired because app version changed");
    setCacheKeyExpired();
  }
}

void DZRSettings::cacheSettingsWithDuzevaAppID(const std::string& duzevaAppID, double currentTimestamp) {
  if (!appIDModel_) return;  // a key that names no build would match any build later
  // created_at keeps the fractional timestamp; createdAt truncates it when the key is read back.
  const Value key = Value::dictionary({
      {kCreatedAtKey, Value(currentTimestamp)},
      {kDuzevaAppIDKey, Value(duzevaAppID)},
      {kBuildInstanceIDKey, Value(appIDModel_->buildInstanceID())},
      {kAppVersionKey, Value(appIDModel_->synthesizedVersion())},
  });
  auto json = platform::writeJson(key);
  if (!json.ok()) {
    DZRErrorLog("Could not create settings cache key with error: %@", json.error().localizedDescription());
    return;
  }
  // Replaced in one step: a cut-off write must never leave a key that belongs to no document.
  if (auto written = platform::files::writeFileAtomically(files_.cacheKeyFile, *json); !written.ok()) {
    DZRErrorLog("Could not write settings cache key with error: %@", written.error().localizedDescription());
  }
  {
    // The flag is cleared even when the key write failed; the reload that follows re-reads
    // whatever key is on disk and sets the flag again if that key does not match.
    std::lock_guard guard(lock_);
    isCacheKeyExpired_ = false;
  }
  // The reload picks up the document that the download operation saved and validates it against
  // the new key.
  reloadFromCacheWithDuzevaAppID(duzevaAppID, currentTimestamp);
}

std::optional<Value::Dict> DZRSettings::loadCacheKey() const {
  auto data = platform::files::readFile(files_.cacheKeyFile, kCacheKeyMaxBytes);
  if (!data.ok()) return std::nullopt;
  // A depth of 8 is ample for a flat object of four fields; anything that is not an object is
  // treated like a read failure.
  auto parsed = platform::parseJson(*data, {8, kCacheKeyMaxBytes});
  if (!parsed.ok() || !parsed->isDictionary()) return std::nullopt;
  return std::move(*parsed->dict());
}

bool DZRSettings::isCacheExpired() const {
  std::lock_guard guard(lock_);
  // Reports expired whenever no document is loaded, even if the key flag is clear.
  return !settingsDictionary_ || isCacheKeyExpired_;
}

void DZRSettings::setCacheKeyExpired() {
  std::lock_guard guard(lock_);
  isCacheKeyExpired_ = true;
}

// The files go at once rather than later on another queue: a removal that ran after the next download
// had saved its document would throw the fresh document away.
void DZRSettings::deleteCachedSettings() {
  // Removal errors, including a file that is already gone, are ignored, and the in-memory state is
  // cleared regardless.
  std::error_code ignored;
  std::filesystem::remove(files_.settingsFile, ignored);
  std::filesystem::remove(files_.cacheKeyFile, ignored);
  std::lock_guard guard(lock_);
  isCacheKeyExpired_ = true;
  settingsDictionary_.reset();
}

// Callers get a shared snapshot, and a later reload replaces the pointer without disturbing
// documents already handed out.
std::shared_ptr<const DZRSettingsDocument> DZRSettings::document() const {
  std::lock_guard guard(lock_);
  return settingsDictionary_;
}

namespace {

// With no document, the key's double default is cast to T; for example 3600.0 becomes 3600 for
// cacheDurationSeconds.
template <class T, class Read>
T valueOf(const std::shared_ptr<const Document>& document, const Document::Key& key, Read read) {
  if (!document) return static_cast<T>(key.defaultValue);
  return read(*document);
}

}  // namespace

std::optional<Value> DZRSettings::appSettings() const {
  auto d = document();
  // The section is returned as stored, whatever its JSON type; only a missing document or key
  // gives nullopt.
  return d ? d->section("app") : std::nullopt;
}
std::optional<Value> DZRSettings::sessionSettings() const {
  auto d = document();
  return d ? d->section("session") : std::nullopt;
}
std::optional<Value> DZRSettings::featuresSettings() const {
  auto d = document();
  return d ? d->section("features") : std::nullopt;
}
std::optional<Value> DZRSettings::tamoraSettings() const {
  auto d = document();
  return d ? d->section("tamora") : std::nullopt;
}

// Each generated getter takes one document snapshot and reads one key through the named
// DZRSettingsDocument accessor.
#define DZR_SETTINGS_GETTER(Type, name, key, read)                                    \
  Type DZRSettings::name() const {                                                    \
    return valueOf<Type>(document(), Document::key,                                   \
                         [](const Document& d) { return d.read(Document::key); });    \
  }

DZR_SETTINGS_GETTER(std::uint32_t, cacheDurationSeconds, kCacheDuration, uint32Value)
DZR_SETTINGS_GETTER(bool, errorReportingEnabled, kCollectLoggedExceptions, boolValue)
DZR_SETTINGS_GETTER(bool, collectReportsEnabled, kCollectReports, boolValue)
DZR_SETTINGS_GETTER(bool, metricKitCollectionEnabled, kCollectMetricKit, boolValue)
DZR_SETTINGS_GETTER(std::uint32_t, logBufferSize, kLogBufferSize, uint32Value)
DZR_SETTINGS_GETTER(std::uint32_t, maxCustomExceptions, kMaxCustomExceptionEvents, uint32Value)
DZR_SETTINGS_GETTER(std::uint32_t, maxCustomKeys, kMaxCustomKeyValuePairs, uint32Value)
DZR_SETTINGS_GETTER(double, onDemandUploadRate, kOnDemandUploadRate, doubleValue)
DZR_SETTINGS_GETTER(double, onDemandBackoffBase, kOnDemandBackoffBase, doubleValue)
DZR_SETTINGS_GETTER(std::uint32_t, onDemandBackoffStepDuration, kOnDemandBackoffStepDuration, uint32Value)

#undef DZR_SETTINGS_GETTER

bool DZRSettings::customExceptionsEnabled() const { return errorReportingEnabled(); }
std::uint32_t DZRSettings::errorLogBufferSize() const { return logBufferSize(); }
