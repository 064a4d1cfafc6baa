// The worker queue and the one-shot alarm on the virtual clock: order, replacement, cancellation and the
// monitor lines they leave.
#include <gtest/gtest.h>

#include <thread>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRScheduler.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/Exceptions.h"
#include "support/TempXdg.h"

namespace {

// The real monitor with its console writer replaced by a recorder.
class RecordingLogger : public MSRASLLogger {
 public:
  // Each line reads code/level followed by the message, so one expected string checks the code,
  // the level and the text together.
  void logMessage(const std::string& message, const std::string&, std::int64_t code, std::int64_t level) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::to_string(code) + "/" + std::to_string(level) + " " + message);
  }
  // Returns the lines recorded since the previous take and empties the list, under the same lock
  // the writer uses.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Wraps a monitor with empty launch arguments around the recorder; debug switches on debug mode,
// which the alarm test that checks its level-7 lines uses.
struct Fixture {
  testsupport::TempXdg xdg;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<MSRMonitor> monitor;
  explicit Fixture(bool debug = false) {
    MSRMonitorEnvironment environment;
    environment.launchArguments = std::vector<std::string>{};
    monitor = MSRMonitor::make(6, logger, kMSRLibraryVersion, environment);
    if (debug) monitor->setDebugModeEnabled(true);
  }
  // Waits for the monitor's pending work first, so lines logged asynchronously are in the recorder
  // before it is read.
  std::vector<std::string> lines() {
    monitor->waitForPendingWork();
    return logger->take();
  }
};

}  // namespace

// Queued blocks run in order once something drains the queue; a throwing block is logged and the
// blocks after it still run; null blocks are logged and skipped.
TEST(MSRScheduler, RunsInOrderAndKeepsExceptionsInside) {
  platform::dispatch::Simulation simulation;
  Fixture f;
  MSRScheduler scheduler(kMSRWorkerQueueLabel, f.monitor.get());
  EXPECT_EQ(scheduler.workerQueue().label(), kMSRWorkerQueueLabel);
  std::vector<int> order;
  scheduler.scheduleOnWorkerQueueBlockID("Test:1", [&] { order.push_back(1); });
  scheduler.scheduleOnWorkerQueueBlockID("Test:2", [&] {
    order.push_back(2);
    throw platform::NamedException("NSInternalInconsistencyException", "broken");
  });
  // The null block is logged when it is scheduled, which is why its line comes before the
  // exception line of Test:2.
  scheduler.scheduleOnWorkerQueueBlockID("Test:3", nullptr);
  scheduler.scheduleOnWorkerQueueBlockID("Test:4", [&] { order.push_back(4); });
  EXPECT_TRUE(order.empty());  // asynchronous
  scheduler.dispatchSyncOnWorkerQueueBlockID("Test:5", [&] { order.push_back(5); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5}));  // the sync block waits behind the queued ones
  // A throw inside a synchronous block leaves two lines: the exception (30003) and a failed-task
  // line (30004) at level 4.
  scheduler.dispatchSyncOnWorkerQueueBlockID("Test:6", [&] {
    throw platform::NamedException("NSRangeException", "out of range");
  });
  scheduler.dispatchSyncOnWorkerQueueBlockID("Test:7", nullptr);
  // From a block on the worker queue the synchronous form runs in place instead of waiting on itself.
  scheduler.dispatchSyncOnWorkerQueueBlockID("Test:8", [&] {
    scheduler.dispatchSyncOnWorkerQueueBlockID("Test:9", [&] { order.push_back(9); });
    order.push_back(8);
  });
  // 9 before 8 shows that the inner block ran at once, inside the outer one.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 9, 8}));
  EXPECT_EQ(f.lines(),
            (std::vector<std::string>{
                "30005/1 Nil block dispatched asynchronously on worker queue. Block ID=Test:3.",
                "30000/1 Exception on worker queue. Block ID=Test:2. Exception: NSInternalInconsistencyException: broken",
                "30003/1 Exception on worker queue when processing sync block. Block ID=Test:6. Exception: "
                "NSRangeException: out of range",
                "30004/4 Synchronous task failed. Block ID=Test:6",
                "30002/1 Nil block dispatched synchronously on worker queue. Block ID=Test:7."}));
}

// On the main thread the check returns false and logs 30001, showing an empty name as a
// placeholder; from another thread it returns true and logs nothing.
TEST(MSRScheduler, BackgroundCheckComplainsOnlyOnTheMainThread) {
  Fixture f;
  EXPECT_FALSE(MSRScheduler::checkOnBackgroundThreadWithMethodName("", f.monitor.get()));
  EXPECT_FALSE(MSRScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents", f.monitor.get()));
  bool background = false;
  std::thread([&] { background = MSRScheduler::checkOnBackgroundThreadWithMethodName("uploadData", f.monitor.get()); })
      .join();
  EXPECT_TRUE(background);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"30001/1 Method <empty method name> should execute on background thread",
                                                 "30001/1 Method bundleRawEvents should execute on background thread"}));
}

