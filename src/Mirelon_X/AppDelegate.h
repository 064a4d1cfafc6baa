#pragma once
// The application's delegate: the launch sequence (telemetry, the launch event, the chat window, the
// global shortcut), the answer to a later launch, and the menu's commands. Its messages arrive through
// the object runtime (runtime class "AppDelegate", adopting "NSApplicationDelegate"); it lives for the
// whole process.
#include <memory>
#include <string>

#include "Mirelon_X/MainWindowController.h"
#include "Preferences/SettingsWindowController.h"
#include "platform-utilities/DUUApplicationDelegate.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Object.h"

namespace platform::resources {
class Bundle;
}

namespace Mirelon_X {

inline constexpr const char* kAppDelegateClassName = "AppDelegate";

// What a deployment of the application talks to.
struct Deployment {
  std::string chatPageUrl;      // the chat web application's page
  std::string feedbackAddress;  // where feedback mail goes
  // Whose version the feedback mail reports; nullptr: the application's own bundle.
  const platform::resources::Bundle* bundle = nullptr;

  // The build's settings: "https://" + the chat host + "/chat", and the feedback address.
  static Deployment shipped();
};

class AppDelegate : public platform::runtime::Object {
 public:
  explicit AppDelegate(Deployment deployment);

  // Registers the runtime class (done by registerShellClasses).
  static void registerClass();

  // The launch sequence, in this order: configure the telemetry (a failure is reported on standard
  // error, and launch goes on), log "app_open", build the chat window from the storyboard and show it,
  // then let the "openWindow" shortcut run showMainWindow for the rest of the process.
  void applicationDidFinishLaunching(const platform::notifications::Notification& notification);
  // A later launch: shows the chat window again when no window is visible. Always true.
  bool applicationShouldHandleReopen(const DUUApplicationRef& sender, bool hasVisibleWindows);
  bool applicationSupportsSecureRestorableState(const DUUApplicationRef& sender);

  // Menu commands; the sender is not read.
  // Shows the settings window, made with its General pane the first time and kept from then on.
  void settingsMenuItemActionHandler(const DUUApplicationRef& sender);
  void reportBugMenuItemActionHandler(const DUUApplicationRef& sender);
  void sendFeedbackMail();

  // The global shortcut's action: the chat window (when there is one) comes to the front, and
  // "open_window_hot_key" is logged.
  void showMainWindow();

  // Empty before launch, and when the storyboard gave no chat window.
  MainWindowController* mainWindowController() const { return mainWindowController_.get(); }
  // Empty until the first settings command.
  Preferences::SettingsWindowController* settingsWindowController() const { return settingsWindowController_.get(); }
  const Deployment& deployment() const { return deployment_; }

 private:
  Deployment deployment_;
  std::unique_ptr<MainWindowController> mainWindowController_;
  std::unique_ptr<Preferences::SettingsWindowController> settingsWindowController_;
};

}  // namespace Mirelon_X
