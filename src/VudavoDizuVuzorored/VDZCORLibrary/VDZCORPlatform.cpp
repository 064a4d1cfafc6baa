/*
 * Implements the host side on a GLib-based platform. The application object turns the host's
 * will-terminate and did-become-active notifications into the transport's will-terminate and
 * will-enter-foreground notifications, which VDZCORLifecycle relays. Background tasks are not
 * supported: begin returns the invalid identifier and end only logs. Reachability uses the default
 * GIO network monitor. A signal handler records the flags of each change, the constructor reads
 * the starting flags on a serial queue, and currentFlags picks one of the two on that same queue.
 * Cellular, mobile subtype and device model have fixed answers.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"

#include <gio/gio.h>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "platform/reachability/HostReachability.h"

// ---- application ------------------------------------------------------------------------------------

std::shared_ptr<VDZCORApplication> VDZCORApplication::sharedApplication() {
  // The lambda runs once, on first use, so the notice is logged once per process.
  static auto* shared = [] {
    VDZCORLogDebug(
        "%@",
        "VDZ is initializing. Please note that if you quit the app via the debugger and not through a lifecycle "
        "event, event data will remain on disk but storage won't have a reference to them since the singleton "
        "wasn't saved to disk.");
    // The instance is never deleted, so its observers stay registered until exit.
    return new std::shared_ptr<VDZCORApplication>(std::make_shared<VDZCORApplication>());
  }();
  return *shared;
}

VDZCORApplication::VDZCORApplication() {
  // The lambdas capture this; the tokens let the destructor remove them.
  terminateObserver_ = platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kVDZCORHostApplicationWillTerminateNotification), nullptr,
      [this](const platform::notifications::Notification& notification) {
        macOSApplicationWillTerminate(notification);
      });
  activeObserver_ = platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kVDZCORHostApplicationDidBecomeActiveNotification), nullptr,
      [this](const platform::notifications::Notification& notification) {
        hostApplicationDidBecomeActive(notification);
      });
}

VDZCORApplication::~VDZCORApplication() {
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
}

void VDZCORApplication::macOSApplicationWillTerminate(const platform::notifications::Notification&) {
  VDZCORLogDebug("%@", "VDZCORPlatform is sending a notif that the app is terminating.");
  // Posted with no object, which the lifecycle observers accept because they registered with
  // nullptr.
  platform::notifications::NotificationCenter::defaultCenter().post(kVDZCORApplicationWillTerminateNotification);
}

void VDZCORApplication::hostApplicationDidBecomeActive(const platform::notifications::Notification&) {
  VDZCORLogDebug("%@", "VDZCORPlatform is sending a notif that the app is foregrounding.");
  // Each activation counts as a foreground, so every member's appWillForeground runs whenever a
  // window of the host gets the focus.
  platform::notifications::NotificationCenter::defaultCenter().post(kVDZCORApplicationWillEnterForegroundNotification);
}

VDZCORBackgroundIdentifier VDZCORApplication::beginBackgroundTaskWithName(const std::string&,
                                                                          std::function<void()>) {
  // The expiration handler is neither stored nor called.
  return kVDZCORBackgroundIdentifierInvalid;
}

void VDZCORApplication::endBackgroundTask(VDZCORBackgroundIdentifier identifier) {
  // The invalid identifier ends silently; any other value is only logged.
  if (identifier == kVDZCORBackgroundIdentifierInvalid) return;
  VDZCORLogDebug("Ending background task with ID:%ld was successful", identifier);
}

// ---- reachability -----------------------------------------------------------------------------------

namespace {

void networkChanged(GNetworkMonitor*, gboolean available, gpointer) {
  // Available maps to the reachable bit alone; the connection-required bit is never set here.
  const std::uint32_t flags = available ? platform::reachability::kFlagReachable : 0;
  VDZCORLogDebug("Reachability changed, new flags: %d", flags);
  // The handler was connected with no user data, so it reaches the shared instance by name.
  VDZCORReachability::sharedInstance().setCallbackFlags(flags);
}

}  // namespace

VDZCORReachability& VDZCORReachability::sharedInstance() {
  static auto* shared = new VDZCORReachability();
  return *shared;
}

VDZCORReachability::VDZCORReachability()
    : reachabilityQueue_(platform::dispatch::Queue::serial("com.duzeva.VDZCORReachability")) {
  // Changes arrive through the default GLib main context, which the application iterates.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // g_signal_connect returns 0 on failure. Failure only warns, and the flags read at start then
  // stay in use.
  if (!monitor || g_signal_connect(monitor, "network-changed", G_CALLBACK(networkChanged), nullptr) == 0) {
    VDZCORConsoleLog(kVDZCORMCReachabilityWarning, kVDZCORLoggingLevelWarnings, "%@",
                     "The reachability callback wasn't set.");
  }
  // The starting read is queued on the serial queue, so a later currentFlags, which runs on the
  // same queue, waits for it.
  reachabilityQueue_.async([this] { flags_ = readFlags(); });
}

std::uint32_t VDZCORReachability::readFlags() const {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  if (!monitor) {
    VDZCORConsoleLog(kVDZCORMCReachabilityWarning, kVDZCORLoggingLevelWarnings, "%@", "Determining reachability failed.");
    return 0;
  }
  // Without a network the answer is 0, no bits.
  return g_network_monitor_get_network_available(monitor) ? platform::reachability::kFlagReachable : 0;
}

void VDZCORReachability::setCallbackFlags(std::uint32_t flags) {
  // "No flags" is an answer too: a network that went away must read as gone, not as the start's flags.
  callbackFlags_ = flags;
  // Once set, the flags read at start are no longer used.
  callbackDelivered_ = true;
}

std::uint32_t VDZCORReachability::currentFlags() {
  // Injected flags bypass the shared instance and its queue entirely.
  if (auto injected = platform::reachability::injectedFlags()) return *injected;
  VDZCORReachability& shared = sharedInstance();
  return shared.reachabilityQueue_.syncResult([&shared] {
    // If the start read gave 2 and a change then reported no network, the result is 0, not 2.
    const std::uint32_t flags = shared.callbackDelivered_ ? shared.callbackFlags_.load() : shared.flags_.load();
    VDZCORLogDebug("Initial reachability flags determined: %d", flags);
    return flags;
  });
}

// True only when the reachable bit is set and the connection-required bit is clear: flags 2 give
// true, 6 give false.
bool VDZCORFlagsAreReachable(std::uint32_t flags) {
  return (flags & (platform::reachability::kFlagReachable | platform::reachability::kFlagConnectionRequired)) ==
         platform::reachability::kFlagReachable;
}

bool VDZCORFlagsAreCellular(std::uint32_t) { return false; }

std::int32_t VDZCORCurrentNetworkType() {
  // Only the reachable bit counts here; the connection-required bit that VDZCORFlagsAreReachable
  // checks is ignored.
  return (VDZCORReachability::currentFlags() & platform::reachability::kFlagReachable) ? 1 : 0;
}

std::int32_t VDZCORCurrentMobileSubtype() { return 0; }

std::string VDZCORDeviceModelName() { return "Unknown"; }