// Under the simulation every queue runs on the test's thread: the queue, not the thread, decides.
TEST(MSRScheduler, BackgroundCheckUnderTheSimulationComplainsOnlyOnTheMainQueue) {
  platform::dispatch::Simulation simulation;
  Fixture f;
  std::vector<bool> answers;
  platform::dispatch::Queue::serial("worker").async(
      [&] { answers.push_back(MSRScheduler::checkOnBackgroundThreadWithMethodName("uploadData", f.monitor.get())); });
  platform::dispatch::Queue::main().async(
      [&] { answers.push_back(MSRScheduler::checkOnBackgroundThreadWithMethodName("onMain", f.monitor.get())); });
  // Both queued blocks run here in the order they were submitted, the worker one first.
  simulation.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.lines(), std::vector<std::string>{"30001/1 Method onMain should execute on background thread"});
}

// Rescheduling cancels the pending run and starts a new delay from now; after firing, the alarm
// has no scheduled time.
TEST(MSRAlarm, FiresOnceAtItsTimeAndReschedulingReplaces) {
  platform::dispatch::Simulation simulation;
  Fixture f(/*debug=*/true);
  // Drops what the monitor logged while it was set up, so the checks below see only alarm lines.
  f.lines();
  auto queue = platform::dispatch::Queue::serial("alarm-test");
  auto alarm = MSRAlarm::make(queue, "Upload");
  // The first alarm has no monitor; its replacement logs, so the expected lines all come from the
  // second one.
  alarm = MSRAlarm::make(queue, "Upload", f.monitor.get());
  std::vector<std::string> runs;
  const double start = simulation.wallNow();
  // Due at start + 10; rescheduling at start + 5 moves it to start + 15, so nothing has run at
  // start + 14.9 and only the second block has run at start + 15.1.
  alarm->runAfterDelay(10, [&] { runs.push_back("first"); });
  EXPECT_EQ(alarm->scheduledTimestamp(), start + 10);
  simulation.advance(5);
  alarm->runAfterDelay(10, [&] { runs.push_back("second"); });
  EXPECT_EQ(alarm->scheduledTimestamp(), start + 15);
  simulation.advance(9.9);
  EXPECT_TRUE(runs.empty());
  simulation.advance(0.2);
  EXPECT_EQ(runs, std::vector<std::string>{"second"});
  EXPECT_FALSE(alarm->scheduledTimestamp());
  simulation.advance(100);
  EXPECT_EQ(runs.size(), 1u);
  // Each reschedule logs a cancel of the previous run, and the firing is followed by a cancel line
  // as well.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"2002/7 Upload scheduled to fire in approx. (s): 10",
                                                 "2003/7 Upload canceled",
                                                 "2002/7 Upload scheduled to fire in approx. (s): 10",
                                                 "2001/7 Upload fired", "2003/7 Upload canceled"}));

  // Cancelling: nothing runs; a second cancel leaves no trace; an empty block changes nothing.
  alarm->runAfterDelay(1, [&] { runs.push_back("cancelled"); });
  // Only the first cancel logs; the null block is refused with a 2000 line at level 1.
  alarm->cancel();
  alarm->cancel();
  alarm->runAfterDelay(1, nullptr);
  simulation.advance(5);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"2002/7 Upload scheduled to fire in approx. (s): 1",
                                                 "2003/7 Upload canceled",
                                                 "2000/1 Upload tried to schedule an empty block"}));
}

TEST(MSRAlarm, ABlockMayRescheduleItsOwnAlarmAndZeroDelayNeverRunsInline) {
  platform::dispatch::Simulation simulation;
  Fixture f;
  auto queue = platform::dispatch::Queue::serial("alarm-test");
  auto alarm = MSRAlarm::make(queue, "", f.monitor.get());
  EXPECT_EQ(alarm->name(), "Timer");
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    EXPECT_FALSE(alarm->scheduledTimestamp());  // idle when the block starts
    if (runs < 3) alarm->runAfterDelay(60, again);
  };
  // Even with a delay of 0, the block waits for the queue to run, so runs is still 0 until
  // runUntilIdle.
  alarm->runAfterDelay(0, again);
  EXPECT_EQ(runs, 0);
  simulation.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(alarm->scheduledTimestamp());
  // The first and second runs each reschedule for 60 s and the third stops, so 120 s brings runs
  // to 3 and leaves nothing scheduled.
  simulation.advance(120);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(alarm->scheduledTimestamp());
  // A wall-clock jump brings the due time forward.
  alarm->runAfterDelay(3600, [&] { ++runs; });
  simulation.setWallTime(simulation.wallNow() + 3600);
  simulation.runUntilIdle();
  EXPECT_EQ(runs, 4);
  // Dropping a pending alarm's last owner elsewhere does not stop it: the timer keeps it until it runs.
  std::weak_ptr<MSRAlarm> weak = alarm;
  alarm->runAfterDelay(1, [&] { ++runs; });
  alarm.reset();
  simulation.advance(2);
  EXPECT_EQ(runs, 5);
  // Once the block has run, nothing holds the alarm any more, so it is freed.
  EXPECT_TRUE(weak.expired());
}
