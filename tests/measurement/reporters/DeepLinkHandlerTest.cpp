// Campaign links: the "_cmp" event a link's query gives, the launch link, and the deferred deep link's
// retry rules, with the worker queue run by the dispatch simulation.
#include <gtest/gtest.h>

#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/reporters/MSRDeepLinkHandler.h"
#include "measurement/reporters/RecordingLinks.h"
#include "measurement/core/RecordingMonitor.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace {

using platform::Value;

struct FakeEnvironment : MSRDeepLinkEnvironment {
  bool supportsUserActivities() override { return userActivities; }
  // Each answer is a field the test changes between steps. By default there are no user activities
  // and no device ID, consent is 0, limited ad tracking is known but off, the Info flag is true,
  // there are no launch arguments and the feature is on.
  bool iOS14OrAbove() override { return true; }
  std::optional<std::string> resettableDeviceID() override { return deviceID; }
  std::uint64_t appleConsentStatus() override { return consentStatus; }
  bool hasLimitedAdTracking() override { return hasLimited; }
  bool limitedAdTracking() override { return limited; }
  std::string appID() override { return "1:123:linux:abc"; }
  bool isFromAppStore() override { return false; }
  std::optional<Value> infoDictionaryValue(const std::string& key) override {
    // Only the deferred deep link key answers; any other Info lookup is absent.
    return key == kMSRDeferredDeepLinkInfoKey ? infoFlag : std::nullopt;
  }
  std::vector<std::string> launchArguments() override { return arguments; }
  bool isDeferredDeepLinkEnabled() override { return enabled; }
  std::int32_t maxDeferredDeepLinkRetryCount() override { return 5; }
  double networkTimeout() override { return 60; }

  bool userActivities = false;
  std::optional<std::string> deviceID;
  std::uint64_t consentStatus = 0;
  bool hasLimited = true;
  bool limited = false;
  std::optional<Value> infoFlag = Value(true);
  std::vector<std::string> arguments;
  bool enabled = true;
};

class DeepLinkHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persisted_ = MSRPersistedConfig::make("com.example.deeplinks.test");
    ASSERT_TRUE(persisted_);
    // handler_ is declared last, so it is destroyed before the scheduler, persisted config, links
    // and environment it was given.
    handler_ = MSRDeepLinkHandler::make({&scheduler_, persisted_, links_, environment_,
                                         std::make_shared<MSRUserDefaults>("com.example.deeplinks.defaults"),
                                         monitor_.monitor.get()});
    ASSERT_TRUE(handler_);
  }
  void open(const std::string& link, Value::Dict extra = {}, std::optional<Value> click = std::nullopt,
            double time = 1.8e9) {
    auto url = MSRLinkURL::parse(link);
    ASSERT_TRUE(url) << link;
    // With no extras, the public entry is used. With extras, the worker-queue entry is called from
    // a block on that queue; its by-reference captures are still valid because runUntilIdle runs
    // the block before open returns.
    if (extra.empty()) {
      handler_->handleOpenURL(*url, click, time);
    } else {
      scheduler_.scheduleOnWorkerQueueBlockID("test", [&, url = *url] {
        handler_->handleOpenURLOnWorkerQueue(url, click, time, extra);
      });
    }
    // Handling is queued, so the queue is drained before the test checks the links.
    simulation_.runUntilIdle();
  }

  testsupport::TempXdg xdg_;
  platform::dispatch::Simulation simulation_;
  RecordingMonitor monitor_;
  MSRScheduler scheduler_{kMSRWorkerQueueLabel, monitor_.monitor.get()};
  std::shared_ptr<MSRPersistedConfig> persisted_;
  std::shared_ptr<RecordingLinks> links_ = std::make_shared<RecordingLinks>();
  std::shared_ptr<FakeEnvironment> environment_ = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MSRDeepLinkHandler> handler_;
};

