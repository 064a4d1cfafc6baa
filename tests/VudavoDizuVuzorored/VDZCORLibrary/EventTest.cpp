// Events, clocks, their archives, the console log and the endpoint table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREndpoints.h"
#include "platform/runtime/Runtime.h"

namespace {

using vdztest::kStartWallTime;
using vdztest::makeEvent;

// Uses the transport fixture's simulated clock, sim, whose wall time starts at kStartWallTime, so
// expiry dates can be compared exactly.
class EventTest : public vdztest::TransportTest {};

// Fifty creations must give fifty different IDs, each 32 uppercase hex characters. Defaults are
// tier 3 and expiry 604800 s (7 * 24 * 3600) after the current wall time. An empty mapping ID or
// target 0 makes create return null.
TEST_F(EventTest, NewEventsHaveDistinctHexIDsTierThreeAndASevenDayExpiry) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto event = VDZCOREvent::create("137", kVDZCORTargetDZL);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->eventID().size(), 32u);
    EXPECT_EQ(event->eventID().find_first_not_of("0123456789ABCDEF"), std::string::npos) << event->eventID();
    EXPECT_EQ(event->qosTier(), 3);
    // The clock has not moved, so the expiry counts from the start time itself.
    EXPECT_DOUBLE_EQ(event->expirationDate(), kStartWallTime + 604800);
    ids.insert(event->eventID());
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(VDZCOREvent::create("", kVDZCORTargetDZL), nullptr);
  EXPECT_EQ(VDZCOREvent::create("137", 0), nullptr);
}

TEST_F(EventTest, ACopyKeepsIDAndBytesButCountsItsOwnExpiry) {
  // The fourth argument sets the tier to 4, which the copy must keep.
  auto event = makeEvent("137", kVDZCORTargetDZL, "abc", 4);
  event->setCustomBytes(platform::Value::Data{1, 2});
  // Moves the clock 100 s before copying, so the copy's expiry, counted from now, differs from the
  // original's by exactly those 100 s.
  sim.advance(100);
  auto copy = event->copy();
  EXPECT_EQ(copy->eventID(), event->eventID());
  EXPECT_EQ(*copy->serializedDataObjectBytes(), *event->serializedDataObjectBytes());
  EXPECT_EQ(copy->qosTier(), 4);
  EXPECT_EQ(copy->customBytes(), event->customBytes());
  EXPECT_DOUBLE_EQ(copy->expirationDate(), kStartWallTime + 100 + 604800);

  // Read back from disk an event has only its bytes, not its data object: its copy has no bytes.
  auto archive = VDZCORArchiveObject(*event, {});
  ASSERT_TRUE(archive.ok());
  auto decoded = std::dynamic_pointer_cast<VDZCOREvent>(*VDZCORUnarchiveData(kVDZCOREventClassName, *archive));
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(decoded->isEqual(*event));
  EXPECT_EQ(decoded->copy()->serializedDataObjectBytes(), nullptr);
}

// Archives are JSON with $root, $class and $fields. Nested objects such as the clock snapshot
// repeat that shape, and the key names must be exactly these.
TEST_F(EventTest, ArchiveKeepsTheKeyNamesAndRefusesEventsWithoutBytes) {
  auto event = makeEvent("137", kVDZCORTargetDZL, "abc");
  event->setClockSnapshot(VDZCORClock::snapshot());
  event->setCustomBytes(platform::Value::Data{7});
  auto archive = VDZCORArchiveObject(*event, {});
  ASSERT_TRUE(archive.ok());

  auto json = nlohmann::json::parse(*archive);
  const auto& fields = json["$root"]["$fields"];
  EXPECT_EQ(json["$root"]["$class"], "VDZCOREvent");
  for (const char* key : {"VDZCOREventEventIDKey", "VDZCOREventMappingIDKey", "VDZCOREventTargetKey",
                          "VDZCOREventQoSTierKey", "VDZCOREventClockSnapshotKey", "VDZCOREventCustomDataKey",
                          "VDZCOREventExpirationDateKey", "VDZCOREventSerializedDataObjectBytesKey"}) {
    EXPECT_TRUE(fields.contains(key)) << key;
  }
  for (const char* key : {"VDZCORClockTimeMillis", "VDZCORClockTimezoneOffsetSeconds", "VDZCORClockKernelBootTime",
                          "VDZCORClockUptime"}) {
    EXPECT_TRUE(fields["VDZCOREventClockSnapshotKey"]["$fields"].contains(key)) << key;
  }

  // An archive missing the event ID still decodes: a fresh 32-character ID is made, different from
  // the original's.
  auto withoutID = json;
  withoutID["$root"]["$fields"].erase("VDZCOREventEventIDKey");
  auto fresh = VDZCORUnarchiveData(kVDZCOREventClassName, withoutID.dump());
  ASSERT_TRUE(fresh.ok());
  const auto& freshID = std::dynamic_pointer_cast<VDZCOREvent>(*fresh)->eventID();
  EXPECT_EQ(freshID.size(), 32u);
  EXPECT_NE(freshID, event->eventID());

  // Missing serialized bytes make the archive refused, as does a field of the wrong JSON type,
  // here a number where the mapping ID goes.
  auto withoutBytes = json;
  withoutBytes["$root"]["$fields"].erase("VDZCOREventSerializedDataObjectBytesKey");
  EXPECT_FALSE(VDZCORUnarchiveData(kVDZCOREventClassName, withoutBytes.dump()).ok());

  auto wrongKind = json;
  wrongKind["$root"]["$fields"]["VDZCOREventMappingIDKey"] = 5;
  EXPECT_FALSE(VDZCORUnarchiveData(kVDZCOREventClassName, wrongKind.dump()).ok());
}

