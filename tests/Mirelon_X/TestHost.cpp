// mirelon-x-test-host <chat page URL> [telemetry switches...]: the whole application, around another
// chat page, for the end-to-end tests and the start-up benchmark. Besides what the application writes,
// it writes one line on standard output for each finished load of a web view ("navigation finished
// <URI>") and for each lifecycle notification the application posts ("notification <name>").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <vector>

#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "app-configuration/RegisterAllComponents.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

gboolean reportFinishedLoad(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count >= 2 && g_value_get_enum(&values[1]) == WEBKIT_LOAD_FINISHED) {
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const char* uri = webkit_web_view_get_uri(view);
    std::printf("navigation finished %s\n", uri ? uri : "");
    std::fflush(stdout);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirelon-x-test-host <chat page URL> [telemetry switches...]\n");
    return 64;
  }
  registerAllComponents();
  Mirelon_X::registerShellClasses();

  // Once GTK runs (the application's start), before the chat window exists.
  platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(Mirelon_X::kApplicationDidFinishLaunchingNotification), nullptr,
      [](const platform::notifications::Notification&) {
        static bool hooked = false;
        if (hooked) return;
        hooked = true;
        g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
        g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, reportFinishedLoad,
                                   nullptr, nullptr);
      });
  for (const char* name : {Mirelon_X::kApplicationDidFinishLaunchingNotification,
                           Mirelon_X::kApplicationDidBecomeActiveNotification,
                           Mirelon_X::kApplicationWillResignActiveNotification,
                           Mirelon_X::kApplicationWillTerminateNotification}) {
    platform::notifications::NotificationCenter::defaultCenter().addObserver(
        std::string(name), nullptr, [](const platform::notifications::Notification& notification) {
          std::printf("notification %s\n", notification.name.c_str());
          std::fflush(stdout);
        });
  }

  Mirelon_X::Deployment deployment = Mirelon_X::Deployment::shipped();
  deployment.chatPageUrl = argv[1];
  // The URL is ours; what follows it is the application's command line.
  std::vector<char*> arguments{argv[0]};
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  return Mirelon_X::applicationMain(static_cast<int>(arguments.size()) - 1, arguments.data(),
                                    std::make_shared<Mirelon_X::AppDelegate>(deployment));
}
