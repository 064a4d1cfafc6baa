/*
 * Relays the transport's three lifecycle notifications to the transformer, the upload coordinator
 * and the registrar. The constructor registers one observer per notification on the default center
 * and keeps the tokens, which the destructor removes. Each handler passes signalAll a verb and a
 * lambda that picks one protocol method. signalAll fetches the shared application once per signal,
 * then calls the three members one after another in a fixed order, logging only those that answer
 * true. The shared instance is created on first use and never deleted, so its observers stay
 * registered for the life of the process.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycle.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransformer.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"

using platform::notifications::NotificationCenter;
using platform::notifications::Notification;

namespace {

// Each member learns of the signal when it handles it; the line names who was told.
template <class Signal>
void signalAll(const char* verb, Signal signal) {
  // The members' signal methods take the application protocol type, so the concrete shared
  // application is cast to it once and shared by all three calls.
  auto app = std::static_pointer_cast<VDZCORApplicationProtocol>(VDZCORApplication::sharedApplication());
  // The array order is the call order: the transformer is signalled first and the registrar last,
  // each call returning before the next begins.
  const std::pair<const char*, std::shared_ptr<VDZCORLifecycleProtocol>> members[] = {
      {"VDZCORTransformer", VDZCORTransformer::sharedInstance()},
      {"VDZCORUploadCoordinator", VDZCORUploadCoordinator::sharedInstance()},
      {"VDZCORRegistrar", VDZCORRegistrar::sharedInstance()},
  };
  for (const auto& [name, member] : members) {
    // Every member is called. A false answer, the protocol's default, only means the member
    // ignores this signal, so nothing is logged for it.
    if (signal(*member, app)) VDZCORLogDebug("Signaling %@ that the app is %@.", name, verb);
  }
}

}  // namespace

VDZCORLifecycle& VDZCORLifecycle::sharedInstance() {
  // The instance is never deleted, so the destructor does not run at exit and the observers stay
  // in place.
  static auto* shared = new VDZCORLifecycle();
  return *shared;
}

VDZCORLifecycle::VDZCORLifecycle() {
  auto& center = NotificationCenter::defaultCenter();
  // A nullptr object accepts the notification from any sender. The lambda captures this, which is
  // why the token is kept for removal in the destructor.
  background_ = center.addObserver(std::string(kVDZCORApplicationDidEnterBackgroundNotification), nullptr,
                                   [this](const Notification& n) { applicationDidEnterBackgroundNotification(n); });
  foreground_ = center.addObserver(std::string(kVDZCORApplicationWillEnterForegroundNotification), nullptr,
                                   [this](const Notification& n) { applicationWillEnterForegroundNotification(n); });
  terminate_ = center.addObserver(std::string(kVDZCORApplicationWillTerminateNotification), nullptr,
                                  [this](const Notification& n) { applicationWillTerminateNotification(n); });
}

VDZCORLifecycle::~VDZCORLifecycle() {
  auto& center = NotificationCenter::defaultCenter();
  center.removeObserver(background_);
  center.removeObserver(foreground_);
  center.removeObserver(terminate_);
}

void VDZCORLifecycle::applicationDidEnterBackgroundNotification(const Notification&) {
  signalAll("backgrounding", [](VDZCORLifecycleProtocol& member, const auto& app) {
    return member.appWillBackground(app);
  });
}

void VDZCORLifecycle::applicationWillEnterForegroundNotification(const Notification&) {
  signalAll("foregrounding", [](VDZCORLifecycleProtocol& member, const auto& app) {
    return member.appWillForeground(app);
  });
}

void VDZCORLifecycle::applicationWillTerminateNotification(const Notification&) {
  signalAll("terminating", [](VDZCORLifecycleProtocol& member, const auto& app) {
    return member.appWillTerminate(app);
  });
}