TEST_F(DeepLinkHandlerTest, CampaignEventFromLinkQuery) {
  struct Case {
    const char* link;
    Value::Dict extra;
    std::optional<const char*> event;  // none: no event
    std::map<std::string, std::string> parameters;  // every parameter of the event, as text
    std::int64_t code;
  };
  // Traced: in the fifth link, a, b and c are not campaign keys and add nothing. In the sixth, the
  // first utm_source is kept and decoded to "a b", and the empty utm_term is dropped. In the
  // ninth, the link lacks utm_medium, so the extra's value is used and the name becomes "_cmpx".
  // In the tenth, the link's own medium wins and the name stays "_cmp". A boolean true shows as
  // "1".
  const Case cases[] = {
      {"app://open?utm_source=news&utm_medium=mail", {}, "_cmp", {{"source", "news"}, {"medium", "mail"}}, 0},
      {"app://open?utm_content=summer", {}, std::nullopt, {}, 23001},
      {"app://open", {}, std::nullopt, {}, 23000},
      {"app://open#utm_source=x", {}, std::nullopt, {}, 23000},
      {"app://open?a=1&b&a=2&c=x+y%21&utm_campaign=sale", {}, "_cmp", {{"campaign", "sale"}}, 0},
      {"app://open?utm_source=a%20b&utm_source=c&utm_term=", {}, "_cmp", {{"source", "a b"}}, 0},
      {"https://example.com/p?cis=email&utm_id=42&utm_creative_format=banner&cp1=x&aclid=y&anid=z", {}, "_cmp",
       {{"_cis", "email"}, {"campaign_id", "42"}, {"creative_format", "banner"}, {"cp1", "x"}, {"aclid", "y"},
        {"anid", "z"}}, 0},
      // Click identifiers are dropped when tracking is not authorised and no advertising ID is known.
      {"app://open?zclid=c1&vclid=v1&srsltid=s1&zbraid=b1&utm_source=s", {}, "_cmp",
       {{"zbraid", "b1"}, {"source", "s"}}, 0},
      {"app://open?utm_source=s", {{"_cc", Value(1)}, {"utm_medium", Value("extra")}, {"flag", Value(true)}}, "_cmpx",
       {{"source", "s"}, {"medium", "extra"}, {"_cc", "1"}, {"flag", "1"}}, 0},
      {"app://open?utm_source=s&utm_medium=link", {{"utm_medium", Value("extra")}, {"_cc", Value(2)}}, "_cmp",
       {{"source", "s"}, {"medium", "link"}, {"_cc", "2"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Only `handled` is cleared for each case; properties pile up, so the check after the loop
    // counts them across all cases.
    links_->handled.clear();
    open(c.link, c.extra);
    // A code of 0 means no diagnostic is checked for that case.
    if (c.code) {
      EXPECT_TRUE(contains(monitor_.take(), c.code));
    }
    if (!c.event) {
      EXPECT_TRUE(links_->handled.empty());
      continue;
    }
    ASSERT_EQ(links_->handled.size(), 1u);
    const auto& event = links_->handled[0];
    EXPECT_EQ(event.origin, "auto");
    EXPECT_EQ(event.name, *c.event);
    EXPECT_EQ(event.timestamp, 1.8e9);
    std::map<std::string, std::string> seen;
    for (const auto& [key, value] : event.parameters) {
      // "_o" is left out of the comparison; every other parameter is compared as text.
      if (key != "_o") seen[key] = value.value().stringValue();
    }
    EXPECT_EQ(seen, c.parameters);
    // The last notification must carry the name of the event just handled.
    EXPECT_EQ(links_->notified.back(), *c.event);
  }
  // The zbraid link also stored the "_zbraid" property.
  ASSERT_EQ(links_->properties.size(), 1u);
  EXPECT_EQ(links_->properties[0].name(), "_zbraid");
  EXPECT_EQ(links_->properties[0].origin(), "auto");
  EXPECT_EQ(*links_->properties[0].value().stringValue(), "b1");
}

TEST_F(DeepLinkHandlerTest, ClickIdentifiersTimesAndWorkerQueueGuard) {
  environment_->consentStatus = 3;  // authorised
  // The first open, 1.9e12 ms, is 1.9e9 s, which is later than the link time of 1.8e9 s, so the
  // event timestamp is raised to the first open.
  persisted_->setFirstOpenTimestampMilliseconds(1'900'000'000'000);
  open("app://open?zclid=c1&utm_source=s", {}, Value(1234), 1.8e9);
  ASSERT_EQ(links_->handled.size(), 1u);
  EXPECT_EQ(stringParam(links_->handled[0].parameters, "zclid"), "c1");
  EXPECT_EQ(intParam(links_->handled[0].parameters, "click_timestamp"), 1234);
  EXPECT_EQ(links_->handled[0].timestamp, 1.9e9);  // not before the first open

  // Called on the worker queue, the non-first-open entry refuses (its 23163 is a silent level, not on the
  // console): nothing more is handled.
  scheduler_.scheduleOnWorkerQueueBlockID("test", [&] {
    handler_->handleNonFirstOpenEventURL(*MSRLinkURL::parse("app://open?utm_source=s"), 1.8e9);
  });
  simulation_.runUntilIdle();
  // Still one: the block ran on the worker queue, and that entry refused to handle the link.
  EXPECT_EQ(links_->handled.size(), 1u);
}

TEST_F(DeepLinkHandlerTest, UserActivitiesAndTheLaunchLink) {
  // What the launch-time questions read; no worker queue or persisted state is needed for them.
  const MSRDeepLinkHandler::Dependencies launch{nullptr, nullptr, links_, environment_,
                                                std::make_shared<MSRUserDefaults>("com.example.deeplinks.defaults"),
                                                monitor_.monitor.get()};
  const MSRUserActivity browsing{"NSUserActivityTypeBrowsingWeb", "https://a.example/x"};
  EXPECT_FALSE(MSRDeepLinkHandler::deepLinkFromUserActivity(browsing, launch));
  EXPECT_TRUE(contains(monitor_.take(), 23005));  // no user activities on this platform

  environment_->userActivities = true;
  auto link = MSRDeepLinkHandler::deepLinkFromUserActivity(browsing, launch);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->absoluteString(), "https://a.example/x");
  // With user activities on, only the browsing activity type gives a link; any other type is
  // refused and logs 23006.
  EXPECT_FALSE(MSRDeepLinkHandler::deepLinkFromUserActivity(MSRUserActivity{"com.example.other", "https://a.example/x"},
                                                            launch));
  EXPECT_TRUE(contains(monitor_.take(), 23006));

  // The launch's user info: the activity's link wins over the launch URL, which stands in when the activity
  // has none; anything that is not a link is not kept.
  const Value activity(Value::Dict{{"activityType", Value("NSUserActivityTypeBrowsingWeb")},
                                   {"webpageURL", Value("https://a.example/campaign?utm_source=web")}});
  const Value otherActivity(Value::Dict{{"activityType", Value("com.example.other")}, {"webpageURL", Value("")}});
  struct Case {
    const char* what;
    Value::Dict userInfo;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"activity and URL",
       {{kMSRLaunchUserActivityDictionaryKey, Value(Value::Dict{{kMSRLaunchUserActivityKey, activity}})},
        {kMSRLaunchURLKey, Value("app://launch?utm_source=s")}},
       "https://a.example/campaign?utm_source=web"},
      {"an activity without a link, and a URL",
       {{kMSRLaunchUserActivityDictionaryKey, Value(Value::Dict{{kMSRLaunchUserActivityKey, otherActivity}})},
        {kMSRLaunchURLKey, Value("app://launch?utm_source=s")}},
       "app://launch?utm_source=s"},
      {"a URL alone", {{kMSRLaunchURLKey, Value("app://launch?utm_source=t")}}, "app://launch?utm_source=t"},
      {"no link", {{"something else", Value(1)}}, std::nullopt},
      {"text that is no URL", {{kMSRLaunchURLKey, Value("not a url")}}, std::nullopt},
      {"a URL that is no string", {{kMSRLaunchURLKey, Value(7)}}, std::nullopt},
  };
  MSRUserDefaults defaults("com.example.deeplinks.defaults");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    defaults.removeObjectForKey(kMSRDeepLinkKey);
    defaults.removeObjectForKey(kMSRDeepLinkTimestampKey);
    // Wall time moves 10 s in each case, so an equal stored timestamp proves it was written by
    // this case and not an earlier one.
    simulation_.setWallTime(simulation_.wallNow() + 10);
    MSRDeepLinkHandler::handleStoredURLAfterAppLaunch(c.userInfo, launch);
    EXPECT_EQ(defaults.stringForKey(kMSRDeepLinkKey), c.kept);
    if (c.kept) {
      EXPECT_EQ(defaults.doubleForKey(kMSRDeepLinkTimestampKey), simulation_.wallNow());
    } else {
      EXPECT_FALSE(defaults.objectForKey(kMSRDeepLinkTimestampKey));
    }
  }
}

