#pragma once
// What an app object needs of its heartbeat logger, which lives with the heartbeat store: one call on
// every activation while data collection is on. The heartbeat store installs the factory in
// registerAllComponents(); without one, apps have no heartbeat logger and activations record none.
#include <functional>
#include <memory>
#include <string>

class DZOHeartbeatLogging {
 public:
  virtual ~DZOHeartbeatLogging() = default;
  // Records a heartbeat for the current user agent when one is due.
  virtual void log() = 0;
};

// Called while an app is created, with the options' app ID ("" when it has none).
using DZOHeartbeatLoggerFactory = std::function<std::shared_ptr<DZOHeartbeatLogging>(const std::string& appID)>;
