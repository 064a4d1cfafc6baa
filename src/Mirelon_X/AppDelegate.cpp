#include "Mirelon_X/AppDelegate.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <stdexcept>

#include "Mirelon_X/AnalyticEvent.h"
#include "Mirelon_X/Application.h"
#include "Mirelon_X/FeedbackMail.h"
#include "Mirelon_X/ShellResources.h"
#include "app-configuration/DZOApp.h"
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

  mainWindowController_.reset();
  try {
    const Storyboard storyboard = Storyboard::named(kMainStoryboardName);
    mainWindowController_ =
        MainWindowController::instantiate(storyboard, kMainWindowControllerIdentifier, deployment_.chatPageUrl);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "Mirelon X: no chat window: %s\n", error.what());
  }
  if (!mainWindowController_) return;
  if (auto application = Application::shared()) {
    gtk_window_set_application(mainWindowController_->window(), application->gtkApplication());
  }
  mainWindowController_->showWindow();
}

bool AppDelegate::applicationShouldHandleReopen(const DUUApplicationRef&, bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  if (mainWindowController_) mainWindowController_->showWindow();
  return true;
}

bool AppDelegate::applicationSupportsSecureRestorableState(const DUUApplicationRef&) { return true; }

void AppDelegate::settingsMenuItemActionHandler(const DUUApplicationRef&) {
  // The settings window opens here.
}

void AppDelegate::reportBugMenuItemActionHandler(const DUUApplicationRef&) { sendFeedbackMail(); }

void AppDelegate::sendFeedbackMail() {
  Mirelon_X::sendFeedbackMail(deployment_.bundle ? *deployment_.bundle : platform::resources::Bundle::main(),
                              deployment_.feedbackAddress);
}

}  // namespace Mirelon_X
