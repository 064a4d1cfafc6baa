#pragma once
// Lets components see selected messages the application sends its delegate, without the application's
// authors writing code: the delegate object's class is replaced, while it lives, by a new subclass made
// at run time whose added methods first tell every registered interceptor and then run the delegate's
// own implementation (answers OR-ed). Interceptors are runtime objects adopting the application-delegate
// protocol, held weakly and told in the order they were registered. The Info.plist can switch the
// mechanism off.
//
// The application shell dispatches its delegate's messages through the object runtime (see
// DUUApplicationDelegate.h), so an intercepted message reaches the interceptors on every path.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform-utilities/DUUApplicationDelegate.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kDUUAppDelegateProxyEnabledKey = "DazozovaAppDelegateProxyEnabled";
inline constexpr const char* kDUUUtilitiesAppDelegateProxyEnabledKey = "DuzevaUtilitiesAppDelegateProxyEnabled";
inline constexpr const char* kDUURealIMPBySelectorKey = "DUU_realIMPBySelector";
inline constexpr const char* kDUURealClassKey = "DUU_realClass";

// The implementations the delegate's real class had for the proxied selectors (empty: it had none).
using DUURealImplementations = std::map<std::string, platform::runtime::Imp, std::less<>>;

class DUUZeroingWeakContainer {
 public:
  std::weak_ptr<platform::runtime::Object> object;
};

class DUUAppDelegateSwizzler {
 public:
  using Object = platform::runtime::Object;
  using Class = platform::runtime::Class;

  // YES unless either Info.plist switch holds a number (a boolean included) whose value is NO.
  static bool isAppDelegateProxyEnabled();

  // The ID ("DUU_" and the interceptor's address), or empty when refused (logged).
  static std::optional<std::string> registerAppDelegateInterceptor(const std::shared_ptr<Object>& interceptor);
  static void unregisterAppDelegateInterceptorWithID(const std::string& interceptorID);

  // Once per process (until resetProxyOriginalDelegateOnceToken): proxies the application's delegate.
  static void proxyOriginalDelegate();
  // proxyOriginalDelegate, then once per process adds the remote-notification messages to the proxy.
  static void proxyOriginalDelegateIncludingAPNSMethods();

  static std::shared_ptr<Object> sharedApplication();
  static std::shared_ptr<Object> originalDelegate();
  static std::string correctAppDelegateProxyKey();
  static std::string correctAlternativeWhenAppDelegateProxyNotCreated();

  static void clearInterceptors();
  static void resetProxyOriginalDelegateOnceToken();

  // ---- the machinery, open for the component's own tests ----
  static void proxyAppDelegate(const std::shared_ptr<Object>& delegate);
  static Class* createSubclassWithObject(const std::shared_ptr<Object>& delegate);
  // Calls the callback with every live interceptor that responds to the selector, in registration
  // order, over a snapshot; interceptors that are gone are dropped (warning 1010).
  static void notifyInterceptorsWithMethodSelector(std::string_view selector,
                                                   const std::function<void(Object& interceptor)>& callback);
  static platform::runtime::Imp originalImplementationForSelector(std::string_view selector, const Object& object);

  // The Info.plist switches are read from this bundle instead of the main one; nullptr restores it.
  static void setBundleForTesting(const platform::resources::Bundle* bundle);
};

// Scene delegates do not exist on this platform.
class DUUSceneDelegateSwizzler {
 public:
  static bool isSceneDelegateProxyEnabled() { return DUUAppDelegateSwizzler::isAppDelegateProxyEnabled(); }
  static void proxyOriginalSceneDelegate() {}
};
