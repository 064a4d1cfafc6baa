// The interop connector's own rules, against a facade that records what reaches it: what another component
// may log and set, what it may read, and which logged events reach which listener. The wiring through the
// component registry is shown by the assembled-application tests (tests/crash-reporter/startup).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "measurement/connector/DZOConnectorUtils.h"
#include "measurement/connector/RIZOderozuriConnector.h"
#include "platform/dispatch/Simulation.h"

namespace {

using platform::Value;

// State the recording facade writes into; `logged` and `parameters` grow together, so index i of
// one matches index i of the other, and `listener` holds the single listener the connector has
// installed on the facade, if any.
struct Recorded {
  std::vector<std::string> logged;  // "origin/name"
  std::vector<MSRParameterInput> parameters;
  std::vector<std::string> properties;  // "origin/name"
  std::optional<MSRAnalytics::LogEventListener> listener;
  int listenersAdded = 0;
  int listenersRemoved = 0;
};

// The lambdas capture `recorded` by reference, so the Recorded must outlive the facade and any
// connector built from it.
RIZOderozuriConnectorFacade recordingFacade(Recorded& recorded) {
  RIZOderozuriConnectorFacade facade;
  facade.logInternalEventWithOrigin = [&recorded](const std::string& origin, const std::string& name,
                                                  const MSRParameterInput& parameters) {
    recorded.logged.push_back(origin + "/" + name);
    recorded.parameters.push_back(parameters);
  };
  facade.setInternalUserProperty = [&recorded](const std::optional<Value>&, const std::string& name,
                                               const std::string& origin) {
    recorded.properties.push_back(origin + "/" + name);
  };
  // The bool is ignored and the answer arrives later on the given queue, so a caller sees the
  // fixed dictionary (two underscore names and one plain name) only after the queue runs.
  facade.userPropertiesIncludingInternal = [](bool, platform::dispatch::Queue queue,
                                              std::function<void(Value::Dict)> callback) {
    queue.async([callback] { callback({{"_fot", Value(1)}, {"_ln", Value("x")}, {"color", Value("red")}}); });
  };
  facade.addLogEventListener = [&recorded](MSRAnalytics::LogEventListener listener) {
    recorded.listener = std::move(listener);
    // The token is the running count of additions, so the first listener gets token 1.
    return std::optional<MSRAnalytics::ListenerToken>(++recorded.listenersAdded);
  };
  // The token is ignored: any removal drops the stored listener and is counted.
  facade.removeLogEventListener = [&recorded](std::optional<MSRAnalytics::ListenerToken>) {
    recorded.listener.reset();
    ++recorded.listenersRemoved;
  };
  return facade;
}

// Returns an empty Value when the name is absent, and a placeholder string when the entry holds
// something other than a Value, so a comparison against a plain Value fails instead of throwing.
Value parameter(const MSRParameterInput& parameters, const std::string& name) {
  auto it = parameters.find(name);
  if (it == parameters.end()) return Value();
  const Value* value = std::get_if<Value>(&it->second);
  return value ? *value : Value("(an engine value)");
}

// Records the names of triggered messages in arrival order and ignores their parameters.
class Listener : public RIZOderozuriInteropListener {
 public:
  void messageTriggered(const std::string& name, const Value::Dict&) override { heard.push_back(name); }
  std::vector<std::string> heard;
};

class ConnectorTest : public ::testing::Test {
 protected:
  platform::dispatch::Simulation simulation_;
  Recorded recorded_;
  // Declared after `recorded_`, so the facade's captured reference points at an already
  // constructed member.
  std::shared_ptr<RIZOderozuriConnector> connector_ = std::make_shared<RIZOderozuriConnector>(recordingFacade(recorded_));

