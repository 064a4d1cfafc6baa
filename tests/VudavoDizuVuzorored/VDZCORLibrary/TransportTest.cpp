// Transports, transformers and the registrar.
#include <gtest/gtest.h>

#include <vector>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsController.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"

namespace {

using vdztest::makeEvent;
constexpr std::int64_t kTarget = 4242;

// Records what reaches it and says it was written.
class RecordingStorage : public VDZCORFlatFileStorage {
 public:
  RecordingStorage() : VDZCORFlatFileStorage(nullptr) {}
  // Skips the disk entirely and reports success synchronously, so a transport test sees only what
  // the transport hands to storage.
  void storeEvent(std::shared_ptr<VDZCOREvent> event, StoreCompletion onComplete) override {
    stored.push_back(event);
    if (onComplete) onComplete(true, std::nullopt);
  }
  std::vector<std::shared_ptr<VDZCOREvent>> stored;
};

class Transformer : public VDZCOREventTransformer {
 public:
  explicit Transformer(std::function<std::shared_ptr<VDZCOREvent>(const std::shared_ptr<VDZCOREvent>&)> f)
      : f_(std::move(f)) {}
  // Records each input before returning f_'s result, so tests can tell what each transformer
  // received.
  std::shared_ptr<VDZCOREvent> transformVDZEvent(const std::shared_ptr<VDZCOREvent>& event) override {
    seen.push_back(event);
    return f_(event);
  }
  std::vector<std::shared_ptr<VDZCOREvent>> seen;

 private:
  std::function<std::shared_ptr<VDZCOREvent>(const std::shared_ptr<VDZCOREvent>&)> f_;
};

class TransportTest : public vdztest::TransportTest {
 protected:
  // Each test registers its own recording storage for kTarget in the shared registrar, replacing
  // any earlier one.
  void SetUp() override { VDZCORRegistrar::sharedInstance()->registerStorage(storage, kTarget); }

  // Runs the simulation so queued work finishes. If the completion never ran, it fails an
  // expectation and returns not written with no error.
  std::pair<bool, std::optional<platform::Error>> send(VDZCORTransport& transport,
                                                       const std::shared_ptr<VDZCOREvent>& event,
                                                       bool telemetry = false) {
    std::optional<std::pair<bool, std::optional<platform::Error>>> result;
    auto completion = [&](bool written, std::optional<platform::Error> error) { result.emplace(written, error); };
    if (telemetry) {
      transport.sendTelemetryEvent(event, completion);
    } else {
      transport.sendDataEvent(event, completion);
    }
    sim.runUntilIdle();
    EXPECT_TRUE(result) << "the completion was never called";
    return result.value_or(std::make_pair(false, std::nullopt));
  }

