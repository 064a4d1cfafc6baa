// The diagnostics monitor: console lines as the platform logger writes them to standard error, the
// privacy encoding of contexts, the sampled record that bundling reads, and the launch switches.
#include <gtest/gtest.h>

#include "measurement/core/MSRErrors.h"
#include "measurement/core/MSRMonitor.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

using platform::Value;

namespace {

// Level 6 is the monitor's level when no launch switch or stored flag applies, as
// LaunchSwitchesAndStoredFlags shows.
std::shared_ptr<MSRMonitor> makeMonitor(std::vector<std::string> arguments = {}) {
  MSRMonitor::Environment environment;
  environment.launchArguments = std::move(arguments);
  return MSRMonitor::make(6, std::make_shared<MSRASLLogger>(), kMSRLibraryVersion, environment);
}

// The monitor's lines written since the previous call (the capture keeps everything).
std::vector<std::string> monitorLines(const std::vector<std::string>& lines) {
  // `seen` is static, so it is shared by every call in the process and returns only lines added
  // since the previous call; each line is cut to start at the tag.
  static std::size_t seen = 0;
  std::vector<std::string> out;
  for (std::size_t i = seen; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (auto at = line.find("<RovEravaruzodo>"); at != std::string::npos) out.push_back(line.substr(at));
  }
  seen = lines.size();
  return out;
}

}  // namespace

// Console output appears for levels 0, 1, 3, 4, 6 and 7, while the sample is taken for 1, 2, 4, 5
// and -1, so the two sets are chosen independently.
TEST(MSRMonitor, LevelsDecideConsoleAndSample) {
  testsupport::TempXdg xdg;
  DUULoggerAddStandardErrorOutput();
  DUULoggerSetLevel(DUULoggerLevelDebug);
  StandardErrorCapture capture;
  auto monitor = makeMonitor();
  struct Case {
    std::int64_t level;
    const char* console;  // nullptr: no line
    bool sampled;
  };
  const Case cases[] = {
      {0, "<RovEravaruzodo>[I-ACS012000] level 0: (nil), abc, 1234", false},
      {1, "<RovEravaruzodo>[I-ACS012001] level 1: (nil), abc, 1234", true},
      {2, nullptr, true},
      {3, "<RovEravaruzodo>[I-ACS012003] level 3: (nil), abc, 1234", false},
      {4, "<RovEravaruzodo>[I-ACS012004] level 4: (nil), abc, 1234", true},
      {5, nullptr, true},
      {6, "<RovEravaruzodo>[I-ACS012006] level 6: (nil), abc, 1234", false},
      {7, "<RovEravaruzodo>[I-ACS012007] level 7: (nil), abc, 1234", false},
      {8, nullptr, false},  // verbose logging is off
      {-1, nullptr, true},  // outside the table: silent but monitorable
  };
  for (const auto& c : cases) {
    // Clearing the sample and draining captured lines makes each case see only its own record and
    // output.
    monitor->clearMonitoringData();
    monitorLines(capture.lines());
    // The code is 12000 plus the level, shown with six digits, so level 1 prints "[I-ACS012001]".
    monitor->logWithLevel(c.level, 12000 + c.level, "level " + std::to_string(c.level), nullptr, "abc", 1234);
    // The test waits for the monitor's pending work before reading the console line or the sample.
    monitor->waitForPendingWork();
    const auto lines = monitorLines(capture.lines());
    if (c.console) {
      EXPECT_EQ(lines, std::vector<std::string>{c.console}) << "level " << c.level;
    } else {
      EXPECT_TRUE(lines.empty()) << "level " << c.level << ": " << (lines.empty() ? "" : lines[0]);
    }
    // A sample that is older than a period of -1 s is always due.
    const auto sampled = monitor->monitoringDataForDispatchWithSamplePeriod(-1, 0);
    // The expected sample begins with the record count since clearing (1), followed by the message
    // and the encoded contexts joined by commas: nullptr gives "", "abc" gives "-" and 1234 gives
    // "1000...9999".
    if (c.sampled) {
      // Levels 0 to 2 map to 'E', 3 to 5 to 'W', and anything else, such as -1, to '?'.
      const char letter = c.level <= 2 && c.level >= 0 ? 'E' : c.level >= 3 && c.level <= 5 ? 'W' : '?';
      EXPECT_EQ(sampled, std::string("1:1") + letter + "_90600:level " + std::to_string(c.level) +
                             ":,-,1000...9999") << "level " << c.level;
    } else {
      EXPECT_FALSE(sampled) << "level " << c.level;
    }
  }
  // Encoded console contexts, and "%" shown once.
  monitor->setEncodeContexts(true);
  // With contexts encoded, "secret" prints as "-" and -12345 as its digit range, and the "%" in
  // the message is printed as a single character.
  monitor->logWithLevel(1, 24999, "100% sure", "secret", -12345);
  monitor->waitForPendingWork();
  EXPECT_EQ(monitorLines(capture.lines()),
            std::vector<std::string>{"<RovEravaruzodo>[I-ACS024999] 100% sure: -, -99999...-10000"});
}

