// One heartbeat per UTC day per app, the flushes, and the header value read back by an independent
// reader (python3's base64, gzip and json).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "HeartbeatTestSupport.h"
#include "app-configuration/heartbeats/HeartbeatController.h"
#include "app-configuration/heartbeats/HeartbeatStorage.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

namespace {

using namespace heartbeat_test;
namespace files = platform::files;

// The app ID selects the HeartbeatStorage instance and the file that bundleOnDisk reads.
const std::string kAppID = "1:1234:ios:ab12";

// A controller whose clock is the variable `now`.
struct Clocked {
  double now = 0;
  // The clock lambda captures this and reads now at each call. Clocked must therefore stay where
  // it was built, because a copy or move would still read the old object's now.
  HeartbeatController controller{HeartbeatStorage::getInstance(kAppID), [this] { return Date{now}; }};
  // The clock is set before logging, so the controller sees wallTime as the current date.
  void logAt(double wallTime, const std::string& agent) {
    now = wallTime;
    controller.log(agent);
  }
};

// What the store holds once every queued step has run.
HeartbeatsBundle storedBundle() {
  // The identity transform is queued behind every earlier step and writes the bundle back
  // unchanged. When it returns, the file reflects them all.
  HeartbeatStorage::getInstance(kAppID)->readAndWriteSync([](std::optional<HeartbeatsBundle> b) { return b; });
  // value() throws if no bundle file exists.
  return bundleOnDisk(kAppID).value();
}

TEST(HeartbeatController, RecordsTheFirstLogOfEachUTCDay) {
  struct Log {
    double at;
    const char* agent;
  };
  struct Case {
    const char* name;
    std::vector<Log> logs;
    std::vector<Heartbeat> stored;  // in slot order
  };
  // In the clock-set-back case, 9 March lies before the stored 10 March and is dropped. The 23:00
  // log is still on 10 March. 11 March is a new day, so agent b is stored. Only the first agent of
  // a day counts.
  const std::vector<Case> cases = {
      {"several activations in one day",
       {{utc(2024, 3, 5, 0, 1), "a"}, {utc(2024, 3, 5, 12), "a"}, {utc(2024, 3, 5, 23, 59), "a"}},
       {heartbeat("a", day(2024, 3, 5))}},
      {"a new day, one minute later",
       {{utc(2024, 3, 5, 23, 59), "a"}, {utc(2024, 3, 6, 0, 1), "a"}},
       {heartbeat("a", day(2024, 3, 5)), heartbeat("a", day(2024, 3, 6))}},
      {"a second agent on the same day",
       {{utc(2024, 3, 5, 10), "a"}, {utc(2024, 3, 5, 11), "b"}},
       {heartbeat("a", day(2024, 3, 5))}},
      {"a clock set back a day",
       {{utc(2024, 3, 10, 8), "a"}, {utc(2024, 3, 9, 8), "a"}, {utc(2024, 3, 10, 23), "a"}, {utc(2024, 3, 11, 1), "b"}},
       {heartbeat("a", day(2024, 3, 10)), heartbeat("b", day(2024, 3, 11))}},
  };
  for (const Case& c : cases) {
    // Each case gets a new directory and a new Clocked, so it starts from an empty store.
    testsupport::TempXdg xdg;
    Clocked clocked;
    for (const Log& log : c.logs) clocked.logAt(log.at, log.agent);
    EXPECT_EQ(storedBundle().buffer().elements(), c.stored) << c.name;
  }
}

TEST(HeartbeatController, KeepsTheNewestThirtyDays) {
  testsupport::TempXdg xdg;
  Clocked clocked;
  // Thirty-one days go into thirty slots. Day 31 overwrites slot 0, and the tail moves to 1.
  for (int d = 1; d <= 31; ++d) clocked.logAt(utc(2024, 1, d, 9), "a");
  const HeartbeatsBundle bundle = storedBundle();
  std::vector<Heartbeat> expected{heartbeat("a", day(2024, 1, 31))};  // wrapped into slot 0
  for (int d = 2; d <= 30; ++d) expected.push_back(heartbeat("a", day(2024, 1, d)));
  EXPECT_EQ(bundle.buffer().elements(), expected);
  EXPECT_EQ(bundle.buffer().tailIndex(), 1);
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2024, 1, 31));
}

TEST(HeartbeatController, FlushEmptiesTheStoreButTodayStaysRecorded) {
  testsupport::TempXdg xdg;
  Clocked clocked;
  EXPECT_EQ(clocked.controller.flush(), HeartbeatsPayload::emptyPayload());

  clocked.logAt(utc(2024, 3, 5, 9), "a");
  // Payloads carry version 2. The 18:00 log adds nothing because the last added date still records
  // 5 March, even though the flush emptied the slots.
  EXPECT_EQ(clocked.controller.flush(), (HeartbeatsPayload{{{"a", {day(2024, 3, 5)}}}, 2}));
  EXPECT_EQ(clocked.controller.flush(), HeartbeatsPayload::emptyPayload());
  clocked.logAt(utc(2024, 3, 5, 18), "a");
  EXPECT_EQ(clocked.controller.flush(), HeartbeatsPayload::emptyPayload());
  clocked.logAt(utc(2024, 3, 6, 1), "a");
  EXPECT_EQ(clocked.controller.flush(), (HeartbeatsPayload{{{"a", {day(2024, 3, 6)}}}, 2}));
}

