/*
 * Ties one local monitor's lifetime to this object, from start until destruction.
 */
#include "KeyboardShortcuts/LocalEventMonitor.h"

namespace KeyboardShortcuts {

LocalEventMonitor::LocalEventMonitor(std::uint64_t events, Callback callback)
    : events_(events), callback_(std::move(callback)) {}

LocalEventMonitor::~LocalEventMonitor() { platform::app::removeMonitor(monitor_); }

LocalEventMonitor& LocalEventMonitor::start() {
  // Removing first means a second start replaces the earlier monitor instead of adding another
  // beside it.
  platform::app::removeMonitor(monitor_);
  monitor_ = platform::app::addLocalMonitor(events_, callback_);
  return *this;
}

}  // namespace KeyboardShortcuts
