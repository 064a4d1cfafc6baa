/*
 * Wraps a GtkApplication in a runtime object that is reachable through a process-wide slot and
 * whose delegate is read and written through runtime messages. applicationMain registers the
 * runtime classes, makes the Application under a shared_ptr, stores it in the slot, sets the
 * delegate and connects GTK's startup, activate, shutdown and window-added signals to Lifecycle.
 * Lifecycle's static handlers recover the owning shared_ptr from the raw pointer they get. Startup
 * installs the menu actions and announces the launch, and later activations ask the delegate about
 * reopening. Each window's focus change schedules one idle check that posts became-active or
 * will-resign-active only when the overall state flips.
 */
#include "Mirelon_X/Application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <mutex>

#include "Mirelon_X/AppDelegate.h"
#include "platform/BuildInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/process/ProcessInfo.h"
#include "platform/runtime/Runtime.h"

namespace Mirelon_X {
namespace {

using platform::runtime::Object;
using platform::runtime::send;

// The slot is allocated once and never freed, so the Application it holds is not destroyed during
// static destruction at exit; it stays empty until applicationMain fills it.
std::shared_ptr<Application>& sharedSlot() {
  static auto* slot = new std::shared_ptr<Application>;
  return *slot;
}

void post(const std::shared_ptr<Application>& application, const char* name) {
  platform::notifications::NotificationCenter::defaultCenter().post(name, application);
}

// Sends a message that takes the application as its one argument, when the delegate answers it.
void sendToDelegate(Application& application, const char* selector) {
  // The delegate is fetched through the runtime's delegate message, not by reading delegate_
  // directly; a null delegate or one lacking the selector turns the menu action into a no-op.
  DUUApplicationRef delegate = send<DUUApplicationDelegateGetter>(application, kDUUApplicationDelegateSelector);
  if (delegate && delegate->respondsTo(selector)) {
    send<MenuActionSignature>(*delegate, selector, std::static_pointer_cast<Object>(application.shared_from_this()));
  }
}

}  // namespace

struct Application::Lifecycle {
  // Requires that self be owned by a shared_ptr, which holds because applicationMain makes the
  // Application with make_shared before connecting any signal.
  static std::shared_ptr<Application> of(gpointer self) {
    return std::static_pointer_cast<Application>(static_cast<Application*>(self)->shared_from_this());
  }

  static void startup(GApplication*, gpointer self) {
    auto application = of(self);
    // Actions are added before anyone hears that launching finished, so a delegate reacting to the
    // launch already finds "app.settings", "app.report-bug" and "app.quit".
    installActions(*application);
    post(application, kApplicationDidFinishLaunchingNotification);
    DUUApplicationRef delegate = send<DUUApplicationDelegateGetter>(*application, kDUUApplicationDelegateSelector);
    if (delegate && delegate->respondsTo(kDidFinishLaunchingSelector)) {
      platform::notifications::Notification notification{kApplicationDidFinishLaunchingNotification, application, {}};
      send<void(platform::notifications::Notification)>(*delegate, kDidFinishLaunchingSelector, notification);
    }
  }

  // The first activation is this process's own launch; each later one is a launch of the program
  // while it already runs.
  static void activate(GApplication*, gpointer self) {
    auto application = of(self);
    // ownLaunchActivated_ flips once and never resets, so only the very first activation is
    // swallowed.
    if (!application->ownLaunchActivated_) {
      application->ownLaunchActivated_ = true;
      return;
    }
    DUUApplicationRef delegate = send<DUUApplicationDelegateGetter>(*application, kDUUApplicationDelegateSelector);
    // The delegate's bool answer is ignored; it is told whether some window is shown and not
    // minimised, as hasVisibleWindows computes it.
    if (delegate && delegate->respondsTo(kShouldHandleReopenSelector)) {
      send<ShouldHandleReopenSignature>(*delegate, kShouldHandleReopenSelector,
                                        std::static_pointer_cast<Object>(application),
                                        application->hasVisibleWindows());
    }
  }

  static void shutdown(GApplication*, gpointer self) { post(of(self), kApplicationWillTerminateNotification); }

  static void windowAdded(GtkApplication*, GtkWindow* window, gpointer self) {
    // With the GtkApplication as the tracked object, the handler is disconnected once that object
    // is finalised, and the same pointer arrives as the data focusChanged compares against.
    g_signal_connect_object(window, "notify::is-active", G_CALLBACK(focusChanged), G_OBJECT(of(self)->gtkApplication_),
                            G_CONNECT_DEFAULT);
  }

  // Focus moving from one of our windows to another is no change: decide once things have settled.
  static void focusChanged(GtkWindow*, GParamSpec*, gpointer gtkApplication) {
    auto application = Application::shared();
    // activeCheck_ holds the pending idle source id, so a burst of notifications, such as one
    // window losing focus and another gaining it, schedules a single check; the shared application
    // must still wrap this GtkApplication.
    if (!application || application->gtkApplication_ != gtkApplication || application->activeCheck_) return;
    application->activeCheck_ = g_idle_add(checkActive, nullptr);
  }

  static gboolean checkActive(gpointer) {
    auto application = Application::shared();
    if (!application) return G_SOURCE_REMOVE;
    application->activeCheck_ = 0;
    bool active = false;
    // active becomes true if any window is active: window A inactive and window B active gives
    // true, and with active_ already true nothing is posted.
    for (GList* item = gtk_application_get_windows(application->gtkApplication_); item; item = item->next) {
      active = active || gtk_window_is_active(GTK_WINDOW(item->data));
    }
    if (active != application->active_) {
      application->active_ = active;
      post(application, active ? kApplicationDidBecomeActiveNotification : kApplicationWillResignActiveNotification);
    }
    return G_SOURCE_REMOVE;
  }

