/*
 * Default engine behaviour: the wall clock as the current time, user properties stored through the
 * engine's database, log lines sent to the engine's monitor or else the process-wide one, and
 * experiment property names shown with an experiment label.
 */
#include "measurement/conditional-properties/MSRConditionalUserPropertyEngine.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"

double MSRConditionalUserPropertyEngine::currentTime() const { return platform::clock::wallTime(); }

platform::Status MSRConditionalUserPropertyEngine::setUserProperty(const std::string& origin, const std::string& name,
                                                                   const platform::Value& value,
                                                                   double lastSetTimestamp) {
  // Stores the attribute through the database's updateUserAttribute call, with the given time as
  // its last-set time.
  return database().updateUserAttribute(MSRDatabaseUserAttribute{origin, name, value, lastSetTimestamp});
}

platform::Status MSRConditionalUserPropertyEngine::deleteUserProperty(const std::string& name) {
  return database().deleteUserAttributeWithName(name);
}

void MSRConditionalUserPropertyEngine::log(std::int64_t level, std::int64_t code, std::string_view text,
                                           std::vector<MSRMonitorContext> contexts) {
  // With no monitor of its own, the engine logs to MSRMonitor::shared().
  MSRMonitor* target = monitor();
  (target ? *target : MSRMonitor::shared()).logWithLevel(level, code, text, std::move(contexts));
}

std::string MSRConditionalUserPropertyEngine::userPropertyNameDisplayString(const std::string& name) const {
  // Experiment properties are named by their experiment, which says more in a log line than "_exp_<id>".
  if (name.rfind("_exp_", 0) == 0) return platform::format("%@ (%@)", "experiment_id", name);
  return name;
}
