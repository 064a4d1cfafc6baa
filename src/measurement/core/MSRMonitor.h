#pragma once
// The engine's diagnostics monitor. Every component logs through it with a level (0 to 8), a message code,
// a fixed text and up to three contexts. Loggable levels become console lines ("I-ACS" and six digits);
// monitorable levels feed one sampled record (a reservoir of size one over all monitorable calls since
// the sample began) that bundling sends once per sampling period. It also owns the debug-mode and
// verbose-logging switches.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/core/MSRMonitorContext.h"
#include "measurement/storage/MSRMonitorLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

class DUUUserDefaults;

inline constexpr std::int64_t kMSRLibraryVersion = 90600;
inline constexpr const char* kMSRMonitorQueueLabel = "MSRMonitorQueue";
inline constexpr const char* kMSRMonitorSuiteName = "com.duzeva.zez.measurement.monitor";
inline constexpr const char* kMSRDefaultLogTag = "<RovEravaruzodo>";
inline constexpr const char* kMSRDebugModeKey = "/duzeva/measurement/debug_mode";
inline constexpr const char* kMSRVerboseLoggingKey = "/duzeva/measurement/verbose_logging";
inline constexpr const char* kMSRHealthMonitorKey = "/duzeva/measurement/health_monitor";
inline constexpr const char* kMSRMonitorMigrationStateKey = "/duzeva/measurement/monitor_migration_state";

// Console writer: maps the monitor level to the platform logger's and prints the code "I-ACS%06ld".
class MSRASLLogger {
 public:
  virtual ~MSRASLLogger() = default;
  virtual void logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                          std::int64_t logLevel);
  static std::int64_t platformLevelForMonitorLevel(std::int64_t logLevel);
};

// The sampled record: absent, or [encoded context, population, monitoring key, date of the first call].
class MSRMonitoringSampledData {
 public:
  explicit MSRMonitoringSampledData(const std::optional<platform::Value>& stored = std::nullopt);
  void insertOrUpdateSampledDataWithKey(const std::string& key, const std::string& encodedContext,
                                        double nowSecondsSince1970, std::uint32_t randomBelowPopulation);
  // "population:key[:context]" when the sample is older than the period (and drops it), "0:" when a
  // period passed without any record since the last dispatch, else empty.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp, double now);
  // The four-element array, empty when there is no sample.
  std::optional<platform::Value> sampledData() const;
  static bool isValidUserDefaultsArrayEntry(const platform::Value& value);
  static std::string monitoringURLParamWithKey(const std::string& key, std::int64_t population,
                                               const std::string& context);
  std::int64_t population() const;

 private:
  std::optional<platform::Value::Array> data_;
};

// What the monitor reads at start; the defaults are the process's own.
struct MSRMonitorEnvironment {
  bool appStoreInstallation = false;
  std::optional<std::vector<std::string>> launchArguments;  // empty: the process's kept arguments
  std::shared_ptr<DUUUserDefaults> standardStore;           // empty: the application's domain
  std::string monitorSuiteName = kMSRMonitorSuiteName;
};

class MSRMonitor : public std::enable_shared_from_this<MSRMonitor> {
 public:
  using Environment = MSRMonitorEnvironment;

  // The process-wide monitor, made on first use with the library version 90600; never destroyed.
  static MSRMonitor& shared();
  static std::shared_ptr<MSRMonitor> make(std::int64_t libraryVersion);
  static std::shared_ptr<MSRMonitor> make(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger,
                                          std::int64_t libraryVersion, Environment environment = {});

  void logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                    std::vector<MSRMonitorContext> contexts = {});
  void logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                    MSRMonitorContext context);
  void logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                    MSRMonitorContext context1, MSRMonitorContext context2);
  void logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                    MSRMonitorContext context1, MSRMonitorContext context2, MSRMonitorContext context3);

  // Synchronously on the monitor queue: the sample's text for the bundle when due (and saves the cleared
  // sample), else empty.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  void clearMonitoringData();
  // Waits until the console lines and sample updates queued so far are done.
  void waitForPendingWork();

  void setDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  bool isDebugModeEnabled() const;
  bool isVerboseLoggingEnabled() const;
  bool deferToDZOLogger() const { return deferToDZOLogger_; }
  std::int64_t logLevel() const;
  void setLogLevel(std::int64_t level);
  bool encodeContexts() const;
  void setEncodeContexts(bool encode);
  std::string logTag() const;
  void setLogTag(std::string tag);
  std::int64_t libraryVersion() const { return libraryVersion_; }

  static std::optional<std::string> logLevelDescriptionFromLogLevel(std::int64_t level);
  static bool isSilentLevel(std::int64_t level);
  static bool isMonitorableLevel(std::int64_t level);
  static bool isLoggableLevel(std::int64_t level);
  static std::string encodedStringWithContextArray(const std::vector<MSRMonitorContext>& contexts,
                                                   bool insertSpaces);
  static std::string encodedStringWithContextObject(const MSRMonitorContext& context);
  static std::string stringWithLogMessage(std::optional<std::string_view> message,
                                          const std::vector<MSRMonitorContext>& contexts, bool encodeContexts);
  static std::optional<std::string> lastMSRSymbolFromException(const MSRMonitorException& exception);
  static std::string monitoringDataKeyWithMessage(std::string_view message, std::int64_t logLevel,
                                                  std::int64_t libraryVersion);

  // The storage's logging seam, filled by this monitor (contexts arrive as texts).
  MSRMonitorLog storageMonitorLog();

  MSRMonitor(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger, std::int64_t libraryVersion,
             Environment environment);
  MSRMonitor(const MSRMonitor&) = delete;
  MSRMonitor& operator=(const MSRMonitor&) = delete;

 private:
  void start(const Environment& environment);
  void migrate();
  void saveSample();
  void applyLaunchSwitches(const std::vector<std::string>& arguments);

  mutable std::mutex mutex_;  // guards the switches, level, tag and flag below
  std::int64_t logLevel_;
  std::shared_ptr<MSRASLLogger> logger_;
  MSRMonitoringSampledData sample_;  // monitor queue only
  platform::dispatch::Queue monitorQueue_;
  const std::int64_t libraryVersion_;
  std::shared_ptr<DUUUserDefaults> monitorUserDefaults_;
  std::shared_ptr<DUUUserDefaults> standardStore_;
  bool appStoreInstallation_ = false;
  bool deferToDZOLogger_ = false;
  bool debugModeEnabled_ = false;
  bool verboseLoggingEnabled_ = false;
  bool encodeContexts_ = false;
  std::string logTag_ = kMSRDefaultLogTag;
  std::mt19937 random_;  // monitor queue only
};

// The process-wide monitor (the engine's `monitor`).
inline MSRMonitor& MSRMeasurementMonitor() { return MSRMonitor::shared(); }
