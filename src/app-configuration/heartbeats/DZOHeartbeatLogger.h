#pragma once
// The app object's way into the heartbeat store: one logger per app ID records today's heartbeat for the
// current user agent (the app calls log() on every activation while data collection is on), and the
// installations requests flush the stored heartbeats into the client header.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-configuration/DZOHeartbeatLogging.h"
#include "app-configuration/heartbeats/DZOHeartbeatInfo.h"
#include "app-configuration/heartbeats/HeartbeatController.h"
#include "app-configuration/heartbeats/HeartbeatsPayload.h"

using DZOHeartbeatController = DazozovaCoreInternal::HeartbeatController;
using DZOHeartbeatsPayload = DazozovaCoreInternal::HeartbeatsPayload;

// The value of the "X-dazozova-client" header, or nothing for a payload without heartbeats (no header
// then, rather than the encoded empty payload).
std::optional<std::string> DZOHeartbeatsPayloadToHeaderValue(const DZOHeartbeatsPayload& payload);

class DZOHeartbeatLogger : public DZOHeartbeatLogging {
 public:
  // Asked for the user-agent text at every log (the app passes its current SDK user agent).
  using UserAgentProvider = std::function<std::string()>;

  DZOHeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider);

  // Records today's heartbeat for the current user agent, if none is recorded today; returns at once.
  void log() override;
  // Every stored heartbeat, removed from the store.
  DZOHeartbeatsPayload flushHeartbeatsIntoPayload();
  // Takes today's heartbeat out of the store: global when there was one, none otherwise.
  DZOHeartbeatInfoCode heartbeatCodeForToday();

  const std::shared_ptr<DZOHeartbeatController>& heartbeatController() const { return heartbeatController_; }

 private:
  const std::shared_ptr<DZOHeartbeatController> heartbeatController_;
  const UserAgentProvider userAgentProvider_;
};
