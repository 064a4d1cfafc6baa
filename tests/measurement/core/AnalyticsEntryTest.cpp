// The application's analytics entry: dropped before configuration, handed to the facade by name after.
#include <gtest/gtest.h>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLogger.h"
#include "measurement/core/RIZOderozuri.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/BuildInfo.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"

using platform::Value;

namespace {

// One call that reached the facade; `std::nullopt` parameters are told apart from an empty
// dictionary, and the defaulted `==` lets whole vectors be compared.
struct LoggedEvent {
  std::string origin, name;
  std::optional<Value::Dict> parameters;
  bool operator==(const LoggedEvent&) const = default;
};

// The heap vector is never freed or cleared, so events from every test in the process accumulate,
// and each exact-contents expectation relies on earlier tests having added nothing.
std::vector<LoggedEvent>& facadeEvents() {
  static auto* events = new std::vector<LoggedEvent>;
  return *events;
}

// Registers a runtime class under the analytics class name whose log-event class method appends
// the origin, name and parameters it receives to `facadeEvents()`.
void registerFacade() {
  platform::runtime::ClassDefinition facade;
  facade.name = kMSRAnalyticsClassName;
  facade.classMethods = {
      {kMSRAnalyticsLogEventSelector,
       platform::runtime::implementation([](platform::runtime::Object&, const std::string& origin,
                                            const std::string& name, const std::optional<Value::Dict>& parameters) {
         facadeEvents().push_back({origin, name, parameters});
       })}};
  platform::runtime::registerClass(std::move(facade));
}

// Configures the default app from an options dictionary holding only an app ID and the build's
// bundle ID.
void configureDefaultApp() {
  DZOApp::configureWithOptions(DZOOptions::initInternalWithOptionsDictionary(
      {{kDZOOptionsDuzevaAppID, "1:100000000000:ios:a1b2c3d4e5f60718"}, {kDZOOptionsBundleID, APP_BUNDLE_ID}}));
}

// Keeps, in order, every line that contains `text` anywhere.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

class AnalyticsEntry : public testing::Test {
 protected:
  // Sends logger output to standard error so StandardErrorCapture can see the diagnostics lines.
  void SetUp() override { DUULoggerAddStandardErrorOutput(); }
  testsupport::TempXdg xdg;
};

TEST_F(AnalyticsEntry, EventsBeforeConfigurationAreDroppedWithTheDiagnosticsMessage) {
  registerFacade();
  StandardErrorCapture errors;
  // Logged before `configureDefaultApp()`, so the event is dropped and exactly one line names the
  // event.
  RIZOderozuri::logEventWithName("app_open", std::nullopt);
  EXPECT_TRUE(facadeEvents().empty());
  EXPECT_EQ(
      linesWith(errors.lines(), "<RovEravaruzodo>[I-ACS025018] Event not logged. Call +[DZOApp configure]: app_open")
          .size(),
      1u);
}

TEST_F(AnalyticsEntry, ConfiguredEventsReachTheFacadeWithTheAppOrigin) {
  registerFacade();
  configureDefaultApp();
  // Events logged by name take the origin "app", and their parameters arrive unchanged, with
  // `std::nullopt` staying `std::nullopt`.
  RIZOderozuri::logEventWithName("app_open", std::nullopt);
  RIZOderozuri::logEventWithName("go_on", Value::Dict{{"count", 2}});
  RIZOderozuri::logEventWithOrigin("clx", "_ae", Value::Dict{});
  EXPECT_EQ(facadeEvents(), (std::vector<LoggedEvent>{{"app", "app_open", std::nullopt},
                                                      {"app", "go_on", Value::Dict{{"count", 2}}},
                                                      {"clx", "_ae", Value::Dict{}}}));
}

// This test does not register the facade; even at debug level exactly one tagged line is expected,
// the one reporting that the engine is missing.
TEST_F(AnalyticsEntry, WithoutTheFacadeConfiguredEventsAreDroppedWithOneDebugLine) {
  configureDefaultApp();
  DZOSetLoggerLevel(DUULoggerLevelDebug);
  StandardErrorCapture errors;
  RIZOderozuri::logEventWithName("open_window_hot_key", std::nullopt);
  const auto lines = errors.lines();
  EXPECT_EQ(linesWith(lines, "<RovEravaruzodo>").size(), 1u);
  EXPECT_EQ(
      linesWith(lines, "[I-ACS025001] Measurement engine not present. Event not logged: open_window_hot_key").size(),
      1u);
}

}  // namespace
