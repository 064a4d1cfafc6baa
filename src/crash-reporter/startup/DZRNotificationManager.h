// Whether the application was in the background when a report was written: the current report's
// internal key "com.dazuvazorir.in-background" follows the application's windows losing and regaining
// the focus, as the shell announces it.
#pragma once

#include "platform/notifications/NotificationCenter.h"

inline constexpr const char* kDZRApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kDZRApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr const char* kDZRInBackgroundKey = "com.dazuvazorir.in-background";

class DZRNotificationManager {
 public:
  DZRNotificationManager() = default;
  DZRNotificationManager(const DZRNotificationManager&) = delete;
  DZRNotificationManager& operator=(const DZRNotificationManager&) = delete;
  ~DZRNotificationManager();

  // Records "in the foreground" at once, then every change the application posts.
  void registerNotificationListener();

 private:
  static void captureInitialNotificationStates();
  static void recordInBackground(bool inBackground);

  platform::notifications::ObserverToken willBecomeActive_;
  platform::notifications::ObserverToken didBecomeInactive_;
};
