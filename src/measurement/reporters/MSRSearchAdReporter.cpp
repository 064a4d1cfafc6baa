/*
 * Runs a daily, retry-limited lookup of search-ad attribution on the worker queue and records the
 * first usable answer once as a campaign event. The factory refuses to build a reporter when
 * inputs are missing, the retry count is used up, or a campaign value is already stored; start()
 * then checks for a client and arms the alarm. Each alarm firing stamps the lookup time, counts a
 * retry and asks the client, and the client's answer either records the campaign and cancels the
 * alarm or schedules another try. Persisted config carries the retry count, the last lookup time
 * and the recorded campaign value across runs.
 */
#include "measurement/reporters/MSRSearchAdReporter.h"

#include <cmath>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/events/MSRValue.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "platform/clock/Clock.h"

namespace {

const std::string* stringOf(const platform::Value::Dict& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.string();
}

}  // namespace

// Always answers null here, so with the default lookup start() logs 32003 and never arms the
// alarm.
std::shared_ptr<MSRSearchAdAttributionClient> MSRPlatformSearchAdAttributionClient() { return nullptr; }

std::shared_ptr<MSRSearchAdReporter> MSRSearchAdReporter::initWithWorkerQueue(
    platform::dispatch::Queue workerQueue, std::shared_ptr<MSRPersistedConfig> persistedConfig,
    Dependencies dependencies) {
  // The monitor is picked here as well as in the constructor because failures must be logged
  // before any reporter exists.
  MSRMonitor& monitor = dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor();
  if (!workerQueue.valid()) {
    monitor.logWithLevel(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    monitor.logWithLevel(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Ten or more past lookups end scheduling for good, with nothing logged; scheduleSearchAdReport
  // makes the same cut with "< kMSRSearchAdMaxRetries".
  if (persistedConfig->searchAdRetryCount() > kMSRSearchAdMaxRetries - 1) return nullptr;
  if (persistedConfig->searchAdCampaignValue()) {
    monitor.logWithLevel(7, 32002,
                         "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  return std::shared_ptr<MSRSearchAdReporter>(
      new MSRSearchAdReporter(std::move(workerQueue), std::move(persistedConfig), std::move(dependencies)));
}

// The alarm is built on the same worker queue, so its callbacks run where the other methods expect
// to run; monitor_ is a reference, so the monitor passed in must outlive the reporter.
MSRSearchAdReporter::MSRSearchAdReporter(platform::dispatch::Queue workerQueue,
                                         std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                         Dependencies dependencies)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      links_(dependencies.links ? std::move(dependencies.links) : MSRReporterLinks()),
      monitor_(dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor()),
      clientLookup_(dependencies.clientLookup ? std::move(dependencies.clientLookup)
                                              : std::function(MSRPlatformSearchAdAttributionClient)),
      alarm_(MSRAlarm::make(workerQueue_, kMSRSearchAdAlarmName, &monitor_)) {}

// Cancelling here keeps a pending alarm from firing for a reporter that is gone.
MSRSearchAdReporter::~MSRSearchAdReporter() { cancelScheduling(); }

std::shared_ptr<MSRSearchAdAttributionClient> MSRSearchAdReporter::adClientInstance() {
  // The lookup runs at most once per reporter, and a null answer is cached too, so a missing
  // client stays missing for this reporter's life.
  std::call_once(clientLookedUp_, [this] { client_ = clientLookup_(); });
  return client_;
}

void MSRSearchAdReporter::start() {
  if (!adClientInstance()) {
    monitor_.logWithLevel(7, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

void MSRSearchAdReporter::cancelScheduling() {
  if (alarm_) alarm_->cancel();
  // After the reset every later scheduleSearchAdReport call logs 32013 and returns, so
  // cancellation is final; the disabled branch below cancels without resetting, so it can be
  // re-armed.
  alarm_.reset();
}

void MSRSearchAdReporter::scheduleSearchAdReport() {
  if (!alarm_) {
    monitor_.logWithLevel(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!enabled_.load()) {
    alarm_->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    monitor_.logWithLevel(7, 32004,
                          "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // Both the alarm path and the client's answer can call this method; if a due time is still set,
  // a second timer is not added.
  if (alarm_->scheduledTimestamp()) {
    monitor_.logWithLevel(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() < kMSRSearchAdMaxRetries) {
    monitor_.logWithLevel(7, 32006, "Scheduling Search Ad Report timer");
    // fabs counts a wall clock that moved backwards as elapsed time too. Example: last lookup 3600
    // s ago gives delay 86400 - 3600 = 82800 s.
    const double sinceLastLookUp =
        std::fabs(platform::clock::wallTime() - persistedConfig_->lastSearchAdLookUpTimestamp());
    // More than a day since the last lookup: look up at once.
    const double delay = std::max(0.0, kMSRSearchAdLookUpInterval - sinceLastLookUp);
    // A weak reference, so a pending alarm neither keeps the reporter alive nor calls into one
    // that is gone.
    std::weak_ptr<MSRSearchAdReporter> weak = weak_from_this();
    alarm_->runAfterDelay(delay, [weak] {
      if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
    });
    return;
  }
  monitor_.logWithLevel(5, 32007,
                        "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
  cancelScheduling();
}

void MSRSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // The lookup time is stored before the request so the re-schedule that follows waits a full
  // interval, whatever the answer.
  persistedConfig_->setLastSearchAdLookUpTimestamp(platform::clock::wallTime());
  fetchAttributionDetails();
  scheduleSearchAdReport();
}

void MSRSearchAdReporter::fetchAttributionDetails() {
  // The retry count rises before the request is sent, even when the client turns out unable to
  // answer, so ten firings end scheduling no matter what the client does.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  auto client = adClientInstance();
  if (!client || !client->respondsToRequestAttributionDetails()) return;
  std::weak_ptr<MSRSearchAdReporter> weak = weak_from_this();
  client->requestAttributionDetails([weak](const auto& details, const auto& error) {
    if (auto self = weak.lock()) self->handleAttributionAnswer(details, error);
  });
}

void MSRSearchAdReporter::handleAttributionAnswer(const std::optional<platform::Value::Dict>& details,
                                                  const std::optional<platform::Error>& error) {
  if (error) {
    monitor_.logWithLevel(1, 32010, "Cannot send request for Search Ad campaign attribution. Error", *error);
    scheduleSearchAdReport();
    return;
  }
  if (!details || details->empty()) {
    monitor_.logWithLevel(1, 32011, "Cannot get Search Ad campaign attribution. Search Ad details are empty");
    scheduleSearchAdReport();
    return;
  }
  // Only the first entry of the outer dictionary in its iteration order is read; a non-dictionary
  // value there leads to a retry.
  const auto* first = details->begin()->second.dict();
  if (!first || first->empty()) {
    scheduleSearchAdReport();
    return;
  }
  const bool attribution = [&] {
    auto it = first->find("iad-attribution");
    if (it == first->end()) return false;
    // A string counts as true only when it is exactly "true" or "1"; any other value type falls
    // back to its boolean reading.
    if (const auto* text = it->second.string()) return *text == "true" || *text == "1";
    return it->second.boolValue();
  }();
  const std::string* campaign = stringOf(*first, "iad-campaign-name");
  const std::string* keyword = stringOf(*first, "iad-keyword");
  const std::string* campaignID = stringOf(*first, "iad-campaign-id");
  // This exact campaign id and name pair is logged as dummy data and retried rather than recorded.
  if (campaignID && *campaignID == "1234567890" && campaign && *campaign == "CampaignName") {
    monitor_.logWithLevel(2, 32012, "Search Ad Reporter returns dummy data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  logCampaignEventWithSearchAdCampaign(attribution, campaign ? *campaign : "", keyword ? *keyword : "");
  // A recorded answer ends scheduling for good; a later duplicate answer is refused inside the
  // method just called.
  cancelScheduling();
}

void MSRSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attribution, const std::string& campaign,
                                                               const std::string& term) {
  {
    // The check and the store run under one lock, so two answers arriving together record the
    // campaign once.
    std::lock_guard lock(campaignMutex_);
    if (persistedConfig_->searchAdCampaignValue()) {
      monitor_.logWithLevel(5, 32008, "Search Ad Campaign is already tracked");
      return;
    }
    // The answer is stored whether it is true or false; only a true answer goes on to log an
    // event.
    persistedConfig_->setSearchAdCampaignValue(platform::Value(attribution));
  }
  if (!attribution) return;
  MSRParameters parameters{{"source", MSRValue("Apple")}, {"medium", MSRValue("search")}};
  if (!campaign.empty()) parameters.emplace("campaign", MSRValue(campaign));
  if (!term.empty()) parameters.emplace("term", MSRValue(term));
  const std::int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click time is one millisecond before first open. Example: first open 5000 gives
  // click_timestamp 4999; values below 2 give none.
  if (firstOpen >= 2) {
    parameters.emplace("click_timestamp", MSRValue(firstOpen - 1));
  } else {
    monitor_.logWithLevel(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  links_->logInternalEvent("auto", "_cmp", std::nullopt, parameters);
}
