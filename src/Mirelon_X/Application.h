#pragma once
// The application object: the GtkApplication of the process, known to the object runtime as the class
// "NSApplication" (class message "sharedApplication", messages "delegate" and "setDelegate:"), so that
// the telemetry sees it and its delegate the way it expects.
//
// It turns GTK's lifecycle into delegate messages, all sent through the object runtime:
//   "startup"  (the first launch)  → "applicationDidFinishLaunching:" after the did-finish-launching
//                                     notification;
//   "activate" (a later launch)    → "applicationShouldHandleReopen:hasVisibleWindows:";
//   the menu's actions              → "settingsMenuItemActionHandler:", "reportBugMenuItemActionHandler:".
// It posts the lifecycle notifications the telemetry observes on the default notification center, with
// itself as the poster: did finish launching (startup), did become active and will resign active (the
// focus entering or leaving the application's windows) and will terminate (shutdown).
#include <memory>

#include "platform-utilities/DUUApplicationDelegate.h"
#include "platform/runtime/Object.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GObject GObject;

namespace Mirelon_X {

inline constexpr const char* kApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// The delegate messages, with the signatures they are sent with.
inline constexpr const char* kDidFinishLaunchingSelector = "applicationDidFinishLaunching:";
inline constexpr const char* kShouldHandleReopenSelector = "applicationShouldHandleReopen:hasVisibleWindows:";
using ShouldHandleReopenSignature = bool(DUUApplicationRef, bool);
inline constexpr const char* kSupportsSecureRestorableStateSelector = "applicationSupportsSecureRestorableState:";
using SupportsSecureRestorableStateSignature = bool(DUUApplicationRef);
// Menu actions; the argument is the sender (the application).
inline constexpr const char* kSettingsMenuItemActionSelector = "settingsMenuItemActionHandler:";
inline constexpr const char* kReportBugMenuItemActionSelector = "reportBugMenuItemActionHandler:";
using MenuActionSignature = void(DUUApplicationRef);

// The main menu's actions ("app." + name) and their accelerators.
inline constexpr const char* kSettingsAction = "settings";
inline constexpr const char* kReportBugAction = "report-bug";
inline constexpr const char* kQuitAction = "quit";

class Application : public platform::runtime::Object {
 public:
  // The application of this process; empty before applicationMain made it.
  static std::shared_ptr<Application> shared();

  GtkApplication* gtkApplication() const { return gtkApplication_; }
  DUUApplicationRef delegate() const;
  void setDelegate(DUUApplicationRef delegate);
  // The main menu: its items' accelerators are what a recorded shortcut must not collide with. The
  // windows show it from a menu button of their own, never as a bar. Anything but a menu model is ignored.
  void setMainMenu(GObject* menu);

  // True while one of the application's windows is on screen and not minimised.
  bool hasVisibleWindows() const;

  struct Lifecycle;
  explicit Application(GtkApplication* application);
  ~Application() override;

 private:
  friend struct Lifecycle;
  GtkApplication* gtkApplication_;
  DUUApplicationRef delegate_;
  bool ownLaunchActivated_ = false;
  bool active_ = false;
  unsigned int activeCheck_ = 0;
};

// Registers the runtime classes of the shell ("NSApplication" and "AppDelegate"); later calls do nothing.
void registerShellClasses();

// The process entry: keeps the whole command line for the telemetry, makes the application with the
// delegate, runs it (GTK sees the program name only) and answers its exit status.
int applicationMain(int argc, char** argv, DUUApplicationRef delegate);

}  // namespace Mirelon_X