// The fields are wall-clock milliseconds, zone offset in seconds, boot time and uptime. Boot times
// are compared first. With equal boots the test expects the sums of milliseconds and seconds as
// they stand: 1000+3600 = 4600 beats 4000+0. Equal clocks are not after each other.
TEST(ClockTest, IsAfterComparesBootTimesFirstThenWallClockPlusZone) {
  struct Case {
    VDZCORClock receiver, other;
    bool after;
  };
  const std::vector<Case> cases = {
      {{2000, 0, 100, 0}, {1000, 0, 100, 0}, true},
      {{1000, 0, 100, 0}, {2000, 0, 100, 0}, false},
      {{1000, 0, 100, 0}, {1000, 0, 100, 0}, false},
      {{1000, 3600, 100, 0}, {4000, 0, 100, 0}, true},   // milliseconds and seconds added as they stand
      {{1000, 0, 200, 0}, {9000, 0, 100, 0}, true},      // a later boot wins whatever the wall clocks say
      {{9000, 0, 100, 0}, {1000, 0, 200, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.receiver.isAfter(c.other), c.after) << c.receiver.description() << " vs " << c.other.description();
  }
}

// Wall time comes from the simulated clock, so "now" is exactly kStartWallTime in milliseconds. A
// future snapshot adds only to the milliseconds, keeping boot time and uptime.
TEST_F(EventTest, SnapshotsShareOneBootTimeAndTheFutureMovesOnlyTheWallClock) {
  auto now = VDZCORClock::snapshot();
  auto future = VDZCORClock::clockSnapshotInTheFuture(1000);
  EXPECT_EQ(now->kernelBootTime(), future->kernelBootTime());
  EXPECT_EQ(future->timeMillis(), now->timeMillis() + 1000);
  EXPECT_EQ(future->uptime(), now->uptime());
  EXPECT_EQ(now->timeMillis(), static_cast<std::int64_t>(kStartWallTime * 1000));
  EXPECT_TRUE(future->isAfter(*now));
  // Dividing uptime by 1000000 to get milliseconds means uptime is held in nanoseconds.
  EXPECT_EQ(now->uptimeMilliseconds(), now->uptime() / 1000000);
}

// Debug and warning lines are dropped. An error line is the library tag, then "I-VDZCOR" with the
// code padded to six digits (42 becomes 000042), then the message with its placeholders filled.
// Failed assertions are written with code 001006 and the file and line.
TEST(ConsoleLogTest, OnlyErrorLinesAndAssertionsAreWritten) {
  std::vector<std::string> lines;
  VDZCORSetConsoleSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  VDZCORConsoleLog(kVDZCORMCDebugLog, kVDZCORLoggingLevelDebug, "hidden %@", 1);
  VDZCORConsoleLog(kVDZCORMCReachabilityWarning, kVDZCORLoggingLevelWarnings, "hidden too");
  VDZCORConsoleLog(42, kVDZCORLoggingLevelErrors, "shown %@", "now");
  VDZCORAssert(false, "broken %ld", 7L);
  // Clears the capturing sink, so lines logged after this test are not pushed into a vector that
  // no longer exists.
  VDZCORSetConsoleSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[VudavoDizuVuzorored][I-VDZCOR000042] shown now");
  EXPECT_EQ(lines[1].rfind("[VudavoDizuVuzorored][I-VDZCOR001006] (EventTest.cpp:", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(") : broken 7"), std::string::npos);
}

// A registered class with this name and an assertionBlock class method takes over failed
// assertions. The failed create runs the block once and writes no log line.
TEST(ConsoleLogTest, AnAssertHelperClassCapturesAssertionsInsteadOfTheLog) {
  int captured = 0;
  platform::runtime::ClassDefinition helper;
  helper.name = "VDZCORAssertHelper";
  helper.classMethods.emplace_back("assertionBlock", platform::runtime::implementation([&captured](platform::runtime::Object&) {
    return std::function<void()>([&captured] { ++captured; });
  }));
  platform::runtime::registerClass(std::move(helper));
  std::vector<std::string> lines;
  VDZCORSetConsoleSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(VDZCOREvent::create("", 1001), nullptr);
  VDZCORSetConsoleSinkForTesting(nullptr);
  EXPECT_EQ(captured, 1);
  EXPECT_TRUE(lines.empty());
}

TEST(EndpointsTest, OnlyTheFourUploadTargetsHaveHttpsEndpoints) {
  EXPECT_FALSE(VDZCOREndpoints::uploadURLForTarget(999));
  EXPECT_FALSE(VDZCOREndpoints::uploadURLForTarget(1004));
  const std::vector<std::pair<std::int64_t, std::string>> paths = {{1000, "/v0cc/log/batch"},
                                                                   {1001, "/v1/dzlog/legacy/batchlog"},
                                                                   {1002, "/v1/dzlog/legacy/batchlog"},
                                                                   {1003, "/dummy/api/very/long"}};
  for (const auto& [target, path] : paths) {
    auto url = VDZCOREndpoints::uploadURLForTarget(target);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("https://", 0), 0u);
    EXPECT_EQ(url->substr(url->size() - path.size()), path);
  }
  EXPECT_NE(*VDZCOREndpoints::uploadURLForTarget(1001), *VDZCOREndpoints::uploadURLForTarget(1002));
  EXPECT_EQ(VDZCORTargetShortName(1002), "csh");
  EXPECT_EQ(VDZCORTargetShortName(999), "unknown");
}

}  // namespace
