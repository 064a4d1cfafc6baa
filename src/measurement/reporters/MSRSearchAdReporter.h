#pragma once
// Asks the platform's search-ad attribution client, once a day and at most ten times per installation,
// whether the installation came from a search-ad campaign, and records the first real answer once as the
// campaign event "_cmp" (source "Apple", medium "search"). This platform has no such client, so the
// process's lookup finds none and the reporter does nothing; tests hand in a scripted client.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class MSRAlarm;
class MSRMonitor;
class MSRPersistedConfig;
class MSRReporterEngineLinks;

inline constexpr const char* kMSRSearchAdAlarmName = "Search Ad campaign report alarm";
inline constexpr std::int64_t kMSRSearchAdMaxRetries = 10;
inline constexpr double kMSRSearchAdLookUpInterval = 86400;

// The attribution client: answers a dictionary keyed by attribution version whose first value holds the
// details ("iad-attribution", "iad-campaign-name", "iad-keyword", "iad-campaign-id"), or an error.
class MSRSearchAdAttributionClient {
 public:
  using Completion =
      std::function<void(const std::optional<platform::Value::Dict>& details, const std::optional<platform::Error>& error)>;
  virtual ~MSRSearchAdAttributionClient() = default;
  // NO when the client cannot answer attribution requests at all.
  virtual bool respondsToRequestAttributionDetails() { return true; }
  virtual void requestAttributionDetails(Completion completion) = 0;
};

// The process's attribution client, looked up once: none on this platform.
std::shared_ptr<MSRSearchAdAttributionClient> MSRPlatformSearchAdAttributionClient();

class MSRSearchAdReporter : public std::enable_shared_from_this<MSRSearchAdReporter> {
 public:
  struct Dependencies {
    std::shared_ptr<MSRReporterEngineLinks> links;  // empty: the engine's installed links
    MSRMonitor* monitor = nullptr;                  // null: the process-wide monitor
    // Answers the attribution client; empty: the process's lookup.
    std::function<std::shared_ptr<MSRSearchAdAttributionClient>()> clientLookup;
  };

  // None without a queue (32000) or persisted state (32001), after ten lookups, or once a campaign answer
  // was recorded (32002).
  static std::shared_ptr<MSRSearchAdReporter> initWithWorkerQueue(platform::dispatch::Queue workerQueue,
                                                                  std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                                  Dependencies dependencies);
  ~MSRSearchAdReporter();

  // On the worker queue from here on.
  void start();
  void scheduleSearchAdReport();
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void logCampaignEventWithSearchAdCampaign(bool attribution, const std::string& campaign, const std::string& term);
  void cancelScheduling();
  std::shared_ptr<MSRSearchAdAttributionClient> adClientInstance();

  bool isSearchAdReporterEnabled() const { return enabled_.load(); }
  void setSearchAdReporterEnabled(bool enabled) { enabled_.store(enabled); }
  // The alarm, while scheduling is not cancelled (tests read its due time).
  std::shared_ptr<MSRAlarm> alarm() const { return alarm_; }

 private:
  MSRSearchAdReporter(platform::dispatch::Queue workerQueue, std::shared_ptr<MSRPersistedConfig> persistedConfig,
                      Dependencies dependencies);
  void handleAttributionAnswer(const std::optional<platform::Value::Dict>& details,
                               const std::optional<platform::Error>& error);

  platform::dispatch::Queue workerQueue_;
  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  std::shared_ptr<MSRReporterEngineLinks> links_;
  MSRMonitor& monitor_;
  std::function<std::shared_ptr<MSRSearchAdAttributionClient>()> clientLookup_;
  std::shared_ptr<MSRAlarm> alarm_;
  std::atomic<bool> enabled_{false};
  std::mutex campaignMutex_;
  std::once_flag clientLookedUp_;
  std::shared_ptr<MSRSearchAdAttributionClient> client_;
};
