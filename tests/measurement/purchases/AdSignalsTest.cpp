// On-device conversion against a real HTTP server on 127.0.0.1, with the retry timing on the virtual clock
// of the dispatch simulation; the engine is a recording fake.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/core/RecordingMonitor.h"
#include "measurement/purchases/MSRAdSignals.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/dispatch/Simulation.h"
#include "platform/runtime/Runtime.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempXdg.h"

namespace {

// Fake engine state lives in plain public fields: attributes stands in for the database, written
// collects events, and the flags steer what the code under test sees.
class FakeEngine : public MSRAdSignalsEngine {
 public:
  bool enabled = true;
  bool sessionExpired = false;
  bool failReads = false;
  bool networkReady = true;
  bool networkRequestPending = false;
  bool shouldSetResetProperty = true;
  int scheduleUpdates = 0;
  double now = 0;
  std::map<std::string, MSRDatabaseUserAttribute> attributes;
  std::vector<MSREvent> written;

  bool isEnabled() override { return enabled; }
  bool isSessionExpired() override { return sessionExpired; }
  // With failReads set, every lookup fails with Error("test", 1); otherwise a missing name is an
  // empty optional, not an error.
  platform::Result<std::optional<MSRDatabaseUserAttribute>> userAttributeWithName(const std::string& name) override {
    if (failReads) return platform::Error("test", 1);
    auto found = attributes.find(name);
    return found == attributes.end() ? std::nullopt : std::optional<MSRDatabaseUserAttribute>(found->second);
  }
  void setUserAttributeOnWorkerQueue(const MSRUserAttribute& a) override {
    // Stores by name, replacing any earlier entry; the attribute must carry a value, since value()
    // is dereferenced.
    attributes[a.name()] = {a.origin(), a.name(), a.value().value(), a.lastSetTimestamp()};
  }
  void removeUserAttributeOnWorkerQueue(const std::string& name) override { attributes.erase(name); }
  void writeEventOnWorkerQueue(MSREvent event) override { written.push_back(std::move(event)); }
  std::string appID() override { return "1:123:macos:abc"; }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value) override { shouldSetResetProperty = value; }
  // False while a request is pending, so one request blocks the next, and false whenever a test
  // clears networkReady.
  bool isNetworkReadyForRequest() override { return networkReady && !networkRequestPending; }
  void setNetworkRequestPending(bool pending) override { networkRequestPending = pending; }
  bool shouldUseBackgroundSession() override { return false; }
  void updateSchedule() override { ++scheduleUpdates; }

  std::optional<std::string> stringAttribute(const std::string& name) const {
    auto found = attributes.find(name);
    // Missing and non-string attributes both give nullopt, so a number attribute reads as absent
    // here.
    if (found == attributes.end() || !found->second.value.isString()) return std::nullopt;
    return *found->second.value.string();
  }
  std::optional<std::int64_t> integerAttribute(const std::string& name) const {
    auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return found->second.value.integerValue();
  }
};

// The client the application would link: queries "<server>/psm" and takes the response body as the value.
struct ClientScript {
  std::string origin;
  // Each initWithEmailAddress call appends one pair, so a test can check which address and app ID
  // a client was built with.
  std::vector<std::pair<std::string, std::string>> made;  // e-mail address, app ID
};
ClientScript& script() {
  // Allocated once and never freed, so every TestPSMClient instance in every test writes to the
  // same record; SetUp resets it.
  static auto* s = new ClientScript();
  return *s;
}

class TestPSMClient : public MSRPrivateSetMembershipClient {
 public:
  void initWithEmailAddress(const std::string& email, const std::string& appID) override {
    script().made.emplace_back(email, appID);
  }
  std::optional<std::string> PSMRequestURLWithRetryCount(std::int32_t retryCount) override {
    // Only retry=N comes from here; the tests expect psm_count, timestamp_first_open and
    // debug_psm_key to be appended by the code under test.
    return script().origin + "/psm?retry=" + std::to_string(retryCount);
  }
  bool respondsToDebugKey() const override { return true; }
  std::string debugKey() override { return "KEY"; }
  // The body is used unchanged, so a 200 answer "matched" is what later lands in _psmvalue.
  std::optional<std::string> parsedPSMValueFromResponse(const std::string& body) override { return body; }
};

std::string registeredClientClass() {
  // The function-local static runs the lambda once, so the class is registered only on the first
  // call, even though make()'s default argument calls this each time.
  static const std::string name = [] {
    platform::runtime::registerClass(platform::runtime::classDefinition<TestPSMClient>("TestPSMClient"));
    return std::string("TestPSMClient");
  }();
  return name;
}

class AdSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the client at this test's server and forgets calls recorded by earlier tests.
    script() = {server_.origin(), {}};
    persisted_ = MSRPersistedConfig::make("com.example.adsignals.test");
    scheduler_ = std::make_shared<MSRScheduler>("adsignals.test.worker", monitor_.get());
    settings_ = std::make_unique<MSRRemoteConfigSettings>(monitor_.get());
  }

  // parts.engine gets engine_ as it is now, so a test that swaps engine_ must call make() again;
  // settings and info values are read through this at call time, so later changes to settings_ or
  // info_ are seen.
  std::shared_ptr<MSRAdSignals> make(std::string clientClass = registeredClientClass()) {
    MSRAdSignalsParts parts;
    parts.engine = engine_;
    parts.scheduler = scheduler_;
    parts.network = network_;
    parts.persistedConfig = persisted_;
    parts.settings = [this]() -> MSRRemoteConfigSettings& { return *settings_; };
    parts.monitor = monitor_.get();
    parts.infoValue = [this](std::string_view key) -> std::optional<platform::Value> {
      auto found = info_.find(std::string(key));
      return found == info_.end() ? std::nullopt : std::optional<platform::Value>(found->second);
    };
    // Every object made here sees the debug on-device conversion argument; the queries in these
    // tests carry debug_psm_key=KEY.
    parts.launchArguments = [] { return std::vector<std::string>{"app", kMSRDebugOnDeviceConversionArgument}; };
    parts.isFromAppStore = [] { return false; };
    parts.clientClassName = std::move(clientClass);
    return MSRAdSignals::make(std::move(parts));
  }

  void onWorker(std::function<void()> block) {
    // Returns only after the simulation is idle, so the block and anything it scheduled have run.
    scheduler_->scheduleOnWorkerQueueBlockID("test", std::move(block));
    simulation_.runUntilIdle();
  }
  // Runs the simulation until the engine's request finished (real time only bounds the wait).
  void waitForNetwork() {
    // The HTTP server answers in real time, which the virtual clock does not advance, so this loop
    // polls. Each pass runs queued work and stops once the engine reports no pending request;
    // otherwise it sleeps 2 ms. After 30 s it gives up with a test failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      simulation_.runUntilIdle();
      if (!engine_->networkRequestPending) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the request did not finish";
  }
  void setUserData(MSRAdSignals& signals, const char* email = "a@example.com") {
    platform::Value::Dict data;
    // A null email leaves out the email_address key, which is how QueriesThatNeverStart sends user
    // data without an address.
    if (email) data["email_address"] = platform::Value(std::string(email));
    signals.setUserData(std::move(data));
    simulation_.runUntilIdle();
    waitForNetwork();
  }

  testsupport::TempXdg xdg_;
  platform::dispatch::Simulation simulation_{1'000'000.0};
  testsupport::LoopbackHttpServer server_;
  RecordingMonitor monitor_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<MSRPersistedConfig> persisted_;
  std::shared_ptr<MSRScheduler> scheduler_;
  std::unique_ptr<MSRRemoteConfigSettings> settings_;
  std::shared_ptr<DUUNetwork> network_ = DUUNetwork::init();
  std::map<std::string, platform::Value> info_;
};

