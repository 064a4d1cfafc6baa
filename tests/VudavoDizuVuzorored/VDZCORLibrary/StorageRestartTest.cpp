// Events stored by one process, killed without any shutdown, are found by the next one from the
// directory listing alone.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>

#include "TransportTestSupport.h"
#include "support/ChildProcess.h"

namespace {

TEST(StorageRestartTest, EventsStoredBeforeAKillAreBatchedByTheNextProcess) {
  testsupport::TempXdg xdg;
  constexpr int kCount = 20;
  auto child = testsupport::ChildProcess::start({STORE_EVENTS_CHILD, std::to_string(kCount)});
  // Waits up to 60 for the child's DONE line, so every completion has printed before the kill.
  ASSERT_TRUE(child->waitForOutput("DONE", 60)) << child->stdoutText() << child->stderrText();
  // SIGKILL gives the child no chance to run any shutdown code, so only what is already on disk
  // survives.
  child->signal(SIGKILL);
  child->wait();

  std::set<std::string> storedIDs;
  std::istringstream lines(child->stdoutText());
  // Collects the IDs from "STORED <id>" pairs. On a FAILED line both words fail the check and are
  // skipped.
  for (std::string word, id; lines >> word;) {
    if (word == "STORED" && lines >> id) storedIDs.insert(id);
  }
  ASSERT_EQ(storedIDs.size(), static_cast<std::size_t>(kCount)) << child->stdoutText();

  platform::dispatch::Simulation sim;
  auto storage = std::make_shared<VDZCORFlatFileStorage>(nullptr);
  std::optional<VDZCOREventList> events;
  // The selector matches what the child wrote: target 1001, mapping 137, tier 3.
  storage->batchWithEventSelector(VDZCORStorageEventSelector{1001, {}, {"137"}, {3}}, sim.wallNow() + 600,
                                  [&](auto, auto found) { events = found; });
  sim.runUntilIdle();
  ASSERT_TRUE(events);
  std::set<std::string> foundIDs;
  std::set<std::string> payloads;
  for (const auto& event : *events) {
    foundIDs.insert(event->eventID());
    payloads.insert(std::string(event->serializedDataObjectBytes()->begin(), event->serializedDataObjectBytes()->end()));
    ASSERT_NE(event->clockSnapshot(), nullptr);
    EXPECT_EQ(event->target(), 1001);
  }
  EXPECT_EQ(foundIDs, storedIDs);
  // Distinct payloads show that each file decoded its own bytes and not a shared copy.
  EXPECT_EQ(payloads.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
