#pragma once
// The measurement database asks for the engine's persisted state and a few configuration limits
// through small interfaces of its own; these adapters answer them with the core's objects.
#include <functional>
#include <memory>

#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/storage/MSRDatabaseSeams.h"

class MSRPersistedConfigForDatabase : public MSRDatabasePersistedConfig {
 public:
  explicit MSRPersistedConfigForDatabase(std::shared_ptr<MSRPersistedConfig> config) : config_(std::move(config)) {}
  double lastDeleteStaleBundlesTimestamp() const override { return config_->lastDeleteStaleBundlesTimestamp(); }
  void setLastDeleteStaleBundlesTimestamp(double secondsSince1970) override {
    config_->setLastDeleteStaleBundlesTimestamp(secondsSince1970);
  }
  double midnightOffset() const override { return config_->midnightOffset(); }

 private:
  std::shared_ptr<MSRPersistedConfig> config_;
};

// Reads the settings anew at every call, so a new configuration takes effect at once.
class MSRRemoteConfigForDatabase : public MSRDatabaseRemoteConfig {
 public:
  explicit MSRRemoteConfigForDatabase(std::function<MSRRemoteConfigSettings&()> settings)
      : settings_(std::move(settings)) {}
  double maxQueueTime() const override { return settings_().maxQueueTime(); }
  double databaseDeleteStaleBundlesInterval() const override { return settings_().databaseDeleteStaleBundlesInterval(); }
  std::int64_t maxEventsStored() const override { return settings_().maxEventsStored(); }

 private:
  std::function<MSRRemoteConfigSettings&()> settings_;
};