TEST_F(AdSignalsTest, FailedQueriesAreRetriedWithBackOffUntilAMatchIsRecorded) {
  // 1000500 ms is 1000.5 s; floored to a whole minute that is 960 s, and one minute more gives the
  // 1020 expected in the queries below.
  persisted_->setFirstOpenTimestampMilliseconds(1000500);  // 1000.5 s: cut to the minute, plus one
  // Queued answers are served in order: two failures, then a match on the third request.
  server_.enqueue("/psm", testsupport::HttpResponse::text(500, "busy"));
  server_.enqueue("/psm", testsupport::HttpResponse::text(503, "busy"));
  server_.enqueue("/psm", testsupport::HttpResponse::text(200, "matched"));
  auto signals = make();

  setUserData(*signals);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].query, "retry=0&psm_count=0&timestamp_first_open=1020&debug_psm_key=KEY");
  EXPECT_EQ(script().made, (std::vector<std::pair<std::string, std::string>>{{"a@example.com", "1:123:macos:abc"}}));
  EXPECT_TRUE(contains(monitor_.take(), 23228));

  // 300 s after the first failure, then 600 s after the second.
  simulation_.advance(299);
  EXPECT_EQ(server_.requestCount(), 1u);
  simulation_.advance(1);
  waitForNetwork();
  ASSERT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(server_.requests()[1].query, "retry=1&psm_count=1&timestamp_first_open=1020&debug_psm_key=KEY");
  simulation_.advance(599);
  EXPECT_EQ(server_.requestCount(), 2u);
  simulation_.advance(1);
  waitForNetwork();
  ASSERT_EQ(server_.requestCount(), 3u);

  EXPECT_EQ(engine_->stringAttribute("_psmvalue"), "matched");
  // Three requests were made, so the count is 3 even though only the last one matched.
  EXPECT_EQ(engine_->integerAttribute("_psmcount"), 3);
  ASSERT_EQ(engine_->written.size(), 1u);
  const MSREvent& match = engine_->written[0];
  EXPECT_EQ(match.name(), "_fx");
  EXPECT_EQ(match.origin(), "auto");
  EXPECT_TRUE(match.isRealtime());
  EXPECT_EQ(*match.parameters().at("_fxs").stringValue(), "psm");
  EXPECT_FALSE(signals->isPSMRequestInProgress());
  // No retry timer is left behind once the match is stored.
  EXPECT_EQ(simulation_.pendingTimers(), 0u);
  EXPECT_TRUE(contains(monitor_.take(), 23229));

  // A known match blocks new queries until it is 90 days old.
  setUserData(*signals);
  EXPECT_TRUE(contains(monitor_.take(), 23237));
  onWorker([&] { signals->maybeDeleteExpiredPSMValueOnWorkerQueue(); });
  EXPECT_TRUE(engine_->stringAttribute("_psmvalue"));
  // Moving the wall clock by the full lifetime makes the stored value at least that old, which is
  // enough for the next call to delete both attributes.
  simulation_.setWallTime(simulation_.wallNow() + kMSRPSMValueLifetime);
  onWorker([&] { signals->maybeDeleteExpiredPSMValueOnWorkerQueue(); });
  EXPECT_FALSE(engine_->stringAttribute("_psmvalue"));
  EXPECT_FALSE(engine_->integerAttribute("_psmcount"));
  EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(AdSignalsTest, RetryLimitStartLimitAndPostponedRequests) {
  // With a limit of 2, only the first request and one retry go out.
  settings_->replaceSettings({{"measurement.psm_retry_count", "2"}});
  server_.respond("/psm", testsupport::HttpResponse::text(500, ""));
  auto signals = make();
  setUserData(*signals);
  simulation_.advance(300);
  waitForNetwork();
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_TRUE(contains(monitor_.take(), 23231));  // the second failure reached the limit: no more retries
  // A long wait shows that no timer was left: the count stays at 2.
  simulation_.advance(10000);
  simulation_.runUntilIdle();
  EXPECT_EQ(server_.requestCount(), 2u);
  setUserData(*signals);
  EXPECT_TRUE(contains(monitor_.take(), 23238));

  // Each new start resets the retries; an empty 204 answer is a success without a match. Three starts per run.
  auto fresh = make();
  server_.respond("/psm", testsupport::HttpResponse::text(204, ""));
  for (int i = 0; i < 3; ++i) setUserData(*fresh);
  EXPECT_EQ(server_.requestCount(), 5u);
  EXPECT_TRUE(contains(monitor_.take(), 23230));
  setUserData(*fresh);
  EXPECT_TRUE(contains(monitor_.take(), 23236));
  // In debug mode one more start is allowed, which raises the count to 6.
  monitor_.monitor->setDebugModeEnabled(true);  // debug mode allows ten
  setUserData(*fresh);
  EXPECT_EQ(server_.requestCount(), 6u);
  onWorker([&] { fresh->resetPSMCounts(); });
  EXPECT_EQ(fresh->PSMStartCount(), 0);

  // While another request is in flight the query waits for the upload to finish and run it.
  engine_->networkReady = false;
  setUserData(*fresh);
  EXPECT_TRUE(fresh->isPSMRequestPostponed());
  EXPECT_TRUE(contains(monitor_.take(), 23232));
  engine_->networkReady = true;
  // Once the network is ready again, retrievePSMResponse runs the postponed query as the seventh
  // request.
  onWorker([&] { fresh->retrievePSMResponse(); });
  waitForNetwork();
  EXPECT_EQ(server_.requestCount(), 7u);
  EXPECT_FALSE(fresh->isPSMRequestPostponed());
}

TEST_F(AdSignalsTest, QueriesThatNeverStart) {
  auto signals = make();
  // A missing email, an unknown client class and a disabled setting each stop the query before any
  // request is made.
  setUserData(*signals, nullptr);
  EXPECT_TRUE(contains(monitor_.take(), 23234));
  auto unlinked = make("NoSuchPSMClientClass");
  setUserData(*unlinked);
  EXPECT_TRUE(contains(monitor_.take(), 23233));
  settings_->replaceSettings({{"measurement.psm_enabled", "0"}});
  setUserData(*signals);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(signals->PSMStartCount(), 0);
}

