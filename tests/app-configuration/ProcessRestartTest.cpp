// Settings that must survive a restart, checked with real processes that share the XDG folders.
#include <gtest/gtest.h>

#include "app-configuration/AppConfigurationTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

using namespace appconfigtest;
using platform::Value;

namespace {

// The helper gets the bundle folder first, then the command and its arguments.
testsupport::ProcessResult runHelper(const FixtureBundle& bundle, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {APP_CONFIGURATION_HELPER_PATH, bundle.dir.path()});
  return testsupport::runProcess(arguments);
}

TEST(ProcessRestart, DataCollectionSwitchTakesUserDefaultsThenInfoPlistThenYes) {
  struct Case {
    const char* name;
    std::optional<Value> infoSwitch;        // "DazozovaDataCollectionDefaultEnabled"
    std::vector<std::string> firstProcess;  // empty: none
    const char* printed;
  };
  // A stored value beats the Info.plist value, which beats the default of YES. A non-boolean value
  // in either place counts as absent.
  const Case cases[] = {
      {"stored NO beats Info.plist YES", Value(true), {"set-collection", "0"}, "enabled=0\n"},
      {"stored YES beats Info.plist NO", Value(false), {"set-collection", "1"}, "enabled=1\n"},
      {"Info.plist NO beats the default", Value(false), {}, "enabled=0\n"},
      {"nothing anywhere: YES", std::nullopt, {}, "enabled=1\n"},
      {"a stored string counts as absent", Value(false), {"store-string"}, "enabled=0\n"},
      {"an Info.plist string counts as absent", Value("NO"), {}, "enabled=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh XDG folders for each case, so a value stored by one case's first process cannot reach
    // the next case.
    testsupport::TempXdg xdg;
    Value::Dict info;
    if (c.infoSwitch) info["DazozovaDataCollectionDefaultEnabled"] = *c.infoSwitch;
    FixtureBundle bundle(info);
    // The first process only stores a value and the second only reads, so the printed result shows
    // what survived the restart.
    if (!c.firstProcess.empty()) {
      auto first = runHelper(bundle, c.firstProcess);
      ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    }
    auto second = runHelper(bundle, {"print-collection"});
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_EQ(second.out, c.printed);
  }
}

TEST(ProcessRestart, DebugModeStaysOnUntilALaunchSwitchesItOff) {
  testsupport::TempXdg xdg;
  FixtureBundle bundle(Value::Dict{});
  // The debug line the helper writes; it reaches standard error only while debug mode is on.
  const std::string line = "9.6.0 - [DazozovaCore][I-COR000001] a debug line from the helper";
  struct Launch {
    std::vector<std::string> switches;
    bool debugLineShown;
  };
  // The enable switch is remembered by later launches until a disable is passed. A launch that
  // passes both ends up disabled.
  const Launch launches[] = {
      {{}, false},
      {{"-ROZArudaEnabled"}, true},
      {{}, true},  // remembered
      {{"-ROZArudaEnabled", "-ROZArudaDisabled"}, false},
      {{}, false},  // forgotten
  };
  for (const Launch& launch : launches) {
    // -DZOLoggerForceSTDERR sends log output to standard error, so result.err can hold the debug
    // line.
    std::vector<std::string> arguments{"log-debug", "-DZOLoggerForceSTDERR"};
    arguments.insert(arguments.end(), launch.switches.begin(), launch.switches.end());
    auto result = runHelper(bundle, arguments);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.err.find(line) != std::string::npos, launch.debugLineShown) << result.describe();
  }
}

}  // namespace
