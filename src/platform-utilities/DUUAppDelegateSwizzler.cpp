/*
 * Swaps the application delegate's class at runtime for a uniquely named subclass. The subclass's
 * added methods first pass each message to the registered interceptors and then call the
 * delegate's original implementation. All state lives in one process-wide ProxyState: the
 * interceptor dictionary with its registration order, the once flags under onceMutex, and the
 * recorded delegate, classes and hook bookkeeping under mutex. proxyOriginalDelegate must run
 * before the remote-notification methods are added, because that step reads the recorded subclass,
 * the real class and the per-object implementation map; proxyOriginalDelegateIncludingAPNSMethods
 * therefore calls it first. A wrapped setDelegate: forgets the recorded delegate once the
 * application replaces it.
 */
#include "platform-utilities/DUUAppDelegateSwizzler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "platform-utilities/DUULogger.h"
#include "platform-utilities/DUUMutableDictionary.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/process/Uuid.h"

using platform::format;
using platform::Value;
using platform::runtime::Class;
using platform::runtime::Imp;
using platform::runtime::Object;
using platform::runtime::implementation;
using platform::runtime::send;

namespace {

constexpr const char* kService = "[DuzevaUtilities/AppDelegateSwizzler]";
// Whether a class of this name exists at runtime decides which Info key name and which fallback
// advice the log messages give.
constexpr const char* kProbeClassName = "DZOCore";
constexpr const char* kDescriptionSelector = "description";

// The code is zero-padded to six digits: 1009 becomes "I-SWZ001009".
std::string swizzlerCode(std::int64_t code) { return format("I-SWZ%06ld", code); }

struct InterceptorEntry {
  // Holds the interceptor weakly (it is read through expired() and lock()), so registering does
  // not keep it alive; dead entries are pruned while notifying.
  std::shared_ptr<DUUZeroingWeakContainer> container;
  // The registration sequence used to sort notifications; real entries start at 1 because
  // nextOrder does.
  std::uint64_t order = 0;
};

struct ProxyState {
  DUUMutableDictionary<std::string, InterceptorEntry> interceptors;
  std::atomic<std::uint64_t> nextOrder{1};

  std::mutex onceMutex;  // held through a once-body, as a once token blocks concurrent callers
  // Set before the proxying runs, so a failed or disabled attempt is not retried until
  // resetProxyOriginalDelegateOnceToken is called.
  bool proxied = false;
  bool apnsProxied = false;

  std::mutex mutex;  // guards what follows
  std::shared_ptr<Object> proxiedDelegate;
  // Recorded by proxyAppDelegate and read by the remote-notification step, which returns early
  // while either pointer is null.
  Class* realClass = nullptr;
  Class* proxySubclass = nullptr;
  // True while reports from the setDelegate: wrapper should clear proxiedDelegate; the wrapper
  // itself stays installed when this turns false.
  bool observing = false;
  // Each application class gets its setDelegate: wrapped at most once, even when observing is
  // switched off and on again.
  std::set<Class*> hookedApplicationClasses;
  const platform::resources::Bundle* bundle = nullptr;
};

ProxyState& state() {
  // Created on first use (a function-local static initialises thread-safely) and never deleted, so
  // it stays valid through process teardown.
  static auto* shared = new ProxyState;
  return *shared;
}

// ---- donors: the methods the proxy subclass gets ----------------------------------------------------

Imp continueUserActivityDonor() {
  return implementation([](Object& self, const DUUApplicationRef& application, const Value& activity,
                           const DUURestorationHandler& restorationHandler) {
    // Every interceptor runs even after one returns true, and the results are ORed with the
    // original's: interceptors false and original true gives true.
    bool result = false;
    DUUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        kDUUContinueUserActivitySelector, [&](Object& interceptor) {
          result |= send<DUUContinueUserActivitySignature>(interceptor, kDUUContinueUserActivitySelector, application,
                                                           activity, restorationHandler);
        });
    // A null entry, recorded when the real class lacked the method, skips the original call.
    if (Imp real = DUUAppDelegateSwizzler::originalImplementationForSelector(kDUUContinueUserActivitySelector, self)) {
      result |= real->call<DUUContinueUserActivitySignature>(self, application, activity, restorationHandler);
    }
    return result;
  });
}