TEST(MSRMonitor, ContextEncodingAndConsoleText) {
  struct Case {
    MSRMonitorContext context;
    const char* encoded;
  };
  // Strings become "-", integers below 100 in magnitude show as they are, and larger ones become
  // the span of numbers with the same digit count, e.g. 12345 has five digits and gives
  // "10000...99999"; 250.7 counts as three digits, errors show their domain ("-" if empty),
  // exceptions their name, and other values "?".
  const Case cases[] = {{nullptr, ""},
                        {"text", "-"},
                        {99, "99"},
                        {-99, "-99"},
                        {100, "100...999"},
                        {-100, "-999...-100"},
                        {12345, "10000...99999"},
                        {-12345, "-99999...-10000"},
                        {INT64_MIN, "-9999999999999999999...-1000000000000000000"},
                        {250.7, "100...999"},
                        {platform::Error("some.domain", 3), "some.domain"},
                        {platform::Error("", 3), "-"},
                        {Value::array({1}), "?"},
                        {MSRMonitorException{"NSRangeException", "bad", {}}, "NSRangeException"}};
  for (const auto& c : cases) EXPECT_EQ(MSRMonitor::encodedStringWithContextObject(c.context), c.encoded);

  MSRMonitorException exception{"NSInvalidArgumentException", "boom",
                                {"0 CoreFoundation 0x1 __exceptionPreprocess + 1",
                                 "1 libobjc 0x2 objc_exception_throw + 2",
                                 "2 App 0x3 helperFunction + 3",
                                 "3 App 0x4 -[MSRDatabase insertRow:] + 4",
                                 "4 App 0x5 msrHelper + 5"}};
  // The MSRDatabase method is picked over the later "msrHelper" frame, so a lowercase "msr" does
  // not match.
  EXPECT_EQ(MSRMonitor::lastMSRSymbolFromException(exception), "-[MSRDatabase insertRow:]");
  // The message, the exception's symbol, name and reason, and "(nil)" for the null context are
  // joined as shown; a missing message and an empty one each get their own placeholder text.
  EXPECT_EQ(MSRMonitor::stringWithLogMessage("Failed", {exception, nullptr}, false),
            "Failed: -[MSRDatabase insertRow:]: NSInvalidArgumentException: boom, (nil)");
  EXPECT_EQ(MSRMonitor::stringWithLogMessage(std::nullopt, {}, false), "(Message was nil)");
  EXPECT_EQ(MSRMonitor::stringWithLogMessage("", {}, true), "(Message was empty)");

  // Errors of the engine's domain add their monitor contexts to the sampled context.
  const std::vector<MSRMonitorContext> contexts = {msr_errorWithCode(3, "x", "open,14"), "y",
                                                   msr_errorWithCode(1, "z"), msr_errorWithCode(2, "w", "step,5")};
  // Only the two engine errors that carry a monitor context contribute ("open,14" and "step,5");
  // the string and the error without a context add nothing.
  EXPECT_EQ(MSRMonitorContextFromErrors(contexts), "open,14,step,5");
  platform::Error error;
  // A zero fails the check and fills the out-error with the engine domain and the given code;
  // MSRCheckCondition also accepts a null out-parameter.
  EXPECT_FALSE(MSRCheckNonZero(0, &error, 7, "zero"));
  EXPECT_TRUE(error.is(kMSRErrorDomain, 7));
  EXPECT_FALSE(MSRCheckCondition(false, nullptr, 7, "no out-parameter"));
}