TEST_F(DeepLinkHandlerTest, DeferredDeepLinkStopsAfterFiveFailuresOrOneAnswer) {
  environment_->limited = false;
  environment_->hasLimited = true;
  environment_->deviceID = "AD-ID 1&x=#";
  // The device ID is percent-encoded, and the retry count starts at 0.
  EXPECT_EQ(handler_->deferredDeepLinkRequestURL(),
            std::string(kMSRDeferredDeepLinkEndpoint) +
                "?sdk_version=90600&rdid=AD-ID%201%26x%3D%23&id_type=idfa&bundleid=1:123:linux:abc&retry=0");
  environment_->arguments = {"-DebugDeferredDeepLink"};
  // The debug launch argument adds ddl_test=1 after the retry parameter.
  EXPECT_TRUE(handler_->deferredDeepLinkRequestURL()->ends_with("&retry=0&ddl_test=1"));

  // Five server errors: each request is allowed before it and is counted as one retry with one
  // scheduled update. After the fifth, which matches maxDeferredDeepLinkRetryCount, no request is
  // allowed, 23195 is logged and retrieval is marked complete with 1.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(handler_->shouldAllowRequestDeferredDeepLink()) << attempt;
    handler_->handleDeferredDeepLinkResponse(500, {}, std::nullopt);
  }
  EXPECT_EQ(persisted_->deferredDeepLinkRetryCount(), 5);
  EXPECT_EQ(links_->scheduleUpdates, 5);
  EXPECT_FALSE(handler_->shouldAllowRequestDeferredDeepLink());
  EXPECT_TRUE(contains(monitor_.take(), 23195));
  EXPECT_EQ(persisted_->deferredDeepLinkRetrievalComplete(), Value(1));

  // One answer, even an empty one, ends it.
  persisted_->setDeferredDeepLinkRetrievalComplete(std::nullopt);
  persisted_->setDeferredDeepLinkRetryCount(0);
  handler_->handleDeferredDeepLinkResponse(204, {}, std::nullopt);
  EXPECT_EQ(persisted_->deferredDeepLinkRetrievalComplete(), Value(0));
  EXPECT_FALSE(handler_->shouldAllowRequestDeferredDeepLink());

  // Limited ad tracking, a disabled feature or a missing Info flag never allow the request.
  persisted_->setDeferredDeepLinkRetrievalComplete(std::nullopt);
  environment_->limited = true;
  EXPECT_FALSE(handler_->shouldAllowRequestDeferredDeepLink());
  environment_->limited = false;
  // The Info flag given as the text "YES" instead of a boolean also refuses the request.
  environment_->infoFlag = Value("YES");
  EXPECT_FALSE(handler_->shouldAllowRequestDeferredDeepLink());
}

