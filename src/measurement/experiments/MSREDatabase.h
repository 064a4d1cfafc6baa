#pragma once
// The stored experiment snapshots of every SDK, one row per SDK in each of three tables: pending (fetched,
// not yet in use), activated (in use) and launched (experiment 0). Used only from the fetch task manager's
// worker queue; not thread-safe by itself.
#include <memory>
#include <optional>
#include <string>

#include "measurement/experiments/MSRESnapshot.h"
#include "measurement/storage/MSRFiles.h"
#include "measurement/storage/MSRSqliteStore.h"
#include "platform/foundation/Result.h"

inline constexpr const char* kMSREDatabaseFileName = "duzeva_experimentation_database.sql";
inline constexpr const char* kMSREPendingSnapshotTable = "pending_snapshot_table";
inline constexpr const char* kMSREActivatedSnapshotTable = "activated_snapshot_table";
inline constexpr const char* kMSRELaunchedSnapshotTable = "launched_snapshot_table";
// Activated snapshots older than this are dropped at start, and reported stale before that.
inline constexpr double kMSREStaleSnapshotInterval = 259200;

class MSREDatabase {
 public:
  // None when the path is empty, the file does not open, or its tables cannot be made (the file is then
  // deleted so the next start begins afresh).
  static std::unique_ptr<MSREDatabase> initWithPath(const std::string& path);

  bool isOpen() const { return store_ != nullptr; }
  std::string databasePath() const { return databasePath_; }
  void closeAndDelete();
  void reset();
  // One exclusive transaction; the block's false rolls back.
  bool performTransaction(const std::function<bool()>& block);

  platform::Result<MSRESnapshotList> fetchAllActivatedSnapshots();
  platform::Result<MSRESnapshotList> fetchAllPendingSnapshots();
  platform::Result<MSRESnapshotList> fetchAllLaunchedSnapshots();

  platform::Status upsertSnapshot(const MSRPBSnapshot& snapshot, const std::string& table, double timestamp,
                                  std::optional<bool> manuallyActivated);
  platform::Status upsertPendingExperimentSnapshots(const MSRESnapshotList& snapshots);
  platform::Status activateSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp);
  platform::Status activatePendingSnapshotsAutomatically();
  platform::Status deleteStaleActivatedSnapshots();
  platform::Status deleteActivatedExperimentsOfSDKName(const std::string& SDKName);
  platform::Status deletePendingExperimentsOfSDKName(const std::string& SDKName);
  platform::Status deleteLaunchedExperimentsOfSDKName(const std::string& SDKName);

  MSREDatabase() = default;

 private:
  bool initializeDatabaseResources(const std::string& context, const std::string& path);
  bool ensureAllTables();
  platform::Result<MSRESnapshotList> fetchAllSnapshotsFromTable(const std::string& table);
  platform::Status deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table);

  std::string databasePath_;
  std::shared_ptr<MSRSqliteStore> store_;
};
