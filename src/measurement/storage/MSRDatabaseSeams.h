#pragma once
// What the measurement database needs from the measurement core, which owns these things: its persisted
// state, the few remote-configuration limits the storage obeys, and the MD5 fingerprint helper. Each is kept
// as small as the database's use of it, so that the core can hand in its own objects later.
#include <cstdint>
#include <set>
#include <span>
#include <string>

// Stands in for the engine's persisted configuration (MSRPersistedConfig): the values the database reads
// and writes.
class MSRDatabasePersistedConfig {
 public:
  virtual ~MSRDatabasePersistedConfig() = default;
  // When stale queued bundles and raw events were last deleted, seconds since 1970.
  virtual double lastDeleteStaleBundlesTimestamp() const = 0;
  virtual void setLastDeleteStaleBundlesTimestamp(double secondsSince1970) = 0;
  // Seconds between UTC midnight and the start of the local day, as the engine keeps it.
  virtual double midnightOffset() const = 0;
};

// Stands in for the engine's remote configuration (MSRRemoteConfig): the settings the database obeys, with
// the defaults the configuration answers while nothing was downloaded.
class MSRDatabaseRemoteConfig {
 public:
  virtual ~MSRDatabaseRemoteConfig() = default;
  // Seconds a bundle or raw event may wait before stale-data deletion removes it.
  virtual double maxQueueTime() const { return 2419200; }
  // Seconds between two stale-data deletions.
  virtual double databaseDeleteStaleBundlesInterval() const { return 86400; }
  // Raw events kept at most.
  virtual std::int64_t maxEventsStored() const { return 100000; }
};

// Stands in for the core validator's hasReservedPrefixes: names only the SDK itself may use.
bool MSRDatabaseHasReservedPrefix(const std::string& name);
