// The session reporter on real threads: collection is switched on a worker thread while the main thread
// handles activations, as at launch with a focus-in. The engagement alarm must be used on the main thread
// only; the ThreadSanitizer build reports any use from the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/engine/MSRSessionReporter.h"
#include "platform/dispatch/Dispatch.h"
#include "support/TempXdg.h"

namespace {

namespace dispatch = platform::dispatch;

TEST(SessionReporterThreads, SwitchesFromAWorkerThreadMeetActivationsOnTheMainThreadSafely) {
  testsupport::TempXdg xdg;
  dispatch::bindMainQueueToManualLoop();
  auto reporter = MSRSessionReporter::make(MSRPersistedConfig::make("com.duzeva.zez.measurement.threads"));
  ASSERT_TRUE(reporter);

  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) reporter->setReportingEnabled(i % 2 == 0);
    reporter->setReportingEnabled(false);
    done = true;
  });
  while (!done) {
    reporter->handleAppDidBecomeActive();
    dispatch::drainMainQueue();
  }
  worker.join();
  dispatch::drainMainQueue();
  EXPECT_FALSE(reporter->isReportingEnabled());
  reporter.reset();  // a dropped reporter's alarm is cancelled on the main queue too
  dispatch::drainMainQueue();
}

}  // namespace
