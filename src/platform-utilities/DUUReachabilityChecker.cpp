/*
 * Turns a host's reachability flags into a status and reports changes to a weak delegate. start
 * makes a handle through the function table, registers reachabilityFlagsChanged as its callback
 * and schedules it; stop unschedules the handle, releases it and resets the status. A handle must
 * be released by the table that made it, so the table stays fixed while a handle exists.
 */
#include "platform-utilities/DUUReachabilityChecker.h"

#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"
#include "platform/reachability/HostReachability.h"

namespace {

constexpr const char* kService = "[DUUReachability]";

// Six-digit, zero-padded code with the I-REA prefix: 902004 gives "I-REA902004".
std::string reachabilityCode(std::int64_t code) { return platform::format("I-REA%06ld", code); }

const char* statusWord(DUUReachabilityStatus status) {
  switch (status) {
    case kDUUReachabilityUnknown:
      return "Unknown";
    case kDUUReachabilityNotReachable:
      return "Disconnected";
    default:
      return "Connected";
  }
}

// Valid only for handles made by the default table's createWithName, because the void handle is
// cast back without a check.
platform::reachability::HostMonitor* monitorOf(const DUUReachabilityHandle& handle) {
  return static_cast<platform::reachability::HostMonitor*>(handle.get());
}

}  // namespace

const DUUReachabilityApi& DUUReachabilityApi::defaultApi() {
  // Allocated once and never freed, so the table stays usable while other statics are destroyed at
  // exit.
  static const auto* api = new DUUReachabilityApi{
      [](const std::string& host) -> DUUReachabilityHandle {
        return std::shared_ptr<platform::reachability::HostMonitor>(platform::reachability::HostMonitor::create(host));
      },
      [](const DUUReachabilityHandle& handle, std::function<void(std::uint32_t)> callback) {
        if (!handle) return false;
        monitorOf(handle)->setCallback(std::move(callback));
        return true;
      },
      [](const DUUReachabilityHandle& handle) { return handle && monitorOf(handle)->schedule(); },
      [](const DUUReachabilityHandle& handle) { return handle && monitorOf(handle)->unschedule(); },
      [](const DUUReachabilityHandle& handle) {
        if (handle) monitorOf(handle)->unschedule();
      },
  };
  return *api;
}

std::unique_ptr<DUUReachabilityChecker> DUUReachabilityChecker::initWithReachabilityDelegate(
    std::weak_ptr<DUUReachabilityDelegate> delegate, const std::string& host) {
  if (host.empty()) {
    DUULogAtErrorLevel(kService, false, reachabilityCode(902001), "Invalid host specified");
    return nullptr;
  }
  std::unique_ptr<DUUReachabilityChecker> checker(new DUUReachabilityChecker(host));
  checker->setReachabilityDelegate(std::move(delegate));
  return checker;
}

DUUReachabilityChecker::DUUReachabilityChecker(std::string host)
    : reachabilityApi_(DUUReachabilityApi::defaultApi()), host_(std::move(host)) {}

DUUReachabilityChecker::~DUUReachabilityChecker() {
  // Stopping first guarantees that no callback is still running elsewhere when the delegate goes.
  stop();
  std::lock_guard lock(delegateMutex_);
  reachabilityDelegate_.reset();
}

bool DUUReachabilityChecker::start() {
  // A handle is made only when none exists; a second start keeps the current handle and just logs
  // again.
  if (!reachability_) {
    DUUReachabilityHandle handle = reachabilityApi_.createWithName(host_);
    if (!handle) return false;
    // Captures this without ownership, which is why a checker must be stopped before it goes away.
    const bool registered = reachabilityApi_.setCallback(handle, [this](std::uint32_t flags) {
      reachabilityFlagsChanged(flags);
    });
    // Scheduling is tried only after the callback registered; either failure releases the handle
    // and leaves reachability_ empty.
    if (!registered || !reachabilityApi_.scheduleWithRunLoop(handle)) {
      reachabilityApi_.release(handle);
      DUULogAtErrorLevel(kService, false, reachabilityCode(902002), "Failed to start reachability handle");
      return false;
    }
    reachability_ = std::move(handle);
  }
  DUULogAtDebugLevel(kService, false, reachabilityCode(902003), "Monitoring the network status");
  return true;
}

void DUUReachabilityChecker::stop() {
  if (!reachability_) return;
  // Reset so that the first answer after a later start is reported, even if it equals the status
  // from before stopping.
  reachabilityStatus_ = kDUUReachabilityUnknown;
  reachabilityApi_.unscheduleFromRunLoop(reachability_);
  reachabilityApi_.release(reachability_);
  reachability_.reset();
}

// Examples: reachable without connection-required gives ViaWifi at once; reachable with
// connection-required and on-demand but no intervention also gives ViaWifi; the same with
// intervention-required gives NotReachable.
DUUReachabilityStatus DUUReachabilityChecker::statusForFlags(std::uint32_t flags) {
  using namespace platform::reachability;
  if (!(flags & kFlagReachable)) return kDUUReachabilityNotReachable;
  if (!(flags & kFlagConnectionRequired)) return kDUUReachabilityViaWifi;
  const bool automatic = flags & (kFlagConnectionOnTraffic | kFlagConnectionOnDemand);
  if (automatic && !(flags & kFlagInterventionRequired)) return kDUUReachabilityViaWifi;
  return kDUUReachabilityNotReachable;
}

void DUUReachabilityChecker::reachabilityFlagsChanged(std::uint32_t flags) {
  const DUUReachabilityStatus status = statusForFlags(flags);
  // A status equal to the stored one ends here, with no log line and no delegate call.
  if (status == reachabilityStatus_.load()) return;
  DUULogAtDebugLevel(kService, false, reachabilityCode(902004), "Network status has changed. Code:%@, status:%@",
                     static_cast<std::int64_t>(status), statusWord(status));
  // Stored before the delegate runs, so a delegate that reads reachabilityStatus sees the new
  // value.
  reachabilityStatus_ = status;
  // Last: the delegate may drop this checker.
  if (auto delegate = reachabilityDelegate().lock()) delegate->reachability(*this, status);
}

void DUUReachabilityChecker::setReachabilityApi(DUUReachabilityApi api) {
  if (reachability_) {
    DUULogAtErrorLevel(kService, false, reachabilityCode(902000),
                       "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  reachabilityApi_ = std::move(api);
}

void DUUReachabilityChecker::setReachabilityDelegate(std::weak_ptr<DUUReachabilityDelegate> delegate) {
  // The protocol check is the type system's; every delegate given here conforms.
  std::lock_guard lock(delegateMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

std::weak_ptr<DUUReachabilityDelegate> DUUReachabilityChecker::reachabilityDelegate() const {
  // Handed out as a copy, so the delegate is called without this mutex held and may set a new
  // delegate from inside its callback.
  std::lock_guard lock(delegateMutex_);
  return reachabilityDelegate_;
}
