// The application delegate's launch sequence and its answer to a later launch, in the test's process,
// with the analytics facade of the measurement engine standing in as a runtime class.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "app-configuration/DZOApp.h"
#include "measurement/core/RIZOderozuri.h"
#include "platform/runtime/Runtime.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace {

using platform::runtime::send;

// The parameters are recorded as given, and chatWindowExisted captures whether the chat window
// existed at the moment of logging, so the test can check when logging happened relative to the
// window.
struct LoggedEvent {
  std::string origin, name;
  std::optional<platform::Value::Dict> parameters;
  bool chatWindowExisted = false;
};

// Matches any toplevel titled exactly "Mirelon X". The list is freed with g_list_free, which frees
// only the list itself, not the windows.
bool chatWindowExists() {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* item = windows; item; item = item->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    found = found || (title && std::string(title) == "Mirelon X");
  }
  g_list_free(windows);
  return found;
}

// Receives what the analytics entry point hands on once the telemetry is configured.
std::vector<LoggedEvent>& registerAnalyticsFacade() {
  // Allocated once and never deleted, so the same vector is returned on every call and still
  // exists for as long as the registered method can be called.
  static auto* events = new std::vector<LoggedEvent>;
  auto definition = platform::runtime::ClassDefinition{};
  // The facade is registered under the measurement engine's own analytics class name and log-event
  // selector, so the engine's calls land in this implementation.
  definition.name = kMSRAnalyticsClassName;
  definition.classMethods = {
      {kMSRAnalyticsLogEventSelector,
       platform::runtime::implementation([](platform::runtime::Object&, const std::string& origin, const std::string& name,
                                            const std::optional<platform::Value::Dict>& parameters) {
         // events is a function-local static, so the captureless lambda reaches it without
         // capturing anything.
         events->push_back({origin, name, parameters, chatWindowExists()});
       })},
  };
  platform::runtime::registerClass(std::move(definition));
  return *events;
}

TEST(AppDelegate, LaunchLogsOneAppOpenBeforeTheWindowAndALaterLaunchShowsItAgain) {
  testsupport::TempXdg xdg;
  chattest::FixtureServer server;
  auto& analytics = registerAnalyticsFacade();
  // The shell classes and the facade are registered before the delegate is made, so the launch
  // finds both.
  Mirelon_X::registerShellClasses();
  auto delegate = std::make_shared<Mirelon_X::AppDelegate>(
      Mirelon_X::Deployment{server.url("/chat"), "feedback@example.com", nullptr});
  ASSERT_TRUE(delegate->conformsTo(kDUUApplicationDelegateProtocol));
  EXPECT_EQ(delegate->mainWindowController(), nullptr);

  // Stdout is captured only across the launch, so the printed event line can be checked on its
  // own.
  testing::internal::CaptureStdout();
  send<void(platform::notifications::Notification)>(*delegate, Mirelon_X::kDidFinishLaunchingSelector,
                                                    platform::notifications::Notification{});
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(DZOApp::isDefaultAppConfigured());
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].origin, "app");
  EXPECT_EQ(analytics[0].name, "app_open");
  EXPECT_FALSE(analytics[0].parameters.has_value()) << "no parameters means none, not an empty dictionary";
  EXPECT_FALSE(analytics[0].chatWindowExisted) << "the event came after the window was made";
  EXPECT_NE(out.find("AnalyticEvent.Data(name: \"app_open\", parameters: nil)\n"), std::string::npos) << out;
  // Together with the check above, first and last positions being equal means "app_open" was
  // printed exactly once.
  EXPECT_EQ(out.find("app_open"), out.rfind("app_open")) << out;

  auto* controller = delegate->mainWindowController();
  ASSERT_NE(controller, nullptr);
  GtkWidget* window = GTK_WIDGET(controller->window());
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Mirelon X");

  // A later launch: with a window on screen nothing changes; with none, the chat window comes back.
  gtk_window_close(GTK_WINDOW(window));
  // Closing is asynchronous, so the test waits until the window is really hidden before sending
  // reopen.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !gtk_widget_get_visible(window); }));
  const DUUApplicationRef sender;
  // The last argument tells the delegate whether visible windows exist. With true it leaves the
  // hidden window alone, so the flag passed in decides, not the window's real state.
  EXPECT_TRUE(send<Mirelon_X::ShouldHandleReopenSignature>(*delegate, Mirelon_X::kShouldHandleReopenSelector, sender, true));
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_TRUE(send<Mirelon_X::ShouldHandleReopenSignature>(*delegate, Mirelon_X::kShouldHandleReopenSelector, sender, false));
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_EQ(delegate->mainWindowController(), controller) << "the launch's window is the one shown again";
  // Reopening logs no further event; only the launch's app_open is ever recorded.
  EXPECT_EQ(analytics.size(), 1u);
}

}  // namespace
