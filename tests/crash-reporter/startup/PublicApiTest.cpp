// The application's side of the crash reporter: writing into an older report, and the analytics link.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "crash-reporter/startup/DZODazuvazorirReport.h"
#include "crash-reporter/startup/DZRAnalyticsManager.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Uses the same 32-character form as a session ID; the folder name is what reportID must return.
constexpr const char* kOldID = "00000000000000000000000000000001";

// Builds an active report from an earlier run: metadata with started_at 1000 and a signal record,
// which the test reads back as dateCreated 1000 and hasCrash.
fs::path oldReport(const DZRFileManager& fileManager) {
  const fs::path path = fileManager.activePath() / kOldID;
  fs::create_directories(path);
  std::ofstream(path / "metadata.dzrecord") << "{\"identity\":{\"started_at\":1000,\"session_id\":\"" << kOldID
                                            << "\"}}\n";
  std::ofstream(path / "signal.dzrecord") << "{\"signal\":{\"number\":11}}\n";
  return path;
}

// A file that cannot be opened yields an empty string, so a log not yet written counts as size 0.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each case runs in a process of its own, so installing the capture here touches no other case.
TEST(DazuvazorirReport, WritesGoIntoTheOlderReportOnlyOnceTheCaptureIsInstalled) {
  testsupport::TempXdg xdg;
  DZRFileManager fileManager;
  ASSERT_TRUE(fileManager.createReportDirectories());
  const fs::path old = oldReport(fileManager);
  DZODazuvazorirReport report(DZRInternalReport::reportWithPath(old), DZRUserLoggingLimits{});
  EXPECT_EQ(report.reportID(), kOldID);
  EXPECT_TRUE(report.hasCrash());
  EXPECT_EQ(report.dateCreated(), std::optional<double>(1000));

  report.log("before the capture");
  // The key "early" is absent from the read-back below, so writes made before the capture is
  // installed are dropped rather than queued.
  report.setCustomValue(Value("ignored"), "early");
  EXPECT_FALSE(fs::exists(old / "log_a.dzrecord"));
  EXPECT_FALSE(fs::exists(old / "user_incremental_kv.dzrecord"));

  // Creates a separate folder for the current run under a second ID; the capture is installed for
  // this folder, not for the older report.
  auto current = fileManager.setupNewPathForExecutionIdentifier("00000000000000000000000000000002");
  ASSERT_TRUE(current);
  DZRCrashCaptureSetup setup;
  setup.reportPath = current->string();
  setup.rootPath = fileManager.rootPath().string();
  setup.sessionId = "00000000000000000000000000000002";
  ASSERT_TRUE(DZRInstallCrashCapture(setup));
  ASSERT_TRUE(DZRCrashCaptureInstalled());

  report.logWithFormat("line %@", 7);
  report.setUserID(std::string("user-1"));
  report.setCustomValue(Value("soon gone"), "gone");
  report.setCustomValue(std::nullopt, "gone");
  report.setCustomKeysAndValues({{"a", Value(1)}});

  // A separate store opened on the older folder reads back what the report's calls left on disk.
  DZRUserLoggingStore readBack(old, DZRUserLoggingLimits{});
  readBack.waitForPendingWrites();
  const auto user = readBack.compactedKVEntries(DZRKVStorageKind::User, true);
  // The store folds a null value as the key's removal.
  EXPECT_EQ(user, (DZRKeyValueEntries{{"a", "1"}})) << testing::PrintToString(user);
  const auto internal = readBack.compactedKVEntries(DZRKVStorageKind::Internal, true);
  // setUserID lands in the internal store under its own key, not among the user's custom keys.
  EXPECT_EQ(internal, (DZRKeyValueEntries{{"com.dazuvazorir.user-id", "user-1"}}))
      << testing::PrintToString(internal);
  EXPECT_NE(readAll(old / "log_a.dzrecord").find("6c696e652037"), std::string::npos);  // "line 7"
  // The current run's report got none of it.
  EXPECT_FALSE(fs::exists(*current / "user_incremental_kv.dzrecord"));
}

// Records every listener origin and every logged event so the tests can compare them; the listener
// itself is dropped.
class RecordingAnalytics : public DZRAnalyticsInterop {
 public:
  void registerAnalyticsListener(std::shared_ptr<Listener>, const std::string& origin) override {
    origins.push_back(origin);
  }
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const Value::Dict& parameters) override {
    events.push_back({origin, name, parameters});
  }
  struct Event {
    std::string origin, name;
    Value::Dict parameters;
  };
  std::vector<std::string> origins;
  std::vector<Event> events;
};