// Of four records the level 6 notice is not monitorable, so the population is 3 and exactly one of
// the other three is kept.
TEST(MSRMonitor, SampleIsAReservoirThatBundlingDispatchesOncePerPeriod) {
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  const double start = simulation.wallNow();
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 23001, "first", "a");
  simulation.advance(10);
  monitor->logWithLevel(4, 23002, "second", 5);
  monitor->logWithLevel(6, 23003, "notice is not monitorable");
  monitor->logWithLevel(2, 23004, "third");
  simulation.runUntilIdle();

  const double period = 3600;
  // Measured from `start`, the period has not yet passed, so nothing is due.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, start));  // younger than a period
  // The sample survives a restart: a new monitor on the same suite reads it.
  monitor.reset();
  monitor = makeMonitor();
  // The clock is now 3611 s past `start`, which is more than one 3600 s period, so the sample is
  // due.
  simulation.advance(period + 1);
  const auto text = monitor->monitoringDataForDispatchWithSamplePeriod(period, start);
  ASSERT_TRUE(text);
  // "third" has no contexts, so its text has no trailing context field.
  EXPECT_TRUE(*text == "3:1E_90600:first:-" || *text == "3:1W_90600:second:5" || *text == "3:1E_90600:third")
      << *text;
  // Dispatched means dropped, from memory and from the suite.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(period, simulation.wallNow()));
  EXPECT_FALSE(DUUUserDefaults(kMSRMonitorSuiteName).objectForKey(kMSRHealthMonitorKey));
  // A whole period without records since the last dispatch.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, simulation.wallNow() - period - 1), "0:");
}

TEST(MSRMonitor, ReservoirKeepsEachRecordWithEqualChance) {
  int kept[3] = {0, 0, 0};
  for (std::uint32_t second = 0; second < 3; ++second) {
    for (std::uint32_t third = 0; third < 3; ++third) {
      MSRMonitoringSampledData sample;
      sample.insertOrUpdateSampledDataWithKey("k0", "", 100, 0);
      // The last argument is the random draw; the second record sees draws 0 to 2 from the loop,
      // and the third record is kept only for draw 0, which is 3 of the 9 combinations.
      sample.insertOrUpdateSampledDataWithKey("k1", "", 200, second);
      sample.insertOrUpdateSampledDataWithKey("k2", "", 300, third);
      const auto data = *sample.sampledData()->array();
      // In the sample array, index 1 is the population, index 2 the kept key, and index 3 the
      // first record's time, which stays 100 whichever record is kept.
      EXPECT_EQ(data[1], Value(3));
      EXPECT_EQ(data[3], Value::fromDate(100));
      kept[data[2].stringValue().back() - '0']++;
    }
  }
  // Over the random draws (0..1 for the second record, 0..2 for the third) each record is kept 3 of 9 times.
  EXPECT_EQ(kept[0] + kept[1] + kept[2], 9);
  EXPECT_EQ(kept[2], 3);
  // An array of three entries lacks the time field and yields no sampled data.
  EXPECT_FALSE(MSRMonitoringSampledData(Value::array({"c", 1, "k"})).sampledData());
  // The 32-bit population stays at its largest value instead of turning negative.
  MSRMonitoringSampledData full(Value::array({"c", INT32_MAX, "k", Value::fromDate(1)}));
  full.insertOrUpdateSampledDataWithKey("k2", "", 2, 5);
  EXPECT_EQ(full.population(), INT32_MAX);
}