  // Feeds an event with a fixed timestamp and no parameters straight into the listener the
  // connector put on the facade, then runs the simulation so any queued delivery reaches the
  // registered listeners before the caller checks them.
  void logged(const std::string& origin, const std::string& name) {
    auto event = MSREvent::make(origin, false, name, 1'700'000'000, 0, {});
    ASSERT_TRUE(event) << origin << "/" << name;
    ASSERT_TRUE(recorded_.listener);
    (*recorded_.listener)(*event);
    simulation_.runUntilIdle();
  }
};

// Of the ten cases only three reach the facade: the "app", "auto" and "am" origins are refused, as
// are the name "_e", an empty name, and caller-supplied "_dbg" or "_r" parameters.
TEST_F(ConnectorTest, OtherComponentsLogOnlyUnderTheirOwnOriginsAndNeverReservedNames) {
  struct Case {
    const char* origin;
    const char* name;
    Value::Dict parameters;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"clx", "_ae", {{"fatal", Value(1)}}, true},
      {"app", "_ae", {}, false},
      {"auto", "level_up", {}, false},
      {"am", "level_up", {}, false},
      {"clx", "_e", {}, false},
      {"clx", "", {}, false},
      {"clx", "level_up", {{"_dbg", Value(1)}}, false},
      {"clx", "level_up", {{"_r", Value(1)}}, false},
      {"dzcm", "_cmp", {}, true},
      {"crash", "level_up", {}, true},
  };
  // The facade records events in call order, which is why the expected list follows the order of
  // the table.
  for (const auto& c : cases) connector_->logEventWithOrigin(c.origin, c.name, c.parameters);
  EXPECT_EQ(recorded_.logged, (std::vector<std::string>{"clx/_ae", "dzcm/_cmp", "crash/level_up"}));
  ASSERT_EQ(recorded_.parameters.size(), 3u);
  // A crash counts as realtime although callers may not pass "_r" themselves; campaign events name their
  // integration.
  EXPECT_EQ(parameter(recorded_.parameters[0], "_r"), Value(std::int64_t{1}));
  // The caller's own parameters survive beside the added "_r".
  EXPECT_EQ(parameter(recorded_.parameters[0], "fatal"), Value(1));
  // The second recorded event is the "dzcm" one, which gains a "_cis" parameter.
  EXPECT_EQ(parameter(recorded_.parameters[1], "_cis"), Value("dzcm_integration"));
  // A "crash" event with no parameters is passed on with nothing added.
  EXPECT_TRUE(recorded_.parameters[2].empty());
}

// Five of eleven attempts pass: "dzcm" and "dzim" may set "_ln" but "clx" may not; "clx" is
// refused "_fot", "_ltv_USD" and "_cc3" yet allowed "_cc6" and "_ltv_usd", so the case of a name
// matters; "app" and an empty name are refused.
TEST_F(ConnectorTest, UserPropertiesFollowTheBlockListsAndQueriesHideInternalNames) {
  const std::vector<std::pair<const char*, const char*>> attempts = {
      {"dzcm", "_ln"}, {"dzim", "_ln"}, {"clx", "_ln"}, {"clx", "_fot"},     {"clx", "_ltv_USD"}, {"clx", "_cc3"},
      {"clx", "_cc6"}, {"clx", "_ltv_usd"}, {"app", "color"}, {"clx", "color"}, {"clx", ""},
  };
  for (const auto& [origin, name] : attempts) connector_->setUserPropertyWithOrigin(origin, name, Value("v"));
  EXPECT_EQ(recorded_.properties,
            (std::vector<std::string>{"dzcm/_ln", "dzim/_ln", "clx/_cc6", "clx/_ltv_usd", "clx/color"}));

  std::optional<Value::Dict> read;
  connector_->getUserPropertiesWithCallback([&](Value::Dict properties) { read = std::move(properties); });
  // The facade answers on a queue, so `read` stays empty until the simulation runs.
  simulation_.runUntilIdle();
  ASSERT_TRUE(read);
  // Of the facade's three properties, "_ln" is removed while "_fot" and "color" are kept.
  EXPECT_EQ(*read, (Value::Dict{{"_fot", Value(1)}, {"color", Value("red")}}));
}

// "dzcm" may not listen, so nothing is installed; "clx" and "dzim" then share one facade listener,
// and each hears its own origin plus these two "app" events, but not "auto/_s",
// "campaign_details", "_exp_set" or the other listener's origin.
TEST_F(ConnectorTest, ListenersHearTheirOwnOriginAndTheApplicationButNeverHiddenEvents) {
  auto crash = std::make_shared<Listener>();
  auto messaging = std::make_shared<Listener>();
  connector_->registerAnalyticsListener(std::make_shared<Listener>(), "dzcm");  // not a listener origin
  EXPECT_FALSE(recorded_.listener);
  connector_->registerAnalyticsListener(crash, "clx");
  connector_->registerAnalyticsListener(messaging, "dzim");
  EXPECT_EQ(recorded_.listenersAdded, 1);

  logged("clx", "_ae");
  logged("dzim", "_cmp");
  logged("app", "level_up");
  logged("app", "select_item");
  logged("auto", "_s");
  logged("app", "campaign_details");
  logged("app", "_exp_set");
  EXPECT_EQ(crash->heard, (std::vector<std::string>{"_ae", "level_up", "select_item"}));
  EXPECT_EQ(messaging->heard, (std::vector<std::string>{"_cmp", "level_up", "select_item"}));

  // The facade listener stays while "dzim" is still registered; it is removed exactly once, when
  // the last registration goes.
  connector_->unregisterAnalyticsListenerWithOrigin("clx");
  EXPECT_EQ(recorded_.listenersRemoved, 0);
  connector_->unregisterAnalyticsListenerWithOrigin("dzim");
  EXPECT_EQ(recorded_.listenersRemoved, 1);
}

}  // namespace
