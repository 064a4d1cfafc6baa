// The engine's logging entry: default event parameters, the interceptor and listener paths, user-property
// queries, and the configuration's blocklist, read back from the database file.
#include "EngineFixture.h"
#include "measurement/core/EncodedConfig.h"

namespace enginetest {
namespace {

using platform::Value;

using measurementtest::encodedConfig;

class EventLoggingTest : public EngineFixture {
 protected:
  // Fills in origin "app" and the current virtual wall time; enabled, the interceptor and the
  // screen parameters keep their defaults.
  MSRMeasurement::LogRequest request(const std::string& name, MSRParameterInput parameters = {}) {
    MSRMeasurement::LogRequest r;
    r.origin = "app";
    r.name = name;
    r.parameters = std::move(parameters);
    r.timestamp = platform::clock::wallTime();
    return r;
  }
};

TEST_F(EventLoggingTest, DefaultParametersAreMergedUpdatedTrimmedAndCleared) {
  auto engine = start();
  // The setter does its work on a queue, so the simulation runs before the event is logged.
  engine->setDefaultEventParameters(Value::Dict{{"campaign", Value("spring")}, {"tier", Value(2)}});
  simulation_.runUntilIdle();
  engine->logEventWithOrigin(request("level_up", {{"tier", Value(5)}}));
  simulation_.runUntilIdle();
  auto stored = storedParameters(engine, "level_up");
  EXPECT_EQ(stored.at("campaign"), Value("spring"));
  EXPECT_EQ(stored.at("tier"), Value(5));  // the event's own value wins

  // Null removes one name, an array is refused (error event 27) and keeps the stored value.
  engine->setDefaultEventParameters(Value::Dict{{"tier", Value()}, {"campaign", Value(Value::Array{Value("x")})}});
  simulation_.runUntilIdle();
  // The rejected array and the removed "tier" leave only "campaign".
  EXPECT_EQ(persisted_->defaultEventParameters(), (Value::Dict{{"campaign", Value("spring")}}));
  EXPECT_EQ(storedParameters(engine, "_err").at("_err"), Value(27));

  // Thirty names: the alphabetically first 25 stay, error event 26.
  Value::Dict many;
  // Names are zero-padded (p01..p09), so alphabetical order matches numeric order. Together with
  // "campaign" that makes 31 names, and the first 25 are campaign, p01..p24, so p25 and later are
  // dropped.
  for (int i = 1; i <= 30; ++i) many.emplace((i < 10 ? "p0" : "p") + std::to_string(i), Value(i));
  engine->setDefaultEventParameters(many);
  simulation_.runUntilIdle();
  auto kept = persisted_->defaultEventParameters().value_or(Value::Dict{});
  EXPECT_EQ(kept.size(), 25u);
  EXPECT_TRUE(kept.contains("campaign"));
  EXPECT_TRUE(kept.contains("p24"));
  EXPECT_FALSE(kept.contains("p25"));
  EXPECT_EQ(storedParameters(engine, "_err").at("_err"), Value(26));
  EXPECT_TRUE(logged(23215));

  // None clears them all; an error event never receives them.
  engine->setDefaultEventParameters(std::nullopt);
  simulation_.runUntilIdle();
  // Clearing leaves an empty dictionary stored, not a missing one.
  EXPECT_EQ(persisted_->defaultEventParameters(), Value::Dict{});
}

TEST_F(EventLoggingTest, InterceptorTakesPublicEventsAndListenersHearTheRest) {
  auto engine = start();
  facade_->listened.clear();
  std::vector<std::string> intercepted;
  auto withInterceptor = request("level_up");
  withInterceptor.interceptor = [&](const std::string&, const std::string& name, const MSRParameterInput& parameters,
                                    double) { intercepted.push_back(name + ":" + std::to_string(parameters.size())); };
  withInterceptor.addedScreenParameters = {{"_si", Value(7)}};
  engine->logEventWithOrigin(withInterceptor);
  auto notCollecting = request("while_disabled");
  notCollecting.enabled = false;
  engine->logEventWithOrigin(notCollecting);
  engine->logEventWithOrigin(request("plain"));
  simulation_.runUntilIdle();

  // The event had no parameters of its own, so the count of 1 matches the single added screen
  // parameter.
  EXPECT_EQ(intercepted, (std::vector<std::string>{"level_up:1"}));
  // Every one that was handled was stored; only the plain one reached the listeners.
  EXPECT_EQ(rawEventNames(), "_f _s _e while_disabled plain\n");
  // while_disabled was stored but not heard by the listeners.
  EXPECT_EQ(facade_->listened, (std::vector<std::string>{"plain"}));
}

TEST_F(EventLoggingTest, UserPropertyQueriesAnswerOffTheWorkerQueue) {
  auto engine = start();
  engine->setUserAttribute(MSRUserAttribute::make("app", "plan", MSRValue("gold"), kStart));
  engine->setUserAttribute(MSRUserAttribute::make("app", "_id", MSRValue("user-1"), kStart));
  simulation_.runUntilIdle();
  std::optional<MSRUserAttribute> plan;
  Value::Dict publicOnly;
  engine->userAttributeWithName("plan", [&](std::optional<MSRUserAttribute> found) { plan = std::move(found); });
  // Passing false leaves out internal properties such as "_id".
  engine->userPropertiesIncludingInternal(false, [&](Value::Dict properties) { publicOnly = std::move(properties); });
  simulation_.runUntilIdle();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->value(), MSRValue("gold"));
  EXPECT_EQ(publicOnly, (Value::Dict{{"plan", Value("gold")}}));

  // Removal goes by origin and name; the value "x" does not matter.
  engine->removeUserAttribute(MSRUserAttribute::make("app", "plan", MSRValue("x"), kStart));
  simulation_.runUntilIdle();
  EXPECT_EQ(sql("SELECT name FROM user_attributes WHERE origin = 'app' ORDER BY name"), "_id\n");
  double firstOpen = 0;
  onWorker(engine, [&] { firstOpen = engine->firstOpenTimestamp(); });
  // Start-up ran on the virtual clock at kStart, so the first-open time is exactly kStart.
  EXPECT_EQ(firstOpen, kStart);
}

TEST_F(EventLoggingTest, BlocklistedEventsAreRejectedWithAnErrorEventUnlessSwitchedOff) {
  auto engine = start();
  const std::string base = "app_id: \"" + engine->appID() + "\"\nevent_config { name: \"banned\" is_blocklisted: true }\n";
  bool applied = false;
  onWorker(engine, [&] { applied = engine->remoteConfigInstance()->updateMeasurementConfig(encodedConfig(base)); });
  ASSERT_TRUE(applied);
  log(engine, "banned");
  // The blocklisted event is not stored; an error event with code 11 is stored in its place.
  EXPECT_EQ(rawEventNames(), "_f _s _e _err\n");
  const auto error = storedParameters(engine, "_err");
  EXPECT_EQ(error.at("_err"), Value(11));
  EXPECT_FALSE(error.contains("_ev"));  // a name within the 40-character limit needs no details

  const std::string switchedOff = base + "settings { name: \"measurement.upload.blacklist_public\" value: \"1\" }\n";
  onWorker(engine, [&] { applied = engine->remoteConfigInstance()->updateMeasurementConfig(encodedConfig(switchedOff)); });
  ASSERT_TRUE(applied);
  log(engine, "banned");
  // With the setting on, the event is still not stored and no further _err is added, so the names
  // stay the same.
  EXPECT_EQ(rawEventNames(), "_f _s _e _err\n");
}

}  // namespace
}  // namespace enginetest
