#pragma once
// Passes the transport's three lifecycle notifications to the transformer, the upload coordinator and
// the registrar (which passes them on to uploaders and storages), in that order.
#include <memory>

#include "platform/notifications/NotificationCenter.h"

class VDZCORLifecycle {
 public:
  static VDZCORLifecycle& sharedInstance();
  VDZCORLifecycle();
  ~VDZCORLifecycle();

  void applicationDidEnterBackgroundNotification(const platform::notifications::Notification& notification);
  void applicationWillEnterForegroundNotification(const platform::notifications::Notification& notification);
  void applicationWillTerminateNotification(const platform::notifications::Notification& notification);

 private:
  platform::notifications::ObserverToken background_;
  platform::notifications::ObserverToken foreground_;
  platform::notifications::ObserverToken terminate_;
};
