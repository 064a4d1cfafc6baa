#pragma once
// The worker of the experiments client. On its own serial queue it opens the experiments database, tidies
// it at start, tells its delegate which snapshots exist, and fetches new snapshots from the experiments
// service: about four hours after a success, on a retry ladder after failures (30 min doubling, six
// steps), and not within twelve hours of a throttling answer. The three fetch times persist in the
// user-defaults suite "MSRExperimentSuiteName".
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "measurement/experiments/MSREAlarm.h"
#include "measurement/experiments/MSREDatabase.h"
#include "measurement/experiments/MSREExperimentRequestBuilder.h"
#include "measurement/experiments/MSRESnapshot.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/BuildInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"

inline constexpr const char* kMSREExperimentSuiteName = "MSRExperimentSuiteName";
inline constexpr const char* kMSREFetchSuccessTimestampKey = "MSRExperimentFetchSuccessTimestamp";
inline constexpr const char* kMSREFetchFailureTimestampKey = "MSRExperimentFetchFailureTimestamp";
inline constexpr const char* kMSREFetchBackoffTimestampKey = "MSRExperimentFetchBackoffTimestamp";
inline constexpr const char* kMSREExperimentErrorDomain = "com.duzeva.zez.measurement.experiment.ErrorDomain";
inline constexpr const char* kMSREExperimentPath = "/sdk-exp";
// The experiments service's origin (the build's EXPERIMENTS_HOST).
inline constexpr const char* kMSREDefaultServiceOrigin = "https://" APP_EXPERIMENTS_HOST;
inline constexpr double kMSREFetchInterval = 14400;
inline constexpr double kMSREBackoffInterval = 43200;
inline constexpr double kMSRERetryBaseInterval = 1800;
// Experiment answers are small; anything that inflates beyond this is refused.
inline constexpr std::size_t kMSREMaxInflatedResponseSize = std::size_t{4} << 20;

class MSRETaskManager;
using MSREFetchErrors = std::map<std::string, platform::Error>;

class MSRETaskManagerDelegate {
 public:
  virtual ~MSRETaskManagerDelegate() = default;
  // None: not handled, which counts as yes.
  virtual std::optional<bool> taskManagerShouldFetchExperiments(MSRETaskManager& taskManager) {
    (void)taskManager;
    return std::nullopt;
  }
  // Sent once the start is over, whatever became of it: each list is none when its table could not be read
  // (all three when the database could not be opened or tidied).
  virtual void taskManagerDidStart(MSRETaskManager& taskManager, const std::optional<MSRESnapshotList>& activated,
                                   const std::optional<MSRESnapshotList>& pending,
                                   const std::optional<MSRESnapshotList>& launched) = 0;
  virtual void taskManagerDidFinishFetching(MSRETaskManager& taskManager,
                                            const std::optional<MSRESnapshotList>& snapshots,
                                            const std::optional<MSREFetchErrors>& errors) = 0;
  virtual void taskManagerDidUpsertPendingSnapshots(MSRETaskManager& taskManager,
                                                    const MSRESnapshotList& snapshots) = 0;
};

class MSRETaskManager : public std::enable_shared_from_this<MSRETaskManager> {
 public:
  struct Parts {
    platform::dispatch::Queue workerQueue;
    std::shared_ptr<MSREAlarm> alarm;
    std::shared_ptr<DUUNetwork> network;  // none: every fetch fails as a transport failure
    std::shared_ptr<DUUUserDefaults> persistedStorage;
    std::string databasePath;
    double initTimestamp = 0;
    std::string serviceOrigin = kMSREDefaultServiceOrigin;  // scheme, host and port; the path is fixed
    std::shared_ptr<MSREExperimentRequestBuilder> requestBuilder;
  };

  // The production parts: worker queue "MSRExperimentWorkerQueue", alarm "MSRExperimentAlarm", a network
  // client watching the service host, the suite, the database under Application Support, now.
  static Parts defaultParts();
  // The origin the production parts send to instead of the experiments service (tests point it at a local
  // server); takes effect for task managers made after it.
  static void setDefaultServiceOrigin(std::string origin);
  static std::shared_ptr<MSRETaskManager> init();
  static std::shared_ptr<MSRETaskManager> initWithParts(Parts parts);

  void setDelegate(std::weak_ptr<MSRETaskManagerDelegate> delegate);
  const platform::dispatch::Queue& workerQueue() const { return parts_.workerQueue; }
  bool hasMadeInitialFetch() const { return hasMadeInitialFetch_; }
  void setHasMadeInitialFetch(bool made) { hasMadeInitialFetch_ = made; }
  double initializationTimestamp() const { return parts_.initTimestamp; }
  void setInitializationTimestamp(double timestamp) { parts_.initTimestamp = timestamp; }
  std::string serviceURL() const;

  void startTaskManager();
  // Asks the delegate again whether the armed fetch runs, keeping its time: for a delegate whose earlier
  // answer no longer holds. Nothing armed, nothing to decide.
  void decideArmedFetchAgain();
  // The next fetch time for the stored times, or 0 when the retry ladder is exhausted.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure);

  void activatePendingSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp);
  void resetToDefaultsForSDKName(const std::string& SDKName);
  void upsertPendingSnapshots(const MSRESnapshotList& snapshots);
  void reset();
  void clearAndDelete();

  static std::optional<MSRESnapshotList> experimentSnapshotsFromExperimentResponse(
      const std::shared_ptr<MSRPBExperimentResponse>& response);
  static std::optional<MSREFetchErrors> errorsFromExperimentResponse(
      const std::shared_ptr<MSRPBExperimentResponse>& response);

  // Worker-queue steps, public for the manager and for tests that drive the queue themselves.
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  void scheduleFetchingExperimentsOnWorkerQueue();
  void fetchExperiments();
  void postponeFetchExperiments();
  // status 0: no response. bodyUnreadable: a body came but did not inflate.
  void handleFetchingExperimentsResponse(long status, const std::optional<platform::Value::Data>& data,
                                         bool bodyUnreadable, const std::optional<platform::Error>& error);

  MSREDatabase* database() const { return database_.get(); }

  explicit MSRETaskManager(Parts parts);

 private:
  struct StoredSnapshots {
    std::optional<MSRESnapshotList> activated, pending, launched;
  };
  // Tidies the database and reads its three tables; nothing when it is not open or the tidying failed.
  StoredSnapshots readStoredSnapshotsOnWorkerQueue();
  void dispatchAsyncOnWorkerQueue(std::function<void(MSRETaskManager&)> block, bool holdStrongly = false);
  std::shared_ptr<MSRETaskManagerDelegate> delegate() const;
  // The delegate decides now whether the fetch the alarm runs after the delay is made or postponed.
  void armFetchAfterDelay(double delay);

  Parts parts_;
  std::unique_ptr<MSREDatabase> database_;
  bool hasMadeInitialFetch_ = false;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<MSRETaskManagerDelegate> delegate_;
};
