#pragma once
// What conditional user properties need from the measurement engine: its database and worker queue, its
// collection switch, the wall clock, the user property store, the event write path, its monitor and the
// display text of names in log lines. The engine implements it; the defaults answer what the engine's own
// helpers do until it overrides them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/conditional-properties/MSRConditionalUserProperty.h"
#include "measurement/core/MSRMonitorContext.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

class MSRDatabase;
class MSRMonitor;
class MSRScheduler;

class MSRConditionalUserPropertyEngine {
 public:
  virtual ~MSRConditionalUserPropertyEngine() = default;

  virtual MSRDatabase& database() = 0;
  virtual MSRScheduler& scheduler() = 0;
  // Data collection is switched on.
  virtual bool isEnabled() const = 0;
  // Seconds since 1970.
  virtual double currentTime() const;

  // Called on the worker queue inside a transaction of database(), which rolls these back with it.
  // Stores the user property (origin, name, value, last-set time) in place of any of the same name.
  virtual platform::Status setUserProperty(const std::string& origin, const std::string& name,
                                           const platform::Value& value, double lastSetTimestamp);
  // Deletes the user property of the name, whatever its origin.
  virtual platform::Status deleteUserProperty(const std::string& name);

  // The engine's event write path, called on the worker queue after the change that produced the event has
  // been committed. Events written here never reach conditional-property processing again.
  virtual void writeEvent(const MSRConditionalUserPropertyEvent& event) = 0;

  // The monitor that worker-queue thread checks report to; nullptr for the process-wide one.
  virtual MSRMonitor* monitor() { return nullptr; }
  virtual void log(std::int64_t level, std::int64_t code, std::string_view text,
                   std::vector<MSRMonitorContext> contexts);
  virtual std::string userPropertyNameDisplayString(const std::string& name) const;
  virtual std::string eventNameDisplayString(const std::string& name) const { return name; }
};