  std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
};

TEST_F(TransportTest, InvalidMappingIDsAndTargetsMakeNoTransport) {
  // An empty mapping ID and a zero or negative target all refuse to make a transport.
  EXPECT_EQ(VDZCORTransport::create("", {}, kTarget), nullptr);
  EXPECT_EQ(VDZCORTransport::create("137", {}, 0), nullptr);
  EXPECT_EQ(VDZCORTransport::create("137", {}, -3), nullptr);
  EXPECT_NE(VDZCORTransport::create("137", {}, kTarget), nullptr);
}

TEST_F(TransportTest, TheStoredEventIsAStampedCopyAndTelemetrySetsTheCallersTier) {
  auto transport = VDZCORTransport::create("137", {}, kTarget);
  auto event = transport->eventForTransport();
  event->setDataObject(std::make_shared<vdztest::BytesObject>("x"));
  auto [written, error] = send(*transport, event, /*telemetry=*/true);
  EXPECT_TRUE(written);
  // The telemetry send sets the caller's own event to the telemetry tier.
  EXPECT_EQ(event->qosTier(), kVDZCOREventQoSTelemetry);
  // The caller's event gets no clock snapshot. The stored event is a separate object with the same
  // ID, stamped with the start time in milliseconds.
  EXPECT_EQ(event->clockSnapshot(), nullptr);
  ASSERT_EQ(storage->stored.size(), 1u);
  EXPECT_NE(storage->stored[0], event);
  EXPECT_EQ(storage->stored[0]->eventID(), event->eventID());
  ASSERT_NE(storage->stored[0]->clockSnapshot(), nullptr);
  EXPECT_EQ(storage->stored[0]->clockSnapshot()->timeMillis(), static_cast<std::int64_t>(vdztest::kStartWallTime * 1000));

  // A telemetry-tier event sent as data is reported and still stored.
  EXPECT_TRUE(send(*transport, event).first);
  EXPECT_EQ(storage->stored.size(), 2u);
}

TEST_F(TransportTest, EveryTransformerSeesTheSubmittedEventAndTheLastResultIsStored) {
  auto replacement = makeEvent("999", kTarget);
  auto a = std::make_shared<Transformer>([](const auto&) { return makeEvent("A", kTarget); });
  auto b = std::make_shared<Transformer>([&](const auto&) { return replacement; });
  auto transport = VDZCORTransport::create("137", {a, b}, kTarget);
  EXPECT_TRUE(send(*transport, makeEvent("137", kTarget)).first);
  ASSERT_EQ(a->seen.size(), 1u);
  ASSERT_EQ(b->seen.size(), 1u);
  // b receives the same submitted event as a, not a's output, so a's result is discarded.
  EXPECT_EQ(a->seen[0], b->seen[0]);
  ASSERT_EQ(storage->stored.size(), 1u);
  EXPECT_EQ(storage->stored[0], replacement);
}

TEST_F(TransportTest, ADroppingOrMissingTransformerEndsWithNotWritten) {
  // A transformer returning null drops the event. The second list puts a null transformer first,
  // which ends the chain the same way.
  auto dropper = std::make_shared<Transformer>([](const auto&) { return nullptr; });
  auto never = std::make_shared<Transformer>([](const auto& e) { return e; });
  const std::vector<VDZCORTransformerList> lists = {{dropper, never}, {nullptr, never}};
  for (const auto& list : lists) {
    auto transport = VDZCORTransport::create("137", list, kTarget);
    auto [written, error] = send(*transport, makeEvent("137", kTarget));
    EXPECT_FALSE(written);
    // The caller is told not written, without an error, and the later transformer is never
    // reached.
    EXPECT_FALSE(error);
  }
  EXPECT_TRUE(never->seen.empty());
  EXPECT_TRUE(storage->stored.empty());
}

TEST_F(TransportTest, ATargetWithoutStorageStillAnswersTheCaller) {
  auto transport = VDZCORTransport::create("137", {}, 7777);
  // Target 7777 has no registered storage, so the completion reports not written with a
  // transformer-domain error.
  auto [written, error] = send(*transport, makeEvent("137", 7777));
  EXPECT_FALSE(written);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVDZCORTransformerErrorDomain);
}

TEST_F(TransportTest, TheLaterRegistrationWinsAndTheMetricsControllerBecomesTheDelegateEitherWay) {
  auto registrar = VDZCORRegistrar::sharedInstance();
  auto second = std::make_shared<RecordingStorage>();
  // Registering a second storage for the same target replaces the first one.
  registrar->registerStorage(second, kTarget);
  EXPECT_EQ(registrar->storageForTarget(kTarget), second);
  EXPECT_EQ(registrar->storagePromiseForTarget(kTarget), second);

  auto controller = std::make_shared<VDZCORMetricsController>(second);
  // Registering the controller either after or before the storage still makes it the storage's
  // delegate, checked once the simulation drains.
  registrar->registerMetricsController(controller, kTarget);  // storage first
  auto other = std::make_shared<RecordingStorage>();
  registrar->registerMetricsController(controller, kTarget + 1);
  registrar->registerStorage(other, kTarget + 1);  // controller first
  sim.runUntilIdle();
  EXPECT_EQ(second->delegate(), controller);
  EXPECT_EQ(other->delegate(), controller);
  EXPECT_EQ(registrar->metricsControllerForTarget(kTarget), controller);
}

}  // namespace
