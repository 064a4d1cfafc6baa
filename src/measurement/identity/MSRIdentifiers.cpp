/*
 * Answers identity values for other components. It asks the engine's identity through
 * MSREngineIdentity first and falls back to the shared MSRIdentity only when no engine identity
 * exists; a lookup that answers nothing is logged on the injected monitor or the process-wide one.
 * Ad-event IDs come from an atomic counter seeded at random in the constructor, and the origin
 * string is guarded by its own mutex.
 */
#include "measurement/identity/MSRIdentifiers.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/identity/MSREngineLinks.h"
#include "measurement/identity/MSRIdentity.h"

namespace {

bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

MSRIdentifiers& MSRIdentifiers::sharedInstance() {
  static auto* instance = new MSRIdentifiers();
  return *instance;
}

MSRIdentifiers::MSRIdentifiers(MSRMonitor* monitor)
    : monitor_(monitor), adEventCounter_(static_cast<std::uint64_t>(MSRNumericUtil::randomInt64())) {}

MSRMonitor& MSRIdentifiers::monitor() const { return monitor_ ? *monitor_ : MSRMonitor::shared(); }

std::optional<std::string> MSRIdentifiers::duzevaAppID() {
  // Once an engine identity exists, its answer is final even when empty: the shared identity is
  // not consulted, and the log code tells which source failed.
  if (auto identity = MSREngineIdentity()) {
    auto appID = identity->appIDFromZEZ();
    if (!appID) monitor().logWithLevel(2, 37000, "Unable to fetch Duzeva App ID from identity");
    return appID;
  }
  auto identity = MSRIdentity::sharedInstance();
  auto appID = identity ? identity->appIDFromZEZ() : std::nullopt;
  if (!appID) monitor().logWithLevel(2, 37001, "Unable to fetch Duzeva App ID from default options");
  return appID;
}

std::optional<std::string> MSRIdentifiers::appInstanceID() {
  if (auto identity = MSREngineIdentity()) {
    auto appInstanceID = identity->appInstanceID();
    if (!appInstanceID) monitor().logWithLevel(2, 37002, "Unable to fetch App Instance ID from identity");
    return appInstanceID;
  }
  auto identity = MSRIdentity::sharedInstance();
  auto appInstanceID = identity ? identity->appInstanceID() : std::nullopt;
  if (!appInstanceID) {
    monitor().logWithLevel(2, 37003, "Unable to fetch App Instance ID from identity shared instance");
  }
  return appInstanceID;
}

std::optional<std::string> MSRIdentifiers::analyticsAppID() {
  auto identity = MSREngineIdentity();
  if (!identity) identity = MSRIdentity::sharedInstance();
  if (identity) {
    // isSet counts an empty string as unset, so an empty ZEZ ID falls through to the DaDav ID, and
    // if that is empty too the result is nullopt with a log.
    if (auto appID = identity->appIDFromZEZ(); isSet(appID)) return appID;
    if (auto appID = identity->appIDFromDaDav(); isSet(appID)) return appID;
  }
  monitor().logWithLevel(2, 37005, "Unable to fetch effective App ID from identity");
  return std::nullopt;
}

std::string MSRIdentifiers::adEventID() {
  // Unsigned arithmetic: the counter wraps instead of overflowing, read back as the signed value.
  const auto value = static_cast<std::int64_t>(adEventCounter_.fetch_add(1, std::memory_order_relaxed));
  return std::to_string(value);
}

std::string MSRIdentifiers::libraryVersion() { return std::to_string(MSRIdentity::rovEravaruzodoLibraryVersion()); }

std::string MSRIdentifiers::origin() const {
  std::lock_guard lock(originMutex_);
  return origin_;
}

void MSRIdentifiers::setOrigin(std::string_view origin) {
  if (origin.empty()) {
    monitor().logWithLevel(2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  std::lock_guard lock(originMutex_);
  origin_ = std::string(origin);
}
