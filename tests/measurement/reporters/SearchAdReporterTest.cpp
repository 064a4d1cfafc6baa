// The search-ad lookups: daily spacing on the simulation's virtual clock, the retry limit across launches,
// and the one campaign event, against a scripted attribution client.
#include <gtest/gtest.h>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/reporters/MSRSearchAdReporter.h"
#include "measurement/reporters/RecordingLinks.h"
#include "measurement/core/RecordingMonitor.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace {

using platform::Value;

// Attribution client that never answers on its own: each request's completion waits in pending
// until reply hands it an answer.
struct ScriptedClient : MSRSearchAdAttributionClient {
  void requestAttributionDetails(Completion completion) override { pending.push_back(std::move(completion)); }
  std::vector<Completion> pending;
};

// Builds the details in the shape the reporter reads: a single "Version3.1" entry holding the
// attribution flag, campaign ID, campaign name and a fixed keyword.
Value::Dict answer(bool attribution, const char* campaignID, const char* campaign) {
  return {{"Version3.1", Value(Value::Dict{{"iad-attribution", Value(attribution)},
                                           {"iad-campaign-id", Value(campaignID)},
                                           {"iad-campaign-name", Value(campaign)},
                                           {"iad-keyword", Value("chat app")}})}};
}

class SearchAdReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persisted_ = MSRPersistedConfig::make("com.example.searchad.test");
    ASSERT_TRUE(persisted_);
  }
  // A launch: a new reporter over the same persisted state, enabled and started on the worker queue.
  std::shared_ptr<MSRSearchAdReporter> launch(std::shared_ptr<MSRSearchAdAttributionClient> client) {
    // The provider captures the given client, so passing nullptr makes a reporter whose provider
    // returns null.
    auto reporter = MSRSearchAdReporter::initWithWorkerQueue(worker_, persisted_,
                                                             {links_, monitor_.monitor.get(), [client] { return client; }});
    // A null reporter means this launch was refused, and it is returned as null.
    if (reporter) {
      worker_.async([reporter] {
        reporter->setSearchAdReporterEnabled(true);
        reporter->start();
      });
      simulation_.runUntilIdle();
    }
    return reporter;
  }
  // Answers the oldest pending request on the worker queue.
  void reply(const std::optional<Value::Dict>& details) {
    ASSERT_FALSE(client_->pending.empty());
    auto completion = std::move(client_->pending.front());
    client_->pending.erase(client_->pending.begin());
    // Answers with no error, on the worker queue where the reporter's work runs.
    worker_.async([completion, details] { completion(details, std::nullopt); });
    simulation_.runUntilIdle();
  }

  testsupport::TempXdg xdg_;
  platform::dispatch::Simulation simulation_;
  RecordingMonitor monitor_;
  platform::dispatch::Queue worker_ = platform::dispatch::Queue::serial("test.worker");
  std::shared_ptr<MSRPersistedConfig> persisted_;
  std::shared_ptr<RecordingLinks> links_ = std::make_shared<RecordingLinks>();
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
};

TEST_F(SearchAdReporterTest, LookupsAreADayApartAndStopAfterTen) {
  // The last lookup was 20 hours ago, so with lookups a day apart the next is due 4 hours from
  // now, as checked two lines below.
  persisted_->setLastSearchAdLookUpTimestamp(simulation_.wallNow() - 20 * 3600);
  auto reporter = launch(client_);
  ASSERT_TRUE(reporter);
  EXPECT_EQ(reporter->alarm()->scheduledTimestamp(), simulation_.wallNow() + 4 * 3600);

  simulation_.advance(4 * 3600);
  // The lookup both asks the client and counts a retry, then plans the next lookup a day later.
  EXPECT_EQ(client_->pending.size(), 1u);
  EXPECT_EQ(persisted_->searchAdRetryCount(), 1);
  EXPECT_EQ(reporter->alarm()->scheduledTimestamp(), simulation_.wallNow() + 86400);

  reply(std::nullopt);  // no details: 32011, and the next lookup stays planned
  EXPECT_TRUE(contains(monitor_.take(), 32011));
  // Nine steps, each one second past a day, reach every planned lookup from the second to the
  // tenth.
  for (int lookup = 2; lookup <= 10; ++lookup) simulation_.advance(86400 + 1);
  EXPECT_EQ(persisted_->searchAdRetryCount(), 10);
  EXPECT_FALSE(reporter->alarm());  // 32007: scheduling cancelled for good
  simulation_.advance(3 * 86400);
  // Nine, because reply already removed the first.
  EXPECT_EQ(client_->pending.size(), 9u);  // lookups 2 to 10, none after
  // With ten retries used, the persisted count refuses every later launch.
  EXPECT_FALSE(launch(client_));  // the next launch makes no reporter
  EXPECT_TRUE(links_->events.empty());
}

TEST_F(SearchAdReporterTest, PlaceholderAnswerIsRetriedAndARealAnswerLogsOnce) {
  persisted_->setFirstOpenTimestampMilliseconds(1000);
  auto reporter = launch(client_);
  // Fires the first planned lookup without setting the clock to its time.
  simulation_.runNextTimer();
  // This campaign ID and name are treated as a placeholder: nothing is logged and the alarm stays
  // for another lookup.
  reply(answer(true, "1234567890", "CampaignName"));
  EXPECT_TRUE(links_->events.empty());
  EXPECT_TRUE(reporter->alarm());

  simulation_.advance(86400);
  reply(answer(true, "42", "Winter"));
  ASSERT_EQ(links_->events.size(), 1u);
  const auto& event = links_->events[0];
  EXPECT_EQ(event.origin, "auto");
  EXPECT_EQ(event.name, "_cmp");
  EXPECT_EQ(stringParam(event.parameters, "source"), "Apple");
  EXPECT_EQ(stringParam(event.parameters, "medium"), "search");
  EXPECT_EQ(stringParam(event.parameters, "campaign"), "Winter");
  EXPECT_EQ(stringParam(event.parameters, "term"), "chat app");
  // 999 is one less than the first-open milliseconds set at the start.
  EXPECT_EQ(intParam(event.parameters, "click_timestamp"), 999);
  // After the event is logged, no further lookups are planned.
  EXPECT_FALSE(reporter->alarm());

  // A second answer cannot log again, and no later launch makes a reporter.
  reporter->logCampaignEventWithSearchAdCampaign(true, "Again", "");
  EXPECT_EQ(links_->events.size(), 1u);
  EXPECT_FALSE(launch(client_));
}

TEST_F(SearchAdReporterTest, NegativeAnswerIsStoredWithoutEventAndMissingClientDoesNothing) {
  auto reporter = launch(client_);
  simulation_.runNextTimer();
  // A false attribution flag is stored as the campaign value, logs nothing and refuses later
  // launches.
  reply(answer(false, "42", "Winter"));
  EXPECT_TRUE(links_->events.empty());
  EXPECT_EQ(persisted_->searchAdCampaignValue(), Value(false));
  EXPECT_FALSE(launch(client_));

  // Fresh persisted state, so the next launch is not refused by the stored answer.
  persisted_ = MSRPersistedConfig::make("com.example.searchad.fresh");
  auto withoutClient = launch(nullptr);
  ASSERT_TRUE(withoutClient);
  EXPECT_TRUE(contains(monitor_.take(), 32003));
  // Without a client the reporter reports 32003 and keeps an alarm that has no scheduled time.
  EXPECT_FALSE(withoutClient->alarm()->scheduledTimestamp());
}

}  // namespace