TEST(AnalyticsManager, CrashesBecomeAppExceptionEventsAndEventsBecomeBreadcrumbs) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  // Seconds with a fraction become whole milliseconds: 1700000000.25 s gives 1700000000250. The
  // call with a null interop logs nothing, as the single recorded event shows.
  DZRAnalyticsManager::logCrashWithTimeStamp(1700000000.25, analytics);
  DZRAnalyticsManager::logCrashWithTimeStamp(1700000000.25, nullptr);
  ASSERT_EQ(analytics->events.size(), 1u);
  EXPECT_EQ(analytics->events[0].origin, "clx");
  EXPECT_EQ(analytics->events[0].name, "_ae");
  EXPECT_EQ(analytics->events[0].parameters,
            (Value::Dict{{"timestamp", Value(std::int64_t{1700000000250})}, {"fatal", Value(1)}}));

  auto manager = std::make_shared<DZRAnalyticsManager>(analytics);
  manager->registerAnalyticsListener();
  // The second registration adds no origin, as the single "clx" below shows.
  manager->registerAnalyticsListener();
  EXPECT_EQ(analytics->origins, std::vector<std::string>{"clx"});
  auto without = std::make_shared<DZRAnalyticsManager>(nullptr);
  without->registerAnalyticsListener();
  EXPECT_FALSE(without->registeredAnalyticsEventListener());

  // The breadcrumb is the $A$ marker followed by JSON of the event's name and parameters.
  EXPECT_EQ(DZRAnalyticsManager::breadcrumbForEvent("select_item", {{"id", Value("x")}}),
            std::optional<std::string>("$A$:{\"name\":\"select_item\",\"parameters\":{\"id\":\"x\"}}"));
  // A value JSON cannot hold drops the breadcrumb, not the event.
  EXPECT_EQ(DZRAnalyticsManager::breadcrumbForEvent("odd", {{"value", Value(std::nan(""))}}), std::nullopt);
}

// Each case runs in a process of its own, so installing the capture here touches no other case.
TEST(AnalyticsManager, ADroppedBreadcrumbSaysInTheReportsLogWhetherTheEventWasNotJsonOrCouldNotBeWritten) {
  testsupport::TempXdg xdg;
  DZRFileManager fileManager;
  ASSERT_TRUE(fileManager.createReportDirectories());
  auto current = fileManager.setupNewPathForExecutionIdentifier("00000000000000000000000000000003");
  ASSERT_TRUE(current);
  DZRCrashCaptureSetup setup;
  setup.reportPath = current->string();
  setup.rootPath = fileManager.rootPath().string();
  setup.sessionId = "00000000000000000000000000000003";
  ASSERT_TRUE(DZRInstallCrashCapture(setup));

  // These are the two lines the log must tell apart: one for a value JSON cannot express, one for
  // a value the writer fails on.
  const std::string notJson = "[DZRDZOAEventDictionaryToJSON:118] Dazozova Analytics event is not valid JSON\n";
  const std::string notWritten = "[DZRDZOAEventDictionaryToJSON:130] Unable to convert Dazozova Analytics event to json\n";
  Value deep = Value(Value::Dict{});
  // Wraps 600 dictionaries, one inside another, to pass the writer's nesting limit while each
  // level is still valid JSON.
  for (int level = 0; level < 600; ++level) deep = Value(Value::Dict{{"in", deep}});
  struct Case {
    const char* name;
    Value value;
    const std::string* line;
  };
  const Case cases[] = {
      {"infinite number", Value(HUGE_VAL), &notJson},
      {"data", Value(Value::Data{1, 2}), &notJson},
      {"nested beyond the writer's depth", deep, &notWritten},
  };
  for (const Case& c : cases) {
    // Only the text appended after this size is searched, so a line written by an earlier case
    // cannot satisfy this one.
    const std::size_t before = readAll(*current / "sdk.log").size();
    EXPECT_EQ(DZRAnalyticsManager::breadcrumbForEvent("odd", {{"value", c.value}}), std::nullopt) << c.name;
    const std::string added = readAll(*current / "sdk.log").substr(before);
    EXPECT_NE(added.find(*c.line), std::string::npos) << c.name << ": " << added;
    // The other cause's line must be absent, so each failure reports exactly one cause.
    EXPECT_EQ(added.find(c.line == &notJson ? notWritten : notJson), std::string::npos) << c.name << ": " << added;
  }
}

}  // namespace
