#pragma once
// Decides whether the installation ID controller may send its next request to the installations
// service, from the last kind of outcome, when it happened and how many times in a row.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

enum DZOInstallationsBackoffEvent : std::int64_t {
  DZOInstallationsBackoffEventSuccess = 0,
  DZOInstallationsBackoffEventRecoverableFailure = 1,
  DZOInstallationsBackoffEventUnrecoverableFailure = 2,
};

inline constexpr double kDZOInstallationsMaxRecoverableBackoff = 1800.0;
inline constexpr double kDZOInstallationsUnrecoverableBackoff = 86400.0;

class DZOInstallationsBackoffEventData {
 public:
  // A random whole number of milliseconds from 0 to 999, in seconds.
  using RandomFraction = std::function<double()>;

  DZOInstallationsBackoffEventData(std::int64_t eventType, double lastEventDate, std::int64_t eventCount,
                                   const RandomFraction& randomFraction);

  static double backoffTimeIntervalWithEvent(std::int64_t eventType, std::int64_t eventCount,
                                             const RandomFraction& randomFraction);
  static double recoverableErrorBackoffTimeForAttemptNumber(std::int64_t attempt, const RandomFraction& randomFraction);
  static double randomMilliseconds();

  std::int64_t eventType() const { return eventType_; }
  double lastEventDate() const { return lastEventDate_; }
  std::int64_t eventCount() const { return eventCount_; }
  double backoffTimeInterval() const { return backoffTimeInterval_; }

 private:
  std::int64_t eventType_;
  double lastEventDate_;
  std::int64_t eventCount_;
  double backoffTimeInterval_;
};

class DZOInstallationsBackoffController {
 public:
  using CurrentDateProvider = std::function<double()>;  // seconds since 1970

  // The clock of the platform (virtual under the dispatch simulation) and a random fraction.
  DZOInstallationsBackoffController();
  explicit DZOInstallationsBackoffController(CurrentDateProvider currentDateProvider,
                                             DZOInstallationsBackoffEventData::RandomFraction randomFraction =
                                                 &DZOInstallationsBackoffEventData::randomMilliseconds);

  bool isNextRequestAllowed();
  void registerEvent(std::int64_t event);

  std::optional<DZOInstallationsBackoffEventData> lastEventData() const;

 private:
  const CurrentDateProvider currentDateProvider_;
  const DZOInstallationsBackoffEventData::RandomFraction randomFraction_;
  mutable std::mutex mutex_;
  std::optional<DZOInstallationsBackoffEventData> lastEventData_;
};
