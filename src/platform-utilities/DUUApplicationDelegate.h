#pragma once
// The application object and its delegate as the object runtime sees them: the names and signatures
// through which the application shell dispatches delegate messages, and through which the delegate
// proxy and its interceptors receive them.
#include <functional>
#include <memory>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Object.h"

using DUUApplicationRef = std::shared_ptr<platform::runtime::Object>;

// The application's class, registered under this name by the application shell, answers the class
// message "sharedApplication" (signature DUUApplicationRef()); the application answers "delegate"
// (DUUApplicationRef()) and "setDelegate:" (void(DUUApplicationRef)).
inline constexpr const char* kDUUApplicationClassName = "NSApplication";
inline constexpr const char* kDUUSharedApplicationSelector = "sharedApplication";
inline constexpr const char* kDUUApplicationDelegateSelector = "delegate";
inline constexpr const char* kDUUApplicationSetDelegateSelector = "setDelegate:";
using DUUApplicationDelegateGetter = DUUApplicationRef();
using DUUApplicationDelegateSetter = void(DUUApplicationRef);

// Delegates and interceptors adopt this protocol.
inline constexpr const char* kDUUApplicationDelegateProtocol = "NSApplicationDelegate";

// Delegate messages (the application comes first). A user activity is a dictionary such as
// {"activityType": ..., "webpageURL": ...}; the restoration handler takes the objects to restore.
inline constexpr const char* kDUUContinueUserActivitySelector = "application:continueUserActivity:restorationHandler:";
using DUURestorationHandler = std::function<void(platform::Value::Array)>;
using DUUContinueUserActivitySignature = bool(DUUApplicationRef, platform::Value, DUURestorationHandler);

inline constexpr const char* kDUUDidRegisterForRemoteNotificationsSelector =
    "application:didRegisterForRemoteNotificationsWithDeviceToken:";
using DUUDidRegisterForRemoteNotificationsSignature = void(DUUApplicationRef, platform::Value::Data);

inline constexpr const char* kDUUDidFailToRegisterForRemoteNotificationsSelector =
    "application:didFailToRegisterForRemoteNotificationsWithError:";
using DUUDidFailToRegisterForRemoteNotificationsSignature = void(DUUApplicationRef, platform::Error);

inline constexpr const char* kDUUDidReceiveRemoteNotificationSelector = "application:didReceiveRemoteNotification:";
using DUUDidReceiveRemoteNotificationSignature = void(DUUApplicationRef, platform::Value::Dict);
