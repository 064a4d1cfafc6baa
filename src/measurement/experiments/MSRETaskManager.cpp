/*
 * Runs the experiments client's background work on one serial worker queue: opening and tidying
 * the database at start, fetching snapshots from the service, and queuing database changes that
 * callers ask for. Fetching is a loop. scheduleFetchingExperimentsOnWorkerQueue derives a time
 * from the success, failure and backoff timestamps in persisted storage, and armFetchAfterDelay
 * sets the alarm. The alarm then runs fetchExperiments or postponeFetchExperiments, and
 * handleFetchingExperimentsResponse records the outcome and schedules again. Queued blocks need
 * the manager owned by a shared_ptr, which init and initWithParts ensure.
 */
#include "measurement/experiments/MSRETaskManager.h"

#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "measurement/experiments/MSREMonitor.h"
#include "platform-utilities/DUUGzip.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"

using platform::Value;
using platform::dispatch::Queue;

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr int kRetrySteps = 6;

void logLine(int level, std::int64_t code, std::string message, std::vector<std::string> contexts = {}) {
  MSREMonitor::shared().logWithLevel(level, code, std::move(message), std::move(contexts));
}

std::string hostOfOrigin(const std::string& origin) {
  std::string host = origin;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

std::string describeSnapshots(const MSRESnapshotList& snapshots) {
  std::string names;
  for (const auto& snapshot : snapshots) names += (names.empty() ? "" : ",") + snapshot->SDKName();
  return names;
}

}  // namespace

namespace {
// Allocated once and never destroyed, so the origin and its mutex stay usable even during static
// destruction.
std::mutex& serviceOriginMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& defaultServiceOrigin() {
  static auto* origin = new std::string(kMSREDefaultServiceOrigin);
  return *origin;
}
}  // namespace

void MSRETaskManager::setDefaultServiceOrigin(std::string origin) {
  std::lock_guard lock(serviceOriginMutex());
  defaultServiceOrigin() = std::move(origin);
}

MSRETaskManager::Parts MSRETaskManager::defaultParts() {
  Parts parts;
  {
    std::lock_guard lock(serviceOriginMutex());
    parts.serviceOrigin = defaultServiceOrigin();
  }
  parts.workerQueue = Queue::serial("MSRExperimentWorkerQueue", platform::dispatch::QoS::Background);
  parts.alarm = std::make_shared<MSREDispatchAlarm>(parts.workerQueue, "MSRExperimentAlarm");
  // The reachability host follows the origin that was current when these parts were made.
  parts.network = DUUNetwork::initWithReachabilityHost(hostOfOrigin(parts.serviceOrigin));
  parts.persistedStorage = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  parts.databasePath = MSRApplicationSupportPath(kMSREDatabaseFileName);
  parts.initTimestamp = platform::clock::wallTime();
  parts.requestBuilder = MSREExperimentRequestBuilder::sharedInstance();
  return parts;
}

std::shared_ptr<MSRETaskManager> MSRETaskManager::init() { return initWithParts(defaultParts()); }

std::shared_ptr<MSRETaskManager> MSRETaskManager::initWithParts(Parts parts) {
  // Only the request builder and storage get defaults here; every other part comes from the
  // caller, and a missing network is handled at fetch time.
  if (!parts.requestBuilder) parts.requestBuilder = MSREExperimentRequestBuilder::sharedInstance();
  if (!parts.persistedStorage) parts.persistedStorage = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  return std::make_shared<MSRETaskManager>(std::move(parts));
}

MSRETaskManager::MSRETaskManager(Parts parts) : parts_(std::move(parts)) {}