// A remote-notification message: interceptors first, then the delegate's own implementation.
template <class Signature, class Argument>
Imp remoteNotificationDonor(const char* selector) {
  // The selector is captured by value, so one template serves all three remote-notification
  // methods, none of which returns a value.
  return implementation([selector](Object& self, const DUUApplicationRef& application, const Argument& argument) {
    DUUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(selector, [&](Object& interceptor) {
      send<Signature>(interceptor, selector, application, argument);
    });
    if (Imp real = DUUAppDelegateSwizzler::originalImplementationForSelector(selector, self)) {
      real->call<Signature>(self, application, argument);
    }
  });
}

// The object describes itself under its real class's name.
Imp fakeDescriptionDonor() {
  return implementation([](Object& self) -> std::string {
    // The real class is read from the object at call time, so the description shows the class name
    // from before the proxy instead of the generated subclass name; without that association it
    // falls back to the current class.
    auto real = self.associatedObject<Class>(kDUURealClassKey);
    return format("<%@: %p>", real ? real->name() : self.getClass().name(), static_cast<const void*>(&self));
  });
}

void addInstanceMethodWithDestinationSelector(const std::string& destination, Imp donor, Class& toClass) {
  // addMethod refuses a selector the class already has; the existing method then stays and only a
  // warning is logged.
  if (!toClass.addMethod(destination, std::move(donor))) {
    DUULogAtWarningLevel(kService, false, swizzlerCode(1009), "Cannot copy method to destination selector %@ as it already exists",
                         destination);
  }
}

void proxyDestinationSelector(const std::string& destination, Imp donor, Class& toClass, Class& realClass,
                              DUURealImplementations& store) {
  // The real class's own implementation is recorded, possibly as null, so the donor can chain to
  // it; it is read from the real class, so it refers to that class's method and not to the donor.
  store[destination] = realClass.instanceMethod(destination);
  addInstanceMethodWithDestinationSelector(destination, std::move(donor), toClass);
}

// ---- watching the application's delegate ------------------------------------------------------------

void delegateDidChange(const DUUApplicationRef& oldDelegate, const DUUApplicationRef& newDelegate) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Only a real change away from the proxied delegate counts; nothing happens while not observing,
  // when old and new are equal, when old is null, or when old is some other object.
  if (!s.observing || newDelegate == oldDelegate || !oldDelegate || oldDelegate != s.proxiedDelegate) return;
  // Cleared so that originalDelegate returns null once the application has a different delegate.
  s.proxiedDelegate.reset();
  s.observing = false;
}

// Changes of the application's delegate are seen by wrapping the application class's "setDelegate:"
// once; the wrapper reports old and new delegate while the observer is on.
void observeUIApplication() {
  auto application = DUUAppDelegateSwizzler::sharedApplication();
  if (!application) return;
  Class& applicationClass = application->getClass();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.observing) return;
  if (!s.hookedApplicationClasses.count(&applicationClass)) {
    Imp previous = applicationClass.instanceMethod(kDUUApplicationSetDelegateSelector);
    // A class without setDelegate: is left alone, and observing stays false.
    if (!previous) return;
    applicationClass.replaceMethod(
        kDUUApplicationSetDelegateSelector, implementation([previous](Object& self, const DUUApplicationRef& newDelegate) {
          // The old delegate must be read before the previous setter runs, because afterwards the
          // getter already returns the new one.
          DUUApplicationRef oldDelegate;
          if (self.respondsTo(kDUUApplicationDelegateSelector)) {
            oldDelegate = send<DUUApplicationDelegateGetter>(self, kDUUApplicationDelegateSelector);
          }
          previous->call<DUUApplicationDelegateSetter>(self, newDelegate);
          // delegateDidChange takes state().mutex, so setDelegate: must never be sent while that
          // mutex is held; std::mutex is not recursive and the call would deadlock.
          delegateDidChange(oldDelegate, newDelegate);
        }));
    s.hookedApplicationClasses.insert(&applicationClass);
  }
  s.observing = true;
}

DUUApplicationRef applicationDelegate(const DUUApplicationRef& application) {
  // Null when there is no application or when it does not answer the delegate getter.
  if (!application || !application->respondsTo(kDUUApplicationDelegateSelector)) return nullptr;
  return send<DUUApplicationDelegateGetter>(*application, kDUUApplicationDelegateSelector);
}

