// User properties on the worker queue: setting them under their count limits, and the few questions about
// them the rest of the engine asks.
#include <cstdlib>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"

namespace {
// Only string values have a string form; any other pair counts as different.
bool sameString(const platform::Value& stored, const MSRValue& value) {
  // Answers false whenever either side is not a string, so a non-string pair always counts as
  // changed.
  const std::string* text = value.stringValue();
  return stored.isString() && text && *stored.string() == *text;
}
}  // namespace

void MSRMeasurement::setUserAttributeOnWorkerQueue(const MSRUserAttribute& attribute) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:", monitor_);
  // Nothing is written and the caller gets no signal; reportFirstOpenOnWorkerQueue reads the
  // property back for this reason.
  if (!enabled_) {
    monitor_->logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// Replacing a property that already exists skips the count limit. A new property counts against
// the public limit or the per-origin limit, depending on whether it is public.
bool MSRMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:", monitor_);
  const std::string display = MSRUserPropertyNameDisplayString(attribute.name());
  auto exists = database_->containsUserAttributeWithName(attribute.name());
  if (!exists.ok()) {
    monitor_->logWithLevel(1, 23082, "Unable to query existence of user property. Name, error", display,
                           exists.error());
    return false;
  }
  // When a stored "_id" changes to a different value, the session stitching token is reset, and
  // "_lair" is dropped if its feature is on. If the stored value cannot be read, this step is
  // skipped.
  if (attribute.name() == "_id" && *exists) {
    auto stored = database_->userAttributeWithName("_id");
    if (stored.ok() && *stored && !sameString((*stored)->value, attribute.value())) {
      identity_->resetSessionStitchingToken();
      if (settings().lastAdvertisingIDResetFeatureEnabled()) (void)database_->deleteUserAttributeWithName("_lair");
    }
  }
  if (!*exists) {
    platform::Result<std::int64_t> count = attribute.isPublic()
                                               ? database_->publicUserAttributeCount()
                                               : database_->userAttributeCountForOrigin(attribute.origin());
    const std::int64_t limit = attribute.isPublic() ? settings().maxPublicUserProperties()
                                                    : kMSRMaxUserPropertiesPerOrigin;
    if (!count.ok()) {
      monitor_->logWithLevel(1, 23083, "Unable to query user property count. Origin, error", attribute.origin(),
                             count.error());
      return false;
    }
    // A count equal to the limit is already full, so with a limit of 25 the 26th new property is
    // refused and error code event 9 is logged.
    if (*count >= limit) {
      monitor_->logWithLevel(3, 23084,
                             "Unable to set user property. Reached limit on set user properties for origin. Origin, "
                             "name, value",
                             attribute.origin(), display, attribute.value().value());
      logErrorCodeEvent(9);
      return false;
    }
  }
  if (auto updated = database_->updateUserAttribute(MSRDatabaseUserAttributeFromAttribute(attribute));
      !updated.ok()) {
    monitor_->logWithLevel(1, 23085, "Unable to set user property. Name, value, error", display,
                           attribute.value().value(), updated.error());
    return false;
  }
  monitor_->logWithLevel(7, 23087, "User property set. Name, value", display, attribute.value().value());
  return true;
}

bool MSRMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  auto exists = database_->containsUserAttributeWithName("_id");
  // A failed query counts as no user ID.
  return exists.ok() && *exists;
}

std::optional<std::string> MSRMeasurement::previousFirstOpenCount() {
  auto count = persistedConfig_->previousFirstOpenCount();
  // A stored value that is not a number reads as none. Otherwise it is turned into decimal text,
  // which callers parse back with strtoll.
  if (!count || !count->isNumber()) return std::nullopt;
  return std::to_string(count->integerValue());
}

void MSRMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  if (!count) {
    persistedConfig_->setPreviousFirstOpenCount(std::nullopt);
    return;
  }
  // strtoll stores 0 for text that is not numeric.
  persistedConfig_->setPreviousFirstOpenCount(platform::Value(static_cast<std::int64_t>(std::strtoll(count->c_str(), nullptr, 10))));
}
