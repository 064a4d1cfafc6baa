#include "Mirelon_X/AppDelegate.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "Mirelon_X/AnalyticEvent.h"
#include "Mirelon_X/Application.h"
#include "Mirelon_X/FeedbackMail.h"
#include "Mirelon_X/GeneralSettingsViewController.h"
#include "Mirelon_X/GlobalShortcutAction.h"
#include "Mirelon_X/ShellResources.h"
#include "app-configuration/DZOApp.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"
#include "platform/BuildInfo.h"
#include "platform/foundation/Exceptions.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"

#ifndef APP_FEEDBACK_ADDRESS
#error "APP_FEEDBACK_ADDRESS is a build setting (CMake cache variable FEEDBACK_ADDRESS)"
#endif

namespace Mirelon_X {
namespace {

// The telemetry is not what the user came for: without it the chat still works.
void configureTelemetry() {
  try {
    DZOApp::configure();
  } catch (const platform::NamedException& exception) {
    std::fprintf(stderr, "Mirelon X: telemetry not configured: %s: %s\n", exception.name().c_str(),
                 exception.reason().c_str());
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "Mirelon X: telemetry not configured: %s\n", exception.what());
  }
}

// The web view's JavaScript engine puts its own SIGSEGV and SIGBUS handlers in front of the crash
// capture's, without an alternate stack, once per process when the first JavaScript context is made:
// otherwise whenever the page's first message happens to arrive. Making one here makes that happen now,
// so that the crash capture can be put back in front at a known moment (it hands the engine's own
// faults on to it).
void keepCrashCaptureInFrontOfTheWebView() {
  g_object_unref(jsc_context_new());
  DZRPutCrashCaptureHandlersInFront();
}

}  // namespace

Deployment Deployment::shipped() {
  return Deployment{std::string("https://") + APP_CHAT_HOST + "/chat", APP_FEEDBACK_ADDRESS, nullptr};
}

AppDelegate::AppDelegate(Deployment deployment) : deployment_(std::move(deployment)) {}

void AppDelegate::registerClass() {
  using platform::runtime::implementation;
  auto definition = platform::runtime::classDefinition<AppDelegate>(kAppDelegateClassName);
  definition.protocols = {kDUUApplicationDelegateProtocol};
  definition.instanceMethods = {
      {kDidFinishLaunchingSelector, implementation(&AppDelegate::applicationDidFinishLaunching)},
      {kShouldHandleReopenSelector, implementation(&AppDelegate::applicationShouldHandleReopen)},
      {kSupportsSecureRestorableStateSelector, implementation(&AppDelegate::applicationSupportsSecureRestorableState)},
      {kSettingsMenuItemActionSelector, implementation(&AppDelegate::settingsMenuItemActionHandler)},
      {kReportBugMenuItemActionSelector, implementation(&AppDelegate::reportBugMenuItemActionHandler)},
  };
  platform::runtime::registerClass(std::move(definition));
}

void AppDelegate::applicationDidFinishLaunching(const platform::notifications::Notification&) {
  configureTelemetry();
  logEvent(AnalyticEvent::appOpen);

  auto application = Application::shared();
  mainWindowController_.reset();
  try {
    const Storyboard storyboard = Storyboard::named(kMainStoryboardName);
    if (application) application->setMainMenu(storyboard.object(kMainMenuIdentifier));
    mainWindowController_ =
        MainWindowController::instantiate(storyboard, kMainWindowControllerIdentifier, deployment_.chatPageUrl);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "Mirelon X: no chat window: %s\n", error.what());
  }
  if (mainWindowController_) {
    keepCrashCaptureInFrontOfTheWebView();
    if (application) gtk_window_set_application(mainWindowController_->window(), application->gtkApplication());
    mainWindowController_->showWindow();
  }

  // Held for the rest of the process, like the delegate itself.
  registerOpenWindowShortcut(
      [self = std::static_pointer_cast<AppDelegate>(shared_from_this())] { self->showMainWindow(); });
}

bool AppDelegate::applicationShouldHandleReopen(const DUUApplicationRef&, bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  if (mainWindowController_) mainWindowController_->showWindow();
  return true;
}

bool AppDelegate::applicationSupportsSecureRestorableState(const DUUApplicationRef&) { return true; }

void AppDelegate::settingsMenuItemActionHandler(const DUUApplicationRef&) {
  if (!settingsWindowController_) {
    settingsWindowController_ = std::make_unique<Preferences::SettingsWindowController>(
        std::vector<std::shared_ptr<Preferences::SettingsPane>>{std::make_shared<GeneralSettingsViewController>()},
        Preferences::Settings::Style::toolbarItems, /*animated=*/true, /*hidesToolbarForSingleItem=*/false);
    // The application's keys (settings, quit) work in the settings window too.
    if (auto application = Application::shared()) {
      gtk_window_set_application(settingsWindowController_->window().gtkWindow(), application->gtkApplication());
    }
  }
  settingsWindowController_->show();
}

void AppDelegate::reportBugMenuItemActionHandler(const DUUApplicationRef&) { sendFeedbackMail(); }

void AppDelegate::showMainWindow() {
  Mirelon_X::showMainWindow(mainWindowController_ ? mainWindowController_->window() : nullptr,
                            [](const std::string&) { logEvent(AnalyticEvent::openWindowByHotKey); });
}

void AppDelegate::sendFeedbackMail() {
  Mirelon_X::sendFeedbackMail(deployment_.bundle ? *deployment_.bundle : platform::resources::Bundle::main(),
                              deployment_.feedbackAddress);
}

}  // namespace Mirelon_X
