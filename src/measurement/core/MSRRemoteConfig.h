#pragma once
// The engine's view of the downloaded measurement configuration: the message in force, its typed
// settings, per-event configuration, data controls, the configuration and upload URLs, and the loaded
// event-editing program with its host modules. It is the delegate of the engine's own experiments SDK,
// whose flags decide some settings first. A process-wide default instance (no app ID, no storage) answers
// every setting with its default.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/messages/MSRPBMessages.h"
#include "platform/BuildInfo.h"
#include "platform/foundation/Result.h"

class MSRMonitor;
class MSRPEventEditing;
class MSRRemoteConfig;

// The measurement service's host (the build's MEASUREMENT_HOST): configuration and uploads go to
// "https://" + host, or to "https://<prefix>." + host when the configuration names a prefix.
inline constexpr const char* kMSRMeasurementHost = APP_MEASUREMENT_HOST;

// Where the configuration is kept (the measurement database answers these).
class MSRRemoteConfigStorage {
 public:
  virtual ~MSRRemoteConfigStorage() = default;
  virtual platform::Status updateRemoteConfig(const MSRPBMeasurementConfig& config) = 0;
  // None while no configuration was stored.
  virtual platform::Result<std::shared_ptr<MSRPBMeasurementConfig>> queryMeasurementConfig() = 0;
  virtual platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() = 0;
};

// Any database class with those three calls (MSRDatabase) serves as the storage.
template <class Database>
class MSRRemoteConfigStorageOf : public MSRRemoteConfigStorage {
 public:
  explicit MSRRemoteConfigStorageOf(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  platform::Status updateRemoteConfig(const MSRPBMeasurementConfig& config) override {
    return database_->updateRemoteConfig(config);
  }
  platform::Result<std::shared_ptr<MSRPBMeasurementConfig>> queryMeasurementConfig() override {
    return database_->queryMeasurementConfig();
  }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    return database_->lastRemoteConfigUpdateTimestamp();
  }

 private:
  std::shared_ptr<Database> database_;
};

// The experiments client of the SDK property "rov_eravaruzodo", as the configuration uses it.
class MSRRemoteConfigExperimentClient {
 public:
  virtual ~MSRRemoteConfigExperimentClient() = default;
  // Registers the SDK with its default flags; the configuration becomes the client's delegate (new
  // snapshots, fetch errors, whether to fetch). Called once, before the first activation.
  virtual void registerWithDelegate(std::weak_ptr<MSRRemoteConfig> delegate) { (void)delegate; }
  virtual std::optional<bool> flagValue(std::string_view flagName) = 0;
  virtual platform::Status activateLatestSnapshot() = 0;
  virtual std::vector<std::int64_t> experimentIDs() = 0;
  virtual void reset() {}
};

// What the configuration asks of the rest of the engine.
struct MSRRemoteConfigEnvironment {
  std::function<std::string()> identifierOrigin;               // "am" marks the ad-network origin
  std::function<bool()> isAnalyticsStorageDenied;
  std::function<std::string(const std::string&)> internalEventName;  // public → internal event names
  std::function<bool()> engineExistsAndIsEnabled;
  // What event-editing programs read from "internal.appMetadata" (platform, package name, versions).
  std::function<platform::Value::Dict()> appMetadata;
};

class MSRRemoteConfig : public std::enable_shared_from_this<MSRRemoteConfig> {
 public:
  static std::shared_ptr<MSRRemoteConfig> defaultInstance();
  // Empty for an empty app ID (29000) or no storage (29001). Without a configuration the stored one
  // becomes the configuration in force.
  static std::shared_ptr<MSRRemoteConfig> make(std::string appID, std::weak_ptr<MSRRemoteConfigStorage> storage,
                                               std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient = nullptr,
                                               MSRRemoteConfigEnvironment environment = {},
                                               std::shared_ptr<MSRPBMeasurementConfig> measurementConfig = nullptr,
                                               MSRMonitor* monitor = nullptr);

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }
  // The typed settings ("measurement.<name>"), read anew on every use.
  MSRRemoteConfigSettings& settings() { return settings_; }

  // Worker queue only.
  bool updateMeasurementConfig(std::shared_ptr<MSRPBMeasurementConfig> config);
  std::shared_ptr<MSRPBMeasurementConfig> measurementConfigFromDatabase();
  double lastRemoteConfigUpdateTimestamp();
  bool isExpired();
  std::int64_t version();
  // Drops the settings and event-config caches, the data controls, the configuration (not the default
  // instance's) and the experiments; the loaded editing program stays.
  void reset();
  std::vector<std::string> dataControls();
  std::vector<std::int64_t> experimentIDs();
  std::shared_ptr<MSRPBMeasurementConfig> measurementConfig();
  // The program of the configuration's event-editing rules; empty while none loaded (worker queue).
  std::shared_ptr<MSRPEventEditing> eventEditing();

  std::shared_ptr<MSRPBEventConfig> eventConfigWithName(std::string_view name);
  bool isEventBlocklisted(std::string_view name);
  bool isEventCustomConversion(std::string_view name);
  bool eventHasSamplingRate(std::string_view name);
  std::int32_t samplingRateForEvent(std::string_view name);

  std::optional<std::string> remoteConfigURLWithAppInstanceID(std::optional<std::string> appInstanceID,
                                                              std::optional<std::string> platform,
                                                              std::int64_t SDKVersion, std::int64_t runtimeVersion);
  std::string uploadURL();

  // Experiments client delegate.
  void clientDidReceiveNewSnapshot();
  void clientDidReceiveFetchError(const std::optional<platform::Error>& error);
  bool shouldFetchExperimentsForClient();
  bool activateNewSnapshot();

  MSRRemoteConfig(std::string appID, std::weak_ptr<MSRRemoteConfigStorage> storage, bool isDefaultInstance,
                  std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient,
                  MSRRemoteConfigEnvironment environment, MSRMonitor* monitor);
  MSRRemoteConfig(const MSRRemoteConfig&) = delete;
  MSRRemoteConfig& operator=(const MSRRemoteConfig&) = delete;

 private:
  MSRMonitor& monitor() const;
  void parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config);
  // A runtime with the host modules and the first program loaded; empty (logged, 29026) when it fails.
  std::shared_ptr<MSRPEventEditing> makeEventEditing(const MSRPBProgram& program);

  const bool isDefaultInstance_;
  const std::string appID_;
  const std::weak_ptr<MSRRemoteConfigStorage> storage_;
  const std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient_;
  const MSRRemoteConfigEnvironment environment_;
  MSRMonitor* const monitor_;
  MSRRemoteConfigSettings settings_;
  // Guards the configuration, the event configurations, the data controls, the program and the flag.
  mutable std::mutex mutex_;
  std::shared_ptr<MSRPBMeasurementConfig> remoteConfigProto_;
  std::map<std::string, std::shared_ptr<MSRPBEventConfig>, std::less<>> cachedEventConfigByEventName_;
  std::vector<std::string> cachedDataControls_;
  std::shared_ptr<MSRPEventEditing> eventEditing_;
  bool hasNewSnapshot_ = false;
};
