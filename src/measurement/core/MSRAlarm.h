#pragma once
// A named one-shot timer that runs one block once, after a delay, on its owner's queue. Scheduling again
// replaces the pending run. The deadline follows the wall clock with no leeway. Not safe for concurrent
// calls: owners schedule and cancel from one queue (usually the alarm's own).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Dispatch.h"

class MSRMonitor;

class MSRAlarm : public std::enable_shared_from_this<MSRAlarm> {
 public:
  // "Timer" names an alarm made with an empty name. Logs through the given monitor, or the process-wide one.
  static std::shared_ptr<MSRAlarm> make(platform::dispatch::Queue queue, std::string_view name,
                                        MSRMonitor* monitor = nullptr);
  ~MSRAlarm();

  void runAfterDelay(double delaySeconds, std::function<void()> block);
  void cancel();
  bool hasActiveTimer() const;
  // Seconds since 1970 at which the pending run is due; empty when nothing is pending.
  std::optional<double> scheduledTimestamp() const { return scheduledTimestamp_; }
  const std::string& name() const { return name_; }

  MSRAlarm(platform::dispatch::Queue queue, std::string name, MSRMonitor* monitor);
  MSRAlarm(const MSRAlarm&) = delete;
  MSRAlarm& operator=(const MSRAlarm&) = delete;

 private:
  MSRMonitor& monitor() const;

  platform::dispatch::Queue queue_;
  std::shared_ptr<platform::dispatch::Timer> timer_;
  std::string name_;
  std::optional<double> scheduledTimestamp_;
  MSRMonitor* monitor_;
};