// Sets the delegate to nothing and back, so that the application learns again which messages its
// delegate answers; then remembers the delegate and watches for its replacement.
void reassignAppDelegate() {
  auto application = DUUAppDelegateSwizzler::sharedApplication();
  auto delegate = applicationDelegate(application);
  if (application && application->respondsTo(kDUUApplicationSetDelegateSelector)) {
    // Both sends go through the setDelegate: wrapper once it exists. When observing is already on
    // from an earlier round and the delegate is still the recorded one, the first send clears
    // proxiedDelegate and observing; the second, with a null old delegate, changes nothing.
    send<DUUApplicationDelegateSetter>(*application, kDUUApplicationSetDelegateSelector, DUUApplicationRef());
    send<DUUApplicationDelegateSetter>(*application, kDUUApplicationSetDelegateSelector, delegate);
  }
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Set only after both sends, and outside them, so the clearing above is undone here; observing
    // is then turned on again by observeUIApplication.
    s.proxiedDelegate = delegate;
  }
  observeUIApplication();
}

// Only an explicit numeric false disables the proxy; a missing key or a non-number such as a
// string allows it.
bool switchAllows(const Value* value) { return !(value && value->isNumber() && !value->boolValue()); }

}  // namespace

// ---- switches and names ---------------------------------------------------------------------------------

bool DUUAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  const platform::resources::Bundle* bundle;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The bundle is chosen under the lock, but its Info values are read after the lock is
    // released.
    bundle = s.bundle ? s.bundle : &platform::resources::Bundle::main();
  }
  // Both keys must allow; a false under either name disables the proxy.
  return switchAllows(bundle->infoValue(kDUUAppDelegateProxyEnabledKey)) &&
         switchAllows(bundle->infoValue(kDUUUtilitiesAppDelegateProxyEnabledKey));
}

void DUUAppDelegateSwizzler::setBundleForTesting(const platform::resources::Bundle* bundle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.bundle = bundle;
}

std::string DUUAppDelegateSwizzler::correctAppDelegateProxyKey() {
  // Returns the key name that the log messages tell the user to set, depending on the probe class.
  return platform::runtime::lookUpClass(kProbeClassName) ? kDUUAppDelegateProxyEnabledKey
                                                         : kDUUUtilitiesAppDelegateProxyEnabledKey;
}

std::string DUUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  return platform::runtime::lookUpClass(kProbeClassName)
             ? "To log deep link campaigns manually, call the methods in RIZOderozuri+AppDelegate."
             : "";
}

std::shared_ptr<Object> DUUAppDelegateSwizzler::sharedApplication() {
  Class* applicationClass = platform::runtime::lookUpClass(kDUUApplicationClassName);
  // The shared-application selector must be a class method, hence the check on the metaclass;
  // otherwise the result is null.
  if (!applicationClass || !applicationClass->metaclass().instancesRespondTo(kDUUSharedApplicationSelector)) {
    return nullptr;
  }
  return send<DUUApplicationDelegateGetter>(*applicationClass, kDUUSharedApplicationSelector);
}

std::shared_ptr<Object> DUUAppDelegateSwizzler::originalDelegate() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The delegate recorded by reassignAppDelegate, or null once its replacement has been seen.
  return s.proxiedDelegate;
}

// ---- interceptors -----------------------------------------------------------------------------------------

std::optional<std::string> DUUAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<Object>& interceptor) {
  if (!interceptor) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1000), "AppDelegateProxy cannot add nil interceptor.");
    return std::nullopt;
  }
  if (!interceptor->conformsTo(kDUUApplicationDelegateProtocol)) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1001),
                       "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    return std::nullopt;
  }
  // The ID is derived from the object's address, so registering the same object twice yields the
  // same ID and overwrites its entry.
  const std::string interceptorID = format("%@%p", "DUU_", static_cast<const void*>(interceptor.get()));
  if (interceptorID.empty()) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1002), "AppDelegateProxy cannot create Interceptor ID.");
    return std::nullopt;
  }
  auto& interceptors = state().interceptors;
  InterceptorEntry entry;
  entry.container = std::make_shared<DUUZeroingWeakContainer>();
  // Stored weakly, so the caller must keep the interceptor alive for it to be notified.
  entry.container->object = interceptor;
  // The same object registered again keeps its place in the order.
  auto existing = interceptors.objectForKey(interceptorID);
  entry.order = existing ? existing->order : state().nextOrder.fetch_add(1);
  interceptors.setObject(std::move(entry), interceptorID);
  return interceptorID;
}

void DUUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::string& interceptorID) {
  if (interceptorID.empty()) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1003), "AppDelegateProxy cannot unregister empty interceptor ID.");
    return;
  }
  auto& interceptors = state().interceptors;
  auto entry = interceptors.objectForKey(interceptorID);
  // An expired entry is reported as not registered and left in place; notifying removes it later.
  if (!entry || entry->container->object.expired()) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1004),
                       "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@",
                       interceptorID);
    return;
  }
  interceptors.removeObjectForKey(interceptorID);
}

// nextOrder is not reset, so interceptors registered afterwards continue the sequence.
void DUUAppDelegateSwizzler::clearInterceptors() { state().interceptors.removeAllObjects(); }

void DUUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
    std::string_view selector, const std::function<void(Object& interceptor)>& callback) {
  if (!callback) return;
  auto& interceptors = state().interceptors;
  // Sorting a vector copy of the entries gives registration order, and it lets the loop remove
  // dead entries from the dictionary without disturbing the iteration.
  auto snapshot = interceptors.dictionary();
  std::vector<std::pair<std::string, InterceptorEntry>> ordered(snapshot.begin(), snapshot.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  for (const auto& [interceptorID, entry] : ordered) {
    auto interceptor = entry.container->object.lock();
    if (!interceptor) {
      DUULogAtWarningLevel(kService, false, swizzlerCode(1010),
                           "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
                           interceptorID);
      interceptors.removeObjectForKey(interceptorID);
      continue;
    }
    // Interceptors that do not answer the selector are skipped, not removed.
    if (interceptor->respondsTo(selector)) callback(*interceptor);
  }
}

Imp DUUAppDelegateSwizzler::originalImplementationForSelector(std::string_view selector, const Object& object) {
  // The map is attached to the object by createSubclassWithObject and replaced by the
  // remote-notification step; an object that was never proxied has none and yields null.
  auto implementations = object.associatedObject<DUURealImplementations>(kDUURealIMPBySelectorKey);
  if (!implementations) return nullptr;
  auto it = implementations->find(selector);
  return it == implementations->end() ? nullptr : it->second;
}

// ---- proxying -----------------------------------------------------------------------------------------------

void DUUAppDelegateSwizzler::proxyOriginalDelegate() {
  auto& s = state();
  // The lock is held through the whole body, so a concurrent caller waits and then finds proxied
  // already set.
  std::lock_guard once(s.onceMutex);
  if (s.proxied) return;
  s.proxied = true;
  proxyAppDelegate(applicationDelegate(sharedApplication()));
}

void DUUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  // Called before taking onceMutex, because it takes the same non-recursive mutex itself.
  proxyOriginalDelegate();
  auto& s = state();
  std::lock_guard once(s.onceMutex);
  if (s.apnsProxied) return;
  s.apnsProxied = true;

  auto delegate = applicationDelegate(sharedApplication());
  std::shared_ptr<DUURealImplementations> implementations;
  if (delegate) {
    if (auto recorded = delegate->associatedObject<DUURealImplementations>(kDUURealIMPBySelectorKey)) {
      // A copy is extended and then attached in place of the recorded map, so the object's
      // existing map is never modified.
      implementations = std::make_shared<DUURealImplementations>(*recorded);
    }
  }
  Class* subclass;
  Class* realClass;
  {
    std::lock_guard lock(s.mutex);
    subclass = s.proxySubclass;
    realClass = s.realClass;
  }
  // Returns when the first proxying failed or was disabled; apnsProxied is already set, so this is
  // not retried until reset.
  if (!subclass || !realClass || !delegate || !implementations) return;
  // When the real class lacks one of these methods, the recorded entry is null and the donor only
  // notifies the interceptors.
  proxyDestinationSelector(kDUUDidRegisterForRemoteNotificationsSelector,
                           remoteNotificationDonor<DUUDidRegisterForRemoteNotificationsSignature, Value::Data>(
                               kDUUDidRegisterForRemoteNotificationsSelector),
                           *subclass, *realClass, *implementations);
  proxyDestinationSelector(kDUUDidFailToRegisterForRemoteNotificationsSelector,
                           remoteNotificationDonor<DUUDidFailToRegisterForRemoteNotificationsSignature, platform::Error>(
                               kDUUDidFailToRegisterForRemoteNotificationsSelector),
                           *subclass, *realClass, *implementations);
  proxyDestinationSelector(kDUUDidReceiveRemoteNotificationSelector,
                           remoteNotificationDonor<DUUDidReceiveRemoteNotificationSignature, Value::Dict>(
                               kDUUDidReceiveRemoteNotificationSelector),
                           *subclass, *realClass, *implementations);
  // The new map holds the continue-user-activity entry plus the three remote-notification entries.
  delegate->setAssociatedObject(kDUURealIMPBySelectorKey, implementations);
  reassignAppDelegate();
}