  static void installActions(Application& application) {
    struct Entry {
      const char* name;
      void (*activate)(GSimpleAction*, GVariant*, gpointer);
    };
    static const Entry entries[] = {
        {kSettingsAction,
         [](GSimpleAction*, GVariant*, gpointer self) {
           sendToDelegate(*static_cast<Application*>(self), kSettingsMenuItemActionSelector);
         }},
        {kReportBugAction,
         [](GSimpleAction*, GVariant*, gpointer self) {
           sendToDelegate(*static_cast<Application*>(self), kReportBugMenuItemActionSelector);
         }},
        {kQuitAction,
         [](GSimpleAction*, GVariant*, gpointer self) {
           g_application_quit(G_APPLICATION(static_cast<Application*>(self)->gtkApplication_));
         }},
    };
    for (const Entry& entry : entries) {
      GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(entry.activate), &application);
      g_action_map_add_action(G_ACTION_MAP(application.gtkApplication_), G_ACTION(action));
      // The action map keeps its own reference, so dropping ours leaves the map as sole owner.
      g_object_unref(action);
    }
    const char* settingsAccels[] = {"<Primary>comma", nullptr};
    const char* quitAccels[] = {"<Primary>q", nullptr};
    // Primary+comma opens settings and Primary+q quits; report-bug gets no accelerator. The "app."
    // prefix matches actions added to the GtkApplication's map.
    gtk_application_set_accels_for_action(application.gtkApplication_, "app.settings", settingsAccels);
    gtk_application_set_accels_for_action(application.gtkApplication_, "app.quit", quitAccels);
  }
};

Application::Application(GtkApplication* application) : gtkApplication_(application) {}

// A still-pending focus check is removed so it does not run after destruction; then the reference
// from gtk_application_new is released.
Application::~Application() {
  if (activeCheck_) g_source_remove(activeCheck_);
  g_object_unref(gtkApplication_);
}

std::shared_ptr<Application> Application::shared() { return sharedSlot(); }

DUUApplicationRef Application::delegate() const { return delegate_; }

void Application::setDelegate(DUUApplicationRef delegate) { delegate_ = std::move(delegate); }

void Application::setMainMenu(GObject* menu) {
  if (!menu || !G_IS_MENU_MODEL(menu)) return;
  gtk_application_set_menubar(gtkApplication_, G_MENU_MODEL(menu));
}

// A window not yet realised has no GdkWindow and counts as not minimised; one hidden window plus a
// second shown but iconified gives false.
bool Application::hasVisibleWindows() const {
  for (GList* item = gtk_application_get_windows(gtkApplication_); item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    const bool minimised = gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED);
    if (gtk_widget_get_visible(window) && !minimised) return true;
  }
  return false;
}

void registerShellClasses() {
  static std::once_flag once;
  // call_once runs the registration once even with concurrent callers; the class method answers
  // the slot, empty before applicationMain fills it.
  std::call_once(once, [] {
    using platform::runtime::implementation;
    auto application = platform::runtime::classDefinition<Application>(kDUUApplicationClassName);
    application.classMethods = {
        {kDUUSharedApplicationSelector,
         implementation([](Object&) -> DUUApplicationRef { return Application::shared(); })},
    };
    application.instanceMethods = {
        {kDUUApplicationDelegateSelector, implementation([](Application& self) { return self.delegate(); })},
        {kDUUApplicationSetDelegateSelector,
         implementation([](Application& self, const DUUApplicationRef& delegate) { self.setDelegate(delegate); })},
    };
    platform::runtime::registerClass(std::move(application));
    AppDelegate::registerClass();
  });
}

int applicationMain(int argc, char** argv, DUUApplicationRef delegate) {
  platform::process::setLaunchArguments(argc, argv);
  // Registration must come before the delegate setter below, since that message is dispatched
  // through the runtime.
  registerShellClasses();
  gdk_set_allowed_backends("x11");  // global hot keys need X11
  platform::dispatch::bindMainQueueToGLib();
  g_set_application_name("Mirelon X");

  auto application = std::make_shared<Application>(gtk_application_new(APP_BUNDLE_ID, G_APPLICATION_DEFAULT_FLAGS));
  // Filling the slot before running lets shared() and the runtime's class method find the
  // application inside every callback.
  sharedSlot() = application;
  send<DUUApplicationDelegateSetter>(*application, kDUUApplicationSetDelegateSelector, std::move(delegate));

  GtkApplication* gtk = application->gtkApplication();
  Application* self = application.get();
  g_signal_connect(gtk, "startup", G_CALLBACK(Application::Lifecycle::startup), self);
  g_signal_connect(gtk, "activate", G_CALLBACK(Application::Lifecycle::activate), self);
  g_signal_connect(gtk, "shutdown", G_CALLBACK(Application::Lifecycle::shutdown), self);
  g_signal_connect(gtk, "window-added", G_CALLBACK(Application::Lifecycle::windowAdded), self);
  // A polite stop (SIGTERM from the session, Ctrl+C in a terminal) ends the run normally.
  auto quit = +[](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    // G_SOURCE_CONTINUE keeps the watch installed, so every later SIGTERM or SIGINT also requests
    // a quit.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, gtk);
  g_unix_signal_add(SIGINT, quit, gtk);

  // GTK sees the program name only: the command line's switches belong to the telemetry.
  char* programOnly[] = {argv[0], nullptr};
  // With argc 1, GApplication parses no switches; the call blocks until the application quits and
  // returns the exit status.
  return g_application_run(G_APPLICATION(gtk), 1, programOnly);
}

}  // namespace Mirelon_X
