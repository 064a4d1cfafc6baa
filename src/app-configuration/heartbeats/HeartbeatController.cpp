/*
 * Drives the storage's read-modify-write steps. log queues an asynchronous step that appends one
 * heartbeat listing every period whose interval has passed since its last-added date. flush swaps
 * the bundle for an empty one that keeps those dates. flushHeartbeatFromToday synchronously takes
 * out today's heartbeat.
 */
#include "app-configuration/heartbeats/HeartbeatController.h"

#include <utility>
#include <vector>

#include "platform/clock/Clock.h"

namespace DazozovaCoreInternal {

HeartbeatController::HeartbeatController(const std::string& id)
    : HeartbeatController(HeartbeatStorage::getInstance(id), [] { return Date{platform::clock::wallTime()}; }) {}

HeartbeatController::HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider dateProvider)
    : storage_(std::move(storage)),
      dateProvider_([provider = std::move(dateProvider)] { return startOfUTCDay(provider()); }) {}

void HeartbeatController::log(const std::string& agent) {
  const Date today = dateProvider_();
  storage_->readAndWriteAsync([agent, today](std::optional<HeartbeatsBundle> stored) {
    // With no bundle (first run, or an unreadable file set aside), every period's last-added date
    // starts at the distant past.
    HeartbeatsBundle bundle = stored ? std::move(*stored) : HeartbeatsBundle(kHeartbeatsStorageCapacity);
    std::vector<TimePeriod> due;
    for (const auto& [period, lastAdded] : bundle.lastAddedHeartbeatDates()) {
      // A clock set back is never due: the difference is negative.
      if (today.secondsSince1970 - lastAdded.secondsSince1970 >= timeInterval(period)) due.push_back(period);
    }
    // When no period is due nothing is appended, but the bundle is still written back.
    if (!due.empty()) bundle.append(Heartbeat{agent, today, 0, std::move(due)});
    return std::optional<HeartbeatsBundle>(std::move(bundle));
  });
}

HeartbeatsPayload HeartbeatController::flush() {
  auto before = storage_->getAndSet([](std::optional<HeartbeatsBundle> stored) -> std::optional<HeartbeatsBundle> {
    if (!stored) return std::nullopt;
    // Keeping the last-added dates stops today's heartbeat from being logged again after a flush,
    // while the saved ring is empty.
    return HeartbeatsBundle(kHeartbeatsStorageCapacity, stored->lastAddedHeartbeatDates());
  });
  // On a save failure the stored bundle stays unchanged, so its heartbeats wait for the next flush
  // instead of being lost.
  if (!before || !*before) return HeartbeatsPayload::emptyPayload();
  return (*before)->makeHeartbeatsPayload();
}

HeartbeatsPayload HeartbeatController::flushHeartbeatFromToday() {
  const Date today = dateProvider_();
  std::optional<Heartbeat> removed;
  storage_->readAndWriteSync([&](std::optional<HeartbeatsBundle> stored) {
    if (stored) removed = stored->removeHeartbeat(today);
    return stored;
  });
  if (!removed) return HeartbeatsPayload::emptyPayload();
  return HeartbeatsPayload{{UserAgentPayload{removed->agent, {removed->date}}}, HeartbeatsPayload::kCurrentVersion};
}

}  // namespace DazozovaCoreInternal
