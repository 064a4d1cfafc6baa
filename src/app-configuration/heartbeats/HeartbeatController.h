#pragma once
// Records at most one heartbeat per UTC day for one identifier (an app ID), whatever the agent, and hands
// the recorded heartbeats out as a payload for the client header. All heartbeat state lives in the
// shared storage of the identifier; the controller keeps none between calls.
//
// Every operation may be called from any thread except the storage's own queue; the date is taken on
// the calling thread at the time of the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app-configuration/heartbeats/HeartbeatDate.h"
#include "app-configuration/heartbeats/HeartbeatStorage.h"
#include "app-configuration/heartbeats/HeartbeatsPayload.h"

namespace DazozovaCoreInternal {

class HeartbeatController {
 public:
  using DateProvider = std::function<Date()>;
  static constexpr std::int64_t kHeartbeatsStorageCapacity = 30;

  // The shared storage of the identifier and the current time (platform::clock).
  explicit HeartbeatController(const std::string& id);
  // The provider's dates are standardised to the UTC midnight at or before them.
  HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider dateProvider);

  // Queues the recording of today's heartbeat for the agent when a period is due, and returns at once.
  void log(const std::string& agent);
  // Every stored heartbeat, removed from the store (the last-added dates stay, so today's heartbeat is
  // not due again). The empty payload when there is nothing or the emptied store could not be saved.
  HeartbeatsPayload flush();
  // Today's heartbeat alone, removed from the store; the empty payload when there is none.
  HeartbeatsPayload flushHeartbeatFromToday();

 private:
  std::shared_ptr<HeartbeatStorageProtocol> storage_;
  DateProvider dateProvider_;
};

}  // namespace DazozovaCoreInternal