void DUUAppDelegateSwizzler::proxyAppDelegate(const std::shared_ptr<Object>& delegate) {
  if (!delegate || !delegate->conformsTo(kDUUApplicationDelegateProtocol)) {
    DUULogAtNoticeLevel(kService, false, swizzlerCode(1014), "App Delegate does not conform to UIApplicationDelegate protocol. %@",
                        correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  if (!isAppDelegateProxyEnabled()) {
    DUULogAtNoticeLevel(kService, false, swizzlerCode(1011), "App Delegate Proxy is disabled. %@",
                        correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  try {
    Class* realClass = &delegate->getClass();
    // A null return (a name collision or a failed allocation) is not treated as an error here: it
    // is stored as is and reassignAppDelegate still runs. A size mismatch throws instead and lands
    // in the catch.
    Class* subclass = createSubclassWithObject(delegate);
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      s.realClass = realClass;
      s.proxySubclass = subclass;
    }
    reassignAppDelegate();
  } catch (const std::exception&) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1013), "Cannot create App Delegate Proxy. %@",
                       correctAlternativeWhenAppDelegateProxyNotCreated());
  }
}

Class* DUUAppDelegateSwizzler::createSubclassWithObject(const std::shared_ptr<Object>& delegate) {
  Class& realClass = delegate->getClass();
  // A class Foo yields "DUU_Foo-" followed by a fresh UUID string, so the existing-name check
  // below almost never fires.
  const std::string name = format("%@-%@", "DUU_" + realClass.name(), platform::process::makeUuidString());
  if (Class* existing = platform::runtime::lookUpClass(name)) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1005),
                       "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: %@",
                       realClass.name(), existing->name());
    return nullptr;
  }
  Class* subclass = platform::runtime::allocateClassPair(realClass, name);
  if (!subclass) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1006),
                       "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: Nil",
                       realClass.name());
    return nullptr;
  }
  // The implementation map starts with the continue-user-activity entry only; the
  // remote-notification entries are added later by the APNS step.
  DUURealImplementations implementations;
  proxyDestinationSelector(kDUUContinueUserActivitySelector, continueUserActivityDonor(), *subclass, realClass,
                           implementations);
  addInstanceMethodWithDestinationSelector(kDescriptionSelector, fakeDescriptionDonor(), *subclass);

  // The associations are set before the size check, so they stay on the delegate even when the
  // check throws.
  delegate->setAssociatedObject(kDUURealIMPBySelectorKey, std::make_shared<DUURealImplementations>(implementations));
  delegate->setAssociatedObject(kDUURealClassKey,
                                std::static_pointer_cast<Class>(realClass.shared_from_this()));

  // Switching an object's class needs both classes to have the same instance size. On a mismatch
  // the subclass is never registered, and the NamedException reaches the catch in
  // proxyAppDelegate.
  if (realClass.instanceSize() != subclass->instanceSize()) {
    DUULogAtErrorLevel(kService, false, swizzlerCode(1007),
                       "Cannot create subclass of App Delegate, because the created subclass is not the same size. %@",
                       realClass.name());
    throw platform::NamedException("NSInternalInconsistencyException", "Classes must be the same size to swizzle isa");
  }
  platform::runtime::registerClassPair(*subclass);
  // From here on, messages to the delegate reach the subclass's added methods first.
  delegate->setClass(*subclass);
  DUULogAtDebugLevel(kService, false, swizzlerCode(1008),
                     "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag %@ to "
                     "NO (Boolean) in the Info.plist",
                     correctAppDelegateProxyKey());
  return subclass;
}

// Only the flags are cleared: the delegate keeps its subclass and the recorded state stays, so the
// next proxy call subclasses the delegate's current class again.
void DUUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  auto& s = state();
  std::lock_guard once(s.onceMutex);
  s.proxied = false;
  s.apnsProxied = false;
}
