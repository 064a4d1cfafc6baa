#pragma once
// A watch on the application's own input events for as long as its owner keeps it: made with the event
// types to watch (a mask of platform::app::maskFor bits) and a callback that answers, for each event,
// the event to pass on or nullptr to swallow it; started once; removed when the object goes. Main thread
// only. It may be destroyed from inside its own callback.
#include <cstdint>

#include "platform/app/EventMonitor.h"

namespace KeyboardShortcuts {

class LocalEventMonitor {
 public:
  using Callback = platform::app::MonitorCallback;

  LocalEventMonitor(std::uint64_t events, Callback callback);
  ~LocalEventMonitor();
  LocalEventMonitor(const LocalEventMonitor&) = delete;
  LocalEventMonitor& operator=(const LocalEventMonitor&) = delete;

  // Starts watching; answers the monitor so that making and starting read as one expression.
  LocalEventMonitor& start();
  bool isStarted() const { return monitor_ != 0; }

 private:
  std::uint64_t events_;
  Callback callback_;
  platform::app::MonitorId monitor_ = 0;
};

}  // namespace KeyboardShortcuts