TEST(MSRMonitor, LaunchSwitchesAndStoredFlags) {
  testsupport::TempXdg xdg;
  struct Case {
    std::vector<std::string> arguments;
    bool storedDebug;
    bool debug, verbose;
    std::int64_t level;
  };
  const Case cases[] = {
      {{}, false, false, false, 6},
      {{"app", "-RIZOderozuriDebugEnabled"}, false, true, false, 7},
      {{"-ROZArudaDisabled", "-RIZOderozuriDebugEnabled"}, false, false, false, 6},
      {{"-noMSRAnalyticsDebugEnabled"}, true, false, false, 6},
      {{}, true, true, false, 7},
      {{"-MSRAnalyticsDebugEnabled", "-MSRAnalyticsVerboseLoggingEnabled"}, false, true, true, 8},
      {{"-RIZOderozuriVerboseLoggingEnabled", "-RIZOderozuriVerboseLoggingDisabled"}, false, false, false, 6},
  };
  for (const auto& c : cases) {
    auto standard = DUUUserDefaults::standardUserDefaults();
    // The verbose flag is removed and the debug flag set or removed for each case, so stored state
    // does not carry over from the previous one.
    standard->removeObjectForKey(kMSRVerboseLoggingKey);
    if (c.storedDebug) {
      standard->setBool(true, kMSRDebugModeKey);
    } else {
      standard->removeObjectForKey(kMSRDebugModeKey);
    }
    auto monitor = makeMonitor(c.arguments);
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->logLevel(), c.level);
    // After construction the stored debug flag equals the effective debug mode, so switches such
    // as "-noMSRAnalyticsDebugEnabled" also clear a stored flag.
    EXPECT_EQ(standard->boolForKey(kMSRDebugModeKey), c.debug);
    monitor->setVerboseLoggingEnabled(false);
    // Turning verbose off drops level 8 back to 7 with debug mode or to 6 without it.
    EXPECT_EQ(monitor->logLevel(), c.debug ? 7 : 6);  // back to debug mode's level
  }
  // An App Store installation never switches on.
  MSRMonitor::Environment store;
  store.appStoreInstallation = true;
  store.launchArguments = std::vector<std::string>{"-MSRAnalyticsDebugEnabled"};
  // A null logger is accepted here; in an App Store environment both the launch switch and
  // `setDebugModeEnabled(true)` leave debug mode off.
  auto monitor = MSRMonitor::make(6, nullptr, kMSRLibraryVersion, store);
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
}

TEST(MSRMonitor, MigratesTheSampleOutOfTheStandardStoreAndFillsTheStorageSeam) {
  testsupport::TempXdg xdg;
  const Value old = Value::array({"-", 4, "1E_90600:old", Value::fromDate(5)});
  // The old sample has population 4 and a record time of 5.
  DUUUserDefaults::standardUserDefaults()->setObject(old, kMSRHealthMonitorKey);
  auto monitor = makeMonitor();
  monitor->waitForPendingWork();
  EXPECT_FALSE(DUUUserDefaults::standardUserDefaults()->objectForKey(kMSRHealthMonitorKey));
  DUUUserDefaults suite(kMSRMonitorSuiteName);
  // The old value is moved unchanged into the monitor suite and the migration state is recorded as
  // 2.
  EXPECT_EQ(suite.integerForKey(kMSRMonitorMigrationStateKey), 2);
  EXPECT_EQ(suite.objectForKey(kMSRHealthMonitorKey), old);

  // The storage logs through the monitor: its text contexts are sampled as strings.
  monitor->storageMonitorLog()(MSRMonitorMessage{2, 34020, "Record has value of unexpected type", {"t", "c"}});
  const auto merged = monitor->monitoringDataForDispatchWithSamplePeriod(1, 0);
  EXPECT_TRUE(merged == "5:1E_90600:old:-" || merged == "5:1E_90600:Record has value of unexpected type:-,-")
      << merged.value_or("(none)");
  monitor->storageMonitorLog()(MSRMonitorMessage{2, 34020, "Record has value of unexpected type", {"t", "c"}});
  // The previous read dispatched the sample, so the next record starts a fresh one with population
  // 1.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(-1, 0),
            "1:1E_90600:Record has value of unexpected type:-,-");
}