void MSRETaskManager::setDelegate(std::weak_ptr<MSRETaskManagerDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MSRETaskManagerDelegate> MSRETaskManager::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

std::string MSRETaskManager::serviceURL() const { return parts_.serviceOrigin + kMSREExperimentPath; }

void MSRETaskManager::dispatchAsyncOnWorkerQueue(std::function<void(MSRETaskManager&)> block, bool holdStrongly) {
  // A strong capture keeps the manager alive until the block runs; otherwise the block is dropped
  // if the manager is gone by then.
  std::shared_ptr<MSRETaskManager> strong = holdStrongly ? shared_from_this() : nullptr;
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  parts_.workerQueue.async([strong, weak, block = std::move(block)] {
    auto self = strong ? strong : weak.lock();
    if (!self) return;
    // Exceptions are logged here, so none escapes onto the queue.
    try {
      block(*self);
    } catch (const std::exception& exception) {
      logLine(1, 820026, "Exception on async worker queue", {exception.what()});
    } catch (...) {
      logLine(1, 820026, "Exception on async worker queue");
    }
  });
}

// ---- start ------------------------------------------------------------------------------------------

void MSRETaskManager::startTaskManager() {
  dispatchAsyncOnWorkerQueue([](MSRETaskManager& self) { self.startTaskManagerOnWorkerQueue(); });
}

void MSRETaskManager::startTaskManagerOnWorkerQueue() {
  database_ = MSREDatabase::initWithPath(parts_.databasePath);
  fetchAllSnapshotsOnWorkerQueue();
  // Without a database, no fetch is ever scheduled.
  if (database_) scheduleFetchingExperimentsOnWorkerQueue();
}

void MSRETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  // The delegate hears of the start on every road, with none for what could not be read: the manager
  // answers nothing about snapshots until it has.
  StoredSnapshots stored;
  auto report = [this](const StoredSnapshots& snapshots) {
    if (auto listener = delegate()) {
      listener->taskManagerDidStart(*this, snapshots.activated, snapshots.pending, snapshots.launched);
    }
  };
  try {
    stored = readStoredSnapshotsOnWorkerQueue();
  } catch (...) {
    report({});
    throw;
  }
  report(stored);
}

MSRETaskManager::StoredSnapshots MSRETaskManager::readStoredSnapshotsOnWorkerQueue() {
  if (!database_) return {};
  // Stale activated snapshots are deleted before pending ones are activated; a failed delete skips
  // activation and fails the start.
  const bool tidied = database_->performTransaction([this] {
    if (auto deleted = database_->deleteStaleActivatedSnapshots(); !deleted) {
      logLine(1, 820006, "Cannot delete stale activated snapshots. Error", {deleted.error().description()});
      return false;
    }
    if (auto activated = database_->activatePendingSnapshotsAutomatically(); !activated) {
      logLine(1, 820007, "Cannot activate pending snapshots automatically. Error", {activated.error().description()});
      return false;
    }
    return true;
  });
  if (!tidied) {
    logLine(2, 820008, "Failed to start the task manager");
    return {};
  }
  logLine(8, 820009, "Successfully start the task manager");
  // Each table is read on its own, so one failed read leaves only that list empty of value.
  auto read = [](platform::Result<MSRESnapshotList> result, std::int64_t code,
                 const char* message) -> std::optional<MSRESnapshotList> {
    if (result) return *result;
    logLine(2, code, message, {result.error().description()});
    return std::nullopt;
  };
  StoredSnapshots stored;
  stored.activated = read(database_->fetchAllActivatedSnapshots(), 820010, "Error in fetching all activated snapshots. Error");
  stored.pending = read(database_->fetchAllPendingSnapshots(), 820011, "Error in fetching all pending snapshots. Error");
  stored.launched = read(database_->fetchAllLaunchedSnapshots(), 820012, "Error in fetching all launched snapshots. Error");
  return stored;
}

// ---- schedule ---------------------------------------------------------------------------------------

double MSRETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure) {
  const double now = platform::clock::wallTime();
  // A success time in the future is mirrored into the past: with now N and stored N+100, success
  // is N−100.
  const double success = lastSuccess == 0 ? 0 : now - std::fabs(lastSuccess - now);
  const double next = success + kMSREFetchInterval;
  // The first fetch after launch ignores failures. Never having succeeded gives now+10, while a
  // success an hour ago gives N+10800.
  if (!hasMadeInitialFetch_) {
    hasMadeInitialFetch_ = true;
    return std::max(next, now + 10);
  }
  if (lastFailure > 0) {
    double base = success == 0 ? parts_.initTimestamp : next;
    for (int k = 0; k < kRetrySteps; ++k) {
      base += std::ldexp(kMSRERetryBaseInterval, k);
      if (base > lastFailure) return base;
    }
    return 0;
  }
  return next;
}

void MSRETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  auto& storage = *parts_.persistedStorage;
  const double now = platform::clock::wallTime();
  double fetchTime = fetchTimeFromLastSuccessfulTimestamp(storage.doubleForKey(kMSREFetchSuccessTimestampKey),
                                                          storage.doubleForKey(kMSREFetchFailureTimestampKey));
  // 0 means the ladder is spent: the success key is dropped, nothing is armed, and fetching stops
  // until something schedules again.
  if (std::fabs(fetchTime) < kEpsilon) {
    storage.removeObjectForKey(kMSREFetchSuccessTimestampKey);
    logLine(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double scheduled = parts_.alarm->scheduledTimestamp().value_or(0);
  // An alarm due no later than the computed time is kept, so rescheduling never pushes an armed
  // fetch back.
  if (scheduled != 0 && scheduled <= fetchTime) {
    logLine(8, 820017, "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            {std::to_string(scheduled - now)});
    return;
  }
  const double backoff = storage.doubleForKey(kMSREFetchBackoffTimestampKey);
  // Within twelve hours of a 503 or 429, the fetch waits for the backoff to expire even if the
  // ladder said sooner.
  if (std::fabs(backoff) >= kEpsilon && now - backoff < kMSREBackoffInterval) {
    fetchTime = std::max(backoff + kMSREBackoffInterval, fetchTime);
  }
  armFetchAfterDelay(fetchTime - now);
}

void MSRETaskManager::armFetchAfterDelay(double delay) {
  // A past or zero delay becomes 1 ms, so the alarm still fires at once.
  if (delay < kEpsilon) delay = 0.001;
  bool shouldFetch = true;
  // The delegate is asked when arming, not when the alarm fires. No delegate, or no answer, means
  // fetch.
  if (auto listener = delegate()) shouldFetch = listener->taskManagerShouldFetchExperiments(*this).value_or(true);
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  parts_.alarm->runAfterDelay(delay, [weak, shouldFetch] {
    auto self = weak.lock();
    if (!self) return;
    if (shouldFetch) {
      self->fetchExperiments();
    } else {
      self->postponeFetchExperiments();
    }
  });
}

void MSRETaskManager::decideArmedFetchAgain() {
  dispatchAsyncOnWorkerQueue([](MSRETaskManager& self) {
    // Re-arms at the same due time so that the delegate's current answer is the one captured.
    if (auto due = self.parts_.alarm->scheduledTimestamp()) self.armFetchAfterDelay(*due - platform::clock::wallTime());
  });
}

void MSRETaskManager::postponeFetchExperiments() {
  auto& storage = *parts_.persistedStorage;
  // A postponed fetch is recorded as a success now, with failure and backoff cleared, so the next
  // try comes four hours later instead of on the retry ladder.
  storage.setDouble(platform::clock::wallTime(), kMSREFetchSuccessTimestampKey);
  storage.removeObjectForKey(kMSREFetchFailureTimestampKey);
  storage.removeObjectForKey(kMSREFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- fetch ------------------------------------------------------------------------------------------

void MSRETaskManager::fetchExperiments() {
  auto request = parts_.requestBuilder->request();
  auto body = request ? request->protoBuffer() : std::nullopt;
  logLine(8, 820001, "Fetching new experiments. Request");
  // A missing network or unencodable request takes the failure path as status 0 with no data, so
  // it is retried on the ladder.
  if (!parts_.network || !body) {
    handleFetchingExperimentsResponse(0, std::nullopt, false, std::nullopt);
    return;
  }
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  parts_.network->postURL(
      serviceURL(), *body, parts_.workerQueue, false,
      [weak](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData& data,
             const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Value::Data> inflated;
        bool unreadable = false;
        // An empty body stays as no data without being marked unreadable; only a failed inflate,
        // including one over the size cap, marks it.
        if (data && !data->empty()) {
          auto result = DUUGzip::duu_dataByInflatingGzippedData(*data, kMSREMaxInflatedResponseSize);
          if (result) {
            inflated = *result;
          } else {
            unreadable = true;
            logLine(2, 820023, "Cannot inflate downloaded experiment data. Error", {result.error().description()});
          }
        }
        self->handleFetchingExperimentsResponse(response ? response->statusCode : 0, inflated, unreadable, error);
      });
}

void MSRETaskManager::handleFetchingExperimentsResponse(long status, const std::optional<Value::Data>& data,
                                                        bool bodyUnreadable,
                                                        const std::optional<platform::Error>& error) {
  auto& storage = *parts_.persistedStorage;
  const double now = platform::clock::wallTime();
  std::shared_ptr<MSRPBExperimentResponse> response;
  // Only 200 and 204 can count as success, and then only when the body was readable and parsed.
  bool success = status == 200 || status == 204;
  if (success) {
    response = MSRPBExperimentResponse::initWithBuffer(data.value_or(Value::Data{}));
    // An answer we cannot read is no answer: it goes down the retry ladder instead of waiting four hours.
    if (bodyUnreadable || !response) success = false;
  }
  if (!success) {
    storage.setDouble(now, kMSREFetchFailureTimestampKey);
    // Only 503 and 429 set the backoff; other failures just climb the retry ladder.
    if (status == 503 || status == 429) storage.setDouble(now, kMSREFetchBackoffTimestampKey);
    std::string reason = error ? error->description() : std::string();
    // A 2xx that failed to parse carries no error, so the log gets a reason of its own.
    if (!error && (status == 200 || status == 204)) reason = "unreadable answer";
    logLine(1, 820002, "Network fetch failed. Will retry later. Code, error", {std::to_string(status), reason});
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  logLine(8, 820003, "Successful fetch. Got network response. Code, data", {std::to_string(status)});
  // Recording success and clearing the other two keys returns scheduling to the four-hour
  // interval.
  storage.setDouble(now, kMSREFetchSuccessTimestampKey);
  storage.removeObjectForKey(kMSREFetchFailureTimestampKey);
  storage.removeObjectForKey(kMSREFetchBackoffTimestampKey);
  auto snapshots = experimentSnapshotsFromExperimentResponse(response);
  auto errors = errorsFromExperimentResponse(response);
  // An empty list skips the database, and the delegate below hears of the fetch even if the upsert
  // fails.
  if (snapshots && !snapshots->empty() && database_) {
    if (auto stored = database_->upsertPendingExperimentSnapshots(*snapshots); !stored) {
      logLine(1, 820022, "Cannot upsert pending snapshots. Error, snapshots",
              {stored.error().description(), describeSnapshots(*snapshots)});
    }
  }
  if (auto listener = delegate()) listener->taskManagerDidFinishFetching(*this, snapshots, errors);
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<MSRESnapshotList> MSRETaskManager::experimentSnapshotsFromExperimentResponse(
    const std::shared_ptr<MSRPBExperimentResponse>& response) {
  if (!response) {
    logLine(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  // Snapshots at field 0 are used as they are; only when there are none are they gathered from the
  // per-SDK responses at field 1.
  auto messages = NANOMessageGetArray<MSRPBSnapshot>(*response, 0).value_or(std::vector<std::shared_ptr<MSRPBSnapshot>>{});
  if (messages.empty()) {
    for (const auto& sdkResponse :
         NANOMessageGetArray<MSRPBSdkResponse>(*response, 1).value_or(std::vector<std::shared_ptr<MSRPBSdkResponse>>{})) {
      auto snapshot = NANOMessageGetMessage<MSRPBSnapshot>(*sdkResponse, 2);
      if (!snapshot) continue;
      // The SDK response's own name, when present, overwrites the embedded snapshot's name, so the
      // snapshot is filed under that SDK.
      if (auto name = NANOMessageGetString(*sdkResponse, 0); name && !name->empty()) {
        NANOMessageSetString(*snapshot, 0, name);
      }
      messages.push_back(std::move(snapshot));
    }
  }
  MSRESnapshotList snapshots;
  for (const auto& message : messages) {
    if (auto snapshot = MSRESnapshot::initWithProtobuf(*message)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      logLine(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

std::optional<MSREFetchErrors> MSRETaskManager::errorsFromExperimentResponse(
    const std::shared_ptr<MSRPBExperimentResponse>& response) {
  if (!response) return std::nullopt;
  MSREFetchErrors errors;
  for (const auto& sdkResponse :
       NANOMessageGetArray<MSRPBSdkResponse>(*response, 1).value_or(std::vector<std::shared_ptr<MSRPBSdkResponse>>{})) {
    // Read as unsigned, a negative status becomes large and falls into the catch-all code below.
    const auto status = static_cast<std::uint32_t>(NANOMessageGetInt32(*sdkResponse, 1));
    auto name = NANOMessageGetString(*sdkResponse, 0);
    if (status == 0 || !name || name->empty()) continue;
    // Statuses 1 to 3 map to codes −2 to −4 (2 gives −3), and anything larger gives −1. A repeated
    // SDK name keeps the last error.
    const std::int64_t code = status <= 3 ? -static_cast<std::int64_t>(status + 1) : -1;
    errors.insert_or_assign(*name, platform::Error(kMSREExperimentErrorDomain, code));
  }
  return errors;
}

// ---- database work queued by the manager ------------------------------------------------------------

void MSRETaskManager::activatePendingSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp) {
  if (!snapshot) {
    logLine(0, 820013, "Cannot activate an empty snapshot");
    return;
  }
  dispatchAsyncOnWorkerQueue([snapshot, timestamp](MSRETaskManager& self) {
    if (!self.database_) return;
    // The transaction returns the activation's own outcome, so a failed activation fails the
    // transaction.
    self.database_->performTransaction([&] {
      auto activated = self.database_->activateSnapshot(snapshot, timestamp);
      if (!activated) {
        logLine(1, 820014, "Cannot activate snapshot for SDK Name. Error",
                {snapshot->SDKName(), activated.error().description()});
      }
      return activated.ok();
    });
  });
}

void MSRETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(1, 820018, "Cannot reset to defaults for empty SDK name");
    return;
  }
  dispatchAsyncOnWorkerQueue([SDKName](MSRETaskManager& self) {
    if (!self.database_) return;
    // Only that SDK's activated experiments are deleted.
    if (auto deleted = self.database_->deleteActivatedExperimentsOfSDKName(SDKName); !deleted) {
      logLine(1, 820019, "Cannot reset to defaults in the database. SDK Name, error",
              {SDKName, deleted.error().description()});
    }
  });
}

void MSRETaskManager::upsertPendingSnapshots(const MSRESnapshotList& snapshots) {
  if (snapshots.empty()) {
    logLine(2, 820020, "Cannot upsert empty pending snapshot list");
    return;
  }
  dispatchAsyncOnWorkerQueue([snapshots](MSRETaskManager& self) {
    if (!self.database_) return;
    if (auto stored = self.database_->upsertPendingExperimentSnapshots(snapshots); !stored) {
      logLine(1, 820021, "Cannot upsert pending snapshots into the database. Error", {stored.error().description()});
      return;
    }
    // The delegate is told only after a successful upsert.
    if (auto listener = self.delegate()) listener->taskManagerDidUpsertPendingSnapshots(self, snapshots);
  });
}

void MSRETaskManager::reset() {
  // Held strongly, so the reset still runs if the last owner lets go before the block is reached.
  dispatchAsyncOnWorkerQueue(
      [](MSRETaskManager& self) {
        if (self.database_) self.database_->reset();
        auto& storage = *self.parts_.persistedStorage;
        storage.removeObjectForKey(kMSREFetchBackoffTimestampKey);
        storage.removeObjectForKey(kMSREFetchFailureTimestampKey);
        storage.removeObjectForKey(kMSREFetchSuccessTimestampKey);
        // With all timestamps cleared and the initial fetch already made, the computed time is
        // 14400 s after the epoch, long past, so the fetch is armed at 1 ms and runs almost at
        // once.
        self.scheduleFetchingExperimentsOnWorkerQueue();
      },
      true);
}

void MSRETaskManager::clearAndDelete() {
  dispatchAsyncOnWorkerQueue(
      [](MSRETaskManager& self) {
        // Unlike reset, nothing is rescheduled afterwards.
        if (self.database_) self.database_->closeAndDelete();
        auto& storage = *self.parts_.persistedStorage;
        storage.removeObjectForKey(kMSREFetchBackoffTimestampKey);
        storage.removeObjectForKey(kMSREFetchFailureTimestampKey);
        storage.removeObjectForKey(kMSREFetchSuccessTimestampKey);
      },
      true);
}
