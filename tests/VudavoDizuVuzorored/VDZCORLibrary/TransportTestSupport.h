/*
 * Gives each transport test a temporary XDG tree and a simulation clock that starts at
 * kStartWallTime, and turns the storage's completion-style calls into synchronous ones. store and
 * batch each start a call, run the simulation until it is idle so the queued work and its
 * completion both run, then return what the completion captured. root and storageDir rebuild the
 * on-disk layout under the XDG cache home, so tests can inspect stored files directly.
 */
#pragma once
// Shared pieces of the transport's tests: a temporary XDG tree, the simulation clock, payloads and
// synchronous wrappers around the storage's completion-style calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "support/TempXdg.h"

namespace vdztest {

inline constexpr double kStartWallTime = 1'700'000'000.0;

class BytesObject : public VDZCOREventDataObject {
 public:
  explicit BytesObject(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies the stored string byte for byte, so an event's payload text is its transport bytes
  // unchanged.
  platform::Value::Data transportBytes() const override { return platform::Value::Data(bytes_.begin(), bytes_.end()); }

 private:
  std::string bytes_;
};

inline std::shared_ptr<VDZCOREvent> makeEvent(const std::string& mappingID, std::int64_t target,
                                              const std::string& payload = "payload",
                                              std::int64_t tier = kVDZCOREventQoSDefault) {
  auto event = VDZCOREvent::create(mappingID, target);
  event->setDataObject(std::make_shared<BytesObject>(payload));
  event->setQosTier(tier);
  return event;
}

struct StoreOutcome {
  bool written = false;
  std::optional<platform::Error> error;
};

// Each test case runs in a process of its own: the simulation is made before any queue gets work.
class TransportTest : public ::testing::Test {
 protected:
  testsupport::TempXdg xdg;
  // Members are built in declaration order, so the temporary XDG tree exists before the
  // simulation, and the simulation exists before any test body queues work.
  platform::dispatch::Simulation sim{kStartWallTime};

  std::filesystem::path root() const {
    return std::filesystem::path(xdg.cacheHome()) / platform::files::bundleIdentifier() / "duzeva-sdks-events";
  }
  std::filesystem::path storageDir() const { return root() / "VDZCORFlatFileStorage"; }

  StoreOutcome store(VDZCORFlatFileStorage& storage, std::shared_ptr<VDZCOREvent> event) {
    StoreOutcome outcome;
    bool done = false;
    storage.storeEvent(std::move(event), [&](bool written, std::optional<platform::Error> error) {
      outcome = {written, std::move(error)};
      done = true;
    });
    sim.runUntilIdle();
    // If runUntilIdle returns before the completion has run, the test fails here but still gets
    // the default outcome: not written, no error.
    EXPECT_TRUE(done);
    return outcome;
  }

  std::pair<std::optional<std::int64_t>, VDZCOREventList> batch(VDZCORFlatFileStorage& storage,
                                                                VDZCORStorageEventSelector selector,
                                                                double expiration = kStartWallTime + 600) {
    std::pair<std::optional<std::int64_t>, VDZCOREventList> result;
    storage.batchWithEventSelector(std::move(selector), expiration,
                                   [&](std::optional<std::int64_t> id, std::optional<VDZCOREventList> events) {
                                     // An absent event list becomes an empty one, so callers
                                     // cannot tell the two apart; if the completion never runs,
                                     // the pair stays default.
                                     result = {id, events.value_or(VDZCOREventList{})};
                                   });
    sim.runUntilIdle();
    return result;
  }
};

}  // namespace vdztest
