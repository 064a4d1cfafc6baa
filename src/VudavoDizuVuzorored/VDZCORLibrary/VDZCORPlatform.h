#pragma once
// The transport's view of the host: the application object (termination and activation as the transport's
// own notifications, background-task hooks) and the network state the upload conditions are made from.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycleProtocol.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"

// The transport's lifecycle notifications (object nil).
inline constexpr const char* kVDZCORApplicationDidEnterBackgroundNotification =
    "VDZCORApplicationDidEnterBackgroundNotification";
inline constexpr const char* kVDZCORApplicationWillEnterForegroundNotification =
    "VDZCORApplicationWillEnterForegroundNotification";
inline constexpr const char* kVDZCORApplicationWillTerminateNotification =
    "VDZCORApplicationWillTerminateNotification";
// The host application's will-terminate notification, posted by the shell as it shuts down.
inline constexpr const char* kVDZCORHostApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
// The host application's did-become-active notification, posted by the shell when one of its windows gets
// the focus. It stands in for the foreground signal this platform lacks, so the storages sweep expired
// events while the program runs and an undeliverable backlog cannot fill the store for good.
inline constexpr const char* kVDZCORHostApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";

class VDZCORApplication : public VDZCORApplicationProtocol {
 public:
  static std::shared_ptr<VDZCORApplication> sharedApplication();
  VDZCORApplication();
  ~VDZCORApplication() override;

  // This platform provides no background tasks: the answer is always 0, the invalid identifier.
  VDZCORBackgroundIdentifier beginBackgroundTaskWithName(const std::string& name,
                                                         std::function<void()> expirationHandler) override;
  void endBackgroundTask(VDZCORBackgroundIdentifier identifier) override;
  bool isRunningInBackground() const override { return isRunningInBackground_; }
  void setIsRunningInBackground(bool value) { isRunningInBackground_ = value; }

 private:
  void macOSApplicationWillTerminate(const platform::notifications::Notification& notification);
  void hostApplicationDidBecomeActive(const platform::notifications::Notification& notification);

  std::atomic<bool> isRunningInBackground_{false};
  platform::notifications::ObserverToken terminateObserver_;
  platform::notifications::ObserverToken activeObserver_;
};

// Reachability flag bits: 2 reachable, 4 a connection is still required.
class VDZCORReachability {
 public:
  static VDZCORReachability& sharedInstance();
  // Flags injected through platform::reachability::setInjectedFlags win; otherwise the flags of the
  // last network change, or those read at start until the first change.
  static std::uint32_t currentFlags();

  void setCallbackFlags(std::uint32_t flags);
  std::uint32_t flags() const { return flags_; }
  void setFlags(std::uint32_t flags) { flags_ = flags; }

 private:
  VDZCORReachability();
  std::uint32_t readFlags() const;

  platform::dispatch::Queue reachabilityQueue_;
  std::atomic<std::uint32_t> callbackFlags_{0};
  std::atomic<bool> callbackDelivered_{false};
  std::atomic<std::uint32_t> flags_{0};
};

bool VDZCORFlagsAreReachable(std::uint32_t flags);
bool VDZCORFlagsAreCellular(std::uint32_t flags);  // never on this platform
// 1 when the current flags say reachable, else 0.
std::int32_t VDZCORCurrentNetworkType();
std::int32_t VDZCORCurrentMobileSubtype();  // always 0 here
std::string VDZCORDeviceModelName();        // "Unknown"