TEST(HeartbeatController, FlushFromTodayTakesOnlyTodaysHeartbeat) {
  testsupport::TempXdg xdg;
  Clocked clocked;
  clocked.logAt(utc(2024, 3, 4, 9), "a");
  clocked.logAt(utc(2024, 3, 5, 9), "b");
  // Only b, logged today, is taken. The 4 March heartbeat stays for the full flush.
  EXPECT_EQ(clocked.controller.flushHeartbeatFromToday(), (HeartbeatsPayload{{{"b", {day(2024, 3, 5)}}}, 2}));
  EXPECT_EQ(clocked.controller.flushHeartbeatFromToday(), HeartbeatsPayload::emptyPayload());
  EXPECT_EQ(clocked.controller.flush(), (HeartbeatsPayload{{{"a", {day(2024, 3, 4)}}}, 2}));
}

TEST(HeartbeatController, StoredIndexOutsideTheRingIsRepairedByTheNextLog) {
  testsupport::TempXdg xdg;
  // tailIndex 7 points outside the three stored slots.
  const std::string damaged =
      R"({"capacity":30,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[null,null,null],"tailIndex":7}})";
  ASSERT_TRUE(files::writeFileAtomically(FileStorage::fileURL(kAppID), damaged).ok());
  Clocked clocked;
  clocked.now = utc(2024, 3, 5, 9);
  // Nothing to take, and nothing read outside the slots.
  EXPECT_EQ(clocked.controller.flushHeartbeatFromToday(), HeartbeatsPayload::emptyPayload());

  clocked.logAt(utc(2024, 3, 5, 9), "a");
  const HeartbeatsBundle bundle = storedBundle();
  EXPECT_EQ(bundle.buffer().elements(),
            std::vector<Heartbeat>{heartbeat("a error/Out-of-bounds-push-at-index-7-to-ring-buffer-withend-index-of-3.",
                                             day(2024, 3, 5))});
  // The log rebuilt the ring at capacity 30, wrote the error text into the agent and placed the
  // heartbeat in slot 0.
  EXPECT_EQ(bundle.buffer().slotCount(), 30);
  EXPECT_EQ(bundle.buffer().tailIndex(), 1);
}

TEST(HeartbeatController, TheStoreSurvivesARestart) {
  testsupport::TempXdg xdg;
  // Two earlier runs of the program, each logging on its own day.
  for (int d : {4, 5}) {
    // Each run is a separate process that logs one day, so the store has to reach this process
    // through the file.
    const auto run = testsupport::runProcess(
        {HEARTBEAT_PROBE_PATH, "log", kAppID, "dzo/9.6.0", std::to_string(utc(2024, 3, d, 9))});
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
  }
  platform::dispatch::Simulation simulation(utc(2024, 3, 5, 10));
  HeartbeatController controller(kAppID);
  // Both days are grouped under one agent, in date order.
  EXPECT_EQ(controller.flush(), (HeartbeatsPayload{{{"dzo/9.6.0", {day(2024, 3, 4), day(2024, 3, 5)}}}, 2}));
}

TEST(HeartbeatController, HeaderValueDecodesToThePayloadWithAnIndependentReader) {
  testsupport::TempXdg xdg;
  // Late December: the week-based year would write 30 and 31 December 2024 as 2025.
  platform::dispatch::Simulation simulation(utc(2024, 12, 29, 8));
  HeartbeatController controller(kAppID);
  controller.log("dzo-ios/9.6.0 os-version/12");
  simulation.setWallTime(utc(2024, 12, 30, 8));
  controller.log("apple-platform/macos dzo-ios/9.6.0");
  simulation.setWallTime(utc(2024, 12, 31, 23, 59));
  controller.log("dzo-ios/9.6.0 os-version/12");
  // The header is built from the controller's flush payload.
  const std::string header = controller.flush().headerValue();

  testsupport::TempDir dir;
  const std::string file = dir.file("header");
  std::ofstream(file) << header;
  const std::string expected =
      R"({"heartbeats":[{"agent":"apple-platform/macos dzo-ios/9.6.0","dates":["2024-12-30"]},)"
      R"({"agent":"dzo-ios/9.6.0 os-version/12","dates":["2024-12-29","2024-12-31"]}],"version":2})";
  // The script checks that the value uses only the web-safe alphabet with no padding. It restores
  // the padding with -len % 4 "=" signs (a 22-character value gets two), then gunzips, parses the
  // JSON and compares it with the expected document as parsed objects.
  const char* reader = R"(
import base64, gzip, json, re, sys
value = open(sys.argv[1]).read()
if not re.fullmatch(r"[A-Za-z0-9_-]+", value):
    sys.exit("not web-safe base64 without padding: " + value)
document = json.loads(gzip.decompress(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))))
if document != json.loads(sys.argv[2]):
    sys.exit("decoded " + json.dumps(document))
)";
  // python3 must be on PATH, and exit status 0 means the decoded document matched.
  const auto run = testsupport::runProcess({"python3", "-c", reader, file, expected});
  EXPECT_TRUE(run.exitedWith(0)) << run.describe();
}

}  // namespace
