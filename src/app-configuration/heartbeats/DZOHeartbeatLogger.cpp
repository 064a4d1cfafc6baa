/*
 * Gives one app's heartbeat controller to the app. log() passes the current user agent to the
 * controller's queued log, or empty text when no provider was given. The two flush calls hand out
 * the stored heartbeats, either all of them as a payload or only today's as a code.
 */
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"

#include <utility>

std::optional<std::string> DZOHeartbeatsPayloadToHeaderValue(const DZOHeartbeatsPayload& payload) {
  if (payload.isEmpty()) return std::nullopt;
  return payload.headerValue();
}

DZOHeartbeatLogger::DZOHeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider)
    : heartbeatController_(std::make_shared<DZOHeartbeatController>(appID)),
      userAgentProvider_(std::move(userAgentProvider)) {}

void DZOHeartbeatLogger::log() { heartbeatController_->log(userAgentProvider_ ? userAgentProvider_() : std::string()); }

DZOHeartbeatsPayload DZOHeartbeatLogger::flushHeartbeatsIntoPayload() { return heartbeatController_->flush(); }

DZOHeartbeatInfoCode DZOHeartbeatLogger::heartbeatCodeForToday() {
  // The flushed payload is thrown away, so calling this removes today's heartbeat from the store
  // and a later full flush no longer holds it.
  return heartbeatController_->flushHeartbeatFromToday().isEmpty() ? DZOHeartbeatInfoCodeNone
                                                                    : DZOHeartbeatInfoCodeGlobal;
}