TEST_F(AdSignalsTest, SessionID) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> prepare;
    std::int64_t sessionID;
    std::optional<std::string> error;
  };
  // Every error case expects a zero ID and error code 13, both checked below.
  const Case cases[] = {
      {"found", [](FakeEngine& e) { e.attributes["_sid"] = {"auto", "_sid", platform::Value(std::int64_t{1700}), 0}; },
       1700, std::nullopt},
      {"not found", [](FakeEngine&) {}, 0, "Session ID not found"},
      {"expired", [](FakeEngine& e) { e.sessionExpired = true; }, 0, "Session expired"},
      {"disabled", [](FakeEngine& e) { e.enabled = false; }, 0, "Analytics disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, with make() called after it so the object uses that engine.
    engine_ = std::make_shared<FakeEngine>();
    c.prepare(*engine_);
    auto signals = make();
    std::optional<std::pair<std::int64_t, std::optional<platform::Error>>> answer;
    signals->sessionIDWithCompletion([&](std::int64_t id, std::optional<platform::Error> error) {
      // The completion must run on the worker queue, not on the caller's queue.
      EXPECT_TRUE(scheduler_->workerQueue().isCurrent());
      answer.emplace(id, std::move(error));
    });
    simulation_.runUntilIdle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, c.sessionID);
    EXPECT_EQ(answer->second ? std::optional<std::string>(answer->second->localizedDescription()) : std::nullopt,
              c.error);
    if (answer->second) {
      EXPECT_EQ(answer->second->code, 13);
    }
  }
  // The engine is gone by the time the block runs.
  auto signals = make();
  std::optional<std::string> error;
  signals->sessionIDWithCompletion([&](std::int64_t, std::optional<platform::Error> e) {
    error = e ? e->localizedDescription() : "";
  });
  // The engine is dropped after the call but before the simulation runs the block, so the block
  // finds no engine.
  engine_.reset();
  simulation_.runUntilIdle();
  EXPECT_EQ(error, "Analytics deallocated");
}

TEST_F(AdSignalsTest, AdPersonalizationRegistrationAndResetProperty) {
  auto signals = make();
  // With no info values, personalization stays enabled and registration is allowed.
  EXPECT_FALSE(signals->shouldDisableAdPersonalization());
  EXPECT_TRUE(signals->shouldAllowAdNetworkRegistration());
  info_[kMSRDefaultAllowAdPersonalizationKey] = platform::Value(false);
  info_[kMSRAdNetworkRegistrationKey] = platform::Value(false);
  // A false info value gives the integer 1 for disabling personalization and turns registration
  // off.
  EXPECT_EQ(signals->shouldDisableAdPersonalization(), platform::Value(std::int64_t{1}));
  EXPECT_FALSE(signals->shouldAllowAdNetworkRegistration());
  info_[kMSRDefaultAllowAdPersonalizationKey] = platform::Value(std::string("NO"));
  info_[kMSRAdNetworkRegistrationKey] = platform::Value(std::string("NO"));
  // A string value is not read as a number: the answer is a bool false, and registration stays
  // allowed.
  auto notANumber = signals->shouldDisableAdPersonalization();
  ASSERT_TRUE(notANumber);
  EXPECT_TRUE(notANumber->isBool());
  EXPECT_FALSE(notANumber->boolValue());
  EXPECT_TRUE(signals->shouldAllowAdNetworkRegistration());
  persisted_->setAllowPersonalizedAds(platform::Value(true));  // the stored choice wins
  // The persisted true overrides the info value and gives the integer 0.
  EXPECT_EQ(signals->shouldDisableAdPersonalization(), platform::Value(std::int64_t{0}));

  struct Case {
    const char* name;
    bool userID, marker, failReads, expectSet;
  };
  // Only the first case expects the property to be written: it has a user ID, no existing marker
  // and working reads.
  const Case cases[] = {
      {"user ID, no marker", true, false, false, true},
      {"no user ID", false, false, false, false},
      {"marker already set", true, true, false, false},
      {"database failure", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeEngine>();
    if (c.userID) engine_->attributes["_id"] = {"app", "_id", platform::Value(std::string("u")), 0};
    if (c.marker) engine_->attributes["_lair"] = {"auto", "_lair", platform::Value(std::int64_t{1}), 0};
    engine_->failReads = c.failReads;
    auto subject = make();
    onWorker([&] { subject->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); });
    // A marker that existed beforehand does not count as newly set; the engine flag ends false
    // exactly when the property was written.
    EXPECT_EQ(engine_->integerAttribute("_lair").has_value() && !c.marker, c.expectSet);
    EXPECT_EQ(engine_->shouldSetResetProperty, !c.expectSet);
  }
}

}  // namespace