TEST_F(DeepLinkHandlerTest, DeferredAnswerIsParsedAndEndsWithoutAnAppDelegate) {
  struct Case {
    const char* body;
    bool info;
  };
  // Only the last body gives link info: a JSON object whose "deeplink" is a string that parses as
  // a URL. An empty body, bad JSON, an array, an object without "deeplink", a number and text that
  // is no URL all give none.
  const Case cases[] = {{"", false},
                        {"{not json", false},
                        {"[1,2]", false},
                        {"{}", false},
                        {"{\"deeplink\": 5}", false},
                        {"{\"deeplink\": \"not a url\"}", false},
                        {"{\"deeplink\": \"app://promo?utm_source=x\", \"zclid\": \"c\", \"timestamp\": 5}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string body = c.body;
    EXPECT_EQ(handler_->deepLinkInfoFromResponseData(Value::Data(body.begin(), body.end())).has_value(), c.info);
  }
  const std::string body = cases[6].body;
  // A valid answer is handled, logging 23202 and 23204, yet no campaign event reaches the links.
  handler_->handleDeferredDeepLinkResponse(200, Value::Data(body.begin(), body.end()), std::nullopt);
  simulation_.runUntilIdle();
  auto codes = monitor_.take();
  EXPECT_TRUE(contains(codes, 23202));
  EXPECT_TRUE(contains(codes, 23204));
  EXPECT_TRUE(links_->handled.empty());
}

}  // namespace
