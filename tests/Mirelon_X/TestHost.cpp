// mirelon-x-test-host <chat page URL> [--watch-analytics] [telemetry switches...]: the whole application,
// around another chat page, for the end-to-end tests and the start-up benchmark. Besides what the application writes,
// it writes one line on standard output for each finished load of a web view ("navigation finished
// <URI>"), for each lifecycle notification the application posts ("notification <name>"), and for each
// new place of the widgets a test clicks ("geometry <x> <y> <width> <height> <what>", in the coordinates
// of the widget's window): the menu button ("mainMenuButton"), the menu's items (their labels) and the
// shortcut recorder ("recorder"); for each change of the menu button's state ("menu open", "menu
// closed"); for each text the shortcut recorder shows ("recorder text <text>") and each change of whether it
// shows its shortcut as taken ("recorder shows <text> taken: <tooltip>", "recorder shows <text> free"); and, once
// the application's delegate has been proxied, its class and description ("delegate <class> <description>") and
// what became of a user activity sent to it through the object runtime: each interceptor call ("interceptor saw
// user activity <URL>", from an interceptor the host registers at start) and the answer ("user activity claimed
// <0|1>").
//
// With --watch-analytics the host watches what the application logs through the public analytics entry, as
// an application would: a listener writes each recorded event ("listener saw <name> <key>=<value> ..."),
// and an interceptor writes each public event it is handed ("interceptor saw <origin> <name>") and logs it
// again with the parameter "intercepted_by" = "test_host". Once the chat page has loaded, the host lets the
// page show its "Regenerate response" button, to which the application adds its "Go on" button, and reports
// where that is ("geometry <x> <y> <width> <height> go-on-button").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "HostHooks.h"
#include "KeyboardShortcuts/RecorderCocoa.h"
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "components/RegisterAllComponents.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/events/MSREvent.h"
#include "platform-utilities/DUUAppDelegateSwizzler.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Runtime.h"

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

// What a test would click on; empty for anything else.
std::string clickTarget(GtkWidget* widget) {
  if (KeyboardShortcuts::RecorderCocoa::fromWidget(widget)) return "recorder";
  if (GTK_IS_MODEL_BUTTON(widget)) {
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    std::string label = text ? text : "";
    g_free(text);
    return label;
  }
  const char* id = GTK_IS_BUILDABLE(widget) ? gtk_buildable_get_name(GTK_BUILDABLE(widget)) : nullptr;
  return id && std::string(id) == "mainMenuButton" ? id : "";
}

gboolean reportPlace(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1) return TRUE;
  auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
  const std::string target = clickTarget(widget);
  if (target.empty()) return TRUE;
  // After GTK has placed it: the allocation is the widget's own by then.
  g_object_ref(widget);
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* widget = GTK_WIDGET(data);
        static auto* reported = new std::map<std::string, std::string>;
        const std::string target = clickTarget(widget);
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        int x = 0, y = 0;
        if (gtk_widget_get_mapped(widget) &&
            gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y)) {
          const std::string line = "geometry " + std::to_string(x) + " " + std::to_string(y) + " " +
                                   std::to_string(gtk_widget_get_allocated_width(widget)) + " " +
                                   std::to_string(gtk_widget_get_allocated_height(widget)) + " " + target;
          if ((*reported)[target] != line) {
            (*reported)[target] = line;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
          }
        }
        return G_SOURCE_REMOVE;
      },
      widget, g_object_unref);
  return TRUE;
}

gboolean reportMenuState(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1) return TRUE;
  auto* button = GTK_WIDGET(g_value_get_object(&values[0]));
  const char* id = GTK_IS_BUILDABLE(button) ? gtk_buildable_get_name(GTK_BUILDABLE(button)) : nullptr;
  if (!id || std::string(id) != "mainMenuButton") return TRUE;
  std::printf("menu %s\n", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)) ? "open" : "closed");
  std::fflush(stdout);
  return TRUE;
}

gboolean reportRecorderText(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1) return TRUE;
  auto* entry = GTK_WIDGET(g_value_get_object(&values[0]));
  if (!KeyboardShortcuts::RecorderCocoa::fromWidget(entry)) return TRUE;
  std::printf("recorder text %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
  std::fflush(stdout);
  return TRUE;
}

// The recorder's look follows its style: the warning style, with its tooltip, while another application
// holds the shortcut.
gboolean reportRecorderAvailability(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1) return TRUE;
  auto* entry = GTK_WIDGET(g_value_get_object(&values[0]));
  if (!KeyboardShortcuts::RecorderCocoa::fromWidget(entry)) return TRUE;
  static auto* last = new std::string;
  std::string line = std::string("recorder shows ") + gtk_entry_get_text(GTK_ENTRY(entry));
  if (gtk_style_context_has_class(gtk_widget_get_style_context(entry), GTK_STYLE_CLASS_WARNING)) {
    gchar* tooltip = gtk_widget_get_tooltip_text(entry);
    line += std::string(" taken: ") + (tooltip ? tooltip : "");
    g_free(tooltip);
  } else {
    line += " free";
  }
  if (line != *last) {
    *last = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return TRUE;
}

// An interceptor of the application delegate's messages, registered as any component would register one:
// it tells of every user activity it is shown, and claims it.
class HostInterceptor : public platform::runtime::Object {};

void registerHostInterceptor() {
  auto definition = platform::runtime::classDefinition<HostInterceptor>("TestHostInterceptor");
  definition.protocols = {kDUUApplicationDelegateProtocol};
  definition.instanceMethods = {
      {kDUUContinueUserActivitySelector,
       platform::runtime::implementation([](HostInterceptor&, const DUUApplicationRef&, const platform::Value& activity,
                                            const DUURestorationHandler&) {
         const platform::Value* url = activity.find("webpageURL");
         std::printf("interceptor saw user activity %s\n", url ? url->stringValue().c_str() : "");
         std::fflush(stdout);
         return true;
       })}};
  platform::runtime::registerClass(std::move(definition));
  static auto* interceptor = new std::shared_ptr<HostInterceptor>(std::make_shared<HostInterceptor>());
  DUUAppDelegateSwizzler::registerAppDelegateInterceptor(*interceptor);
}

gboolean reportProxiedDelegate(gpointer) {
  auto application = Mirelon_X::Application::shared();
  DUUApplicationRef delegate = application ? application->delegate() : nullptr;
  if (!delegate || delegate->getClass().name().rfind("DUU_", 0) != 0) return G_SOURCE_CONTINUE;
  std::printf("delegate %s %s\n", delegate->getClass().name().c_str(), delegate->description().c_str());
  const platform::Value activity(platform::Value::Dict{{"activityType", "NSUserActivityTypeBrowsingWeb"},
                                                       {"webpageURL", "https://example.com/welcome"}});
  const bool claimed = platform::runtime::send<DUUContinueUserActivitySignature>(
      *delegate, kDUUContinueUserActivitySelector, std::static_pointer_cast<platform::runtime::Object>(application),
      activity, DUURestorationHandler{});
  std::printf("user activity claimed %d\n", claimed ? 1 : 0);
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

// ---- --watch-analytics ----

std::string gChatUrl;

void watchAnalytics() {
  RIZOderozuri::addLogEventListener([](const MSREvent& event) {
    std::string line = "listener saw " + event.name();
    for (const auto& [key, value] : event.parameters()) line += " " + key + "=" + value.value().stringValue();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  RIZOderozuri::setLogEventInterceptor(
      [](std::string origin, std::string name, platform::Value::Dict parameters, double timestamp) {
        std::printf("interceptor saw %s %s\n", origin.c_str(), name.c_str());
        std::fflush(stdout);
        parameters.insert_or_assign("intercepted_by", platform::Value("test_host"));
        RIZOderozuri::logEventWithOrigin(origin, true, name, std::move(parameters), timestamp,
                                         /*ignoreEnabled=*/false, /*ignoreInterceptor=*/true);
      });
}

// Reports where the page's "Go on" button is, in the coordinates of the web view's window.
void reportGoOnButton(WebKitWebView* view) {
  const char* script =
      "(function () { var e = document.querySelector('.go-on-button'); if (!e) return ''; "
      "var r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), "
      "Math.round(r.height)].join(' '); })()";
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto* view = WEBKIT_WEB_VIEW(source);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
        if (!value) return;
        char* text = jsc_value_to_string(value);
        int left = 0, top = 0, width = 0, height = 0;
        if (text && std::sscanf(text, "%d %d %d %d", &left, &top, &width, &height) == 4) {
          int x = 0, y = 0;
          gtk_widget_translate_coordinates(GTK_WIDGET(view), gtk_widget_get_toplevel(GTK_WIDGET(view)), left, top, &x,
                                           &y);
          std::printf("geometry %d %d %d %d go-on-button\n", x, y, width, height);
          std::fflush(stdout);
        }
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

// Beside the application's own handler, which was connected first and so has answered by now.
void pagePosted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const bool shown = text && std::string(text) == "Show Regenerate Button";
  g_free(text);
  // The application's createGoOnButton() was sent before this, so the button is there when this runs.
  if (shown) reportGoOnButton(WEBKIT_WEB_VIEW(view));
}

gboolean showRegenerateOnceLoaded(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || gChatUrl != uri) return TRUE;
  g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-received::domChangeHandler",
                   G_CALLBACK(pagePosted), view);
  webkit_web_view_evaluate_javascript(view, "showRegenerate()", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return FALSE;  // once
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirelon-x-test-host <chat page URL> [--watch-analytics] [telemetry switches...]\n");
    return 64;
  }
  registerAllComponents();
  Mirelon_X::registerShellClasses();
  registerHostInterceptor();

  hosthooks::onceTheApplicationRuns([] {
    hosthooks::hookSignal(WEBKIT_TYPE_WEB_VIEW, "load-changed", reportFinishedLoad);
    hosthooks::hookSignal(GTK_TYPE_WIDGET, "size-allocate", reportPlace);
    // A widget shown again in the place it had (a menu opened a second time) gets no new allocation.
    hosthooks::hookSignal(GTK_TYPE_WIDGET, "map", reportPlace);
    hosthooks::hookSignal(GTK_TYPE_TOGGLE_BUTTON, "toggled", reportMenuState);
    hosthooks::hookSignal(GTK_TYPE_ENTRY, "changed", reportRecorderText);
    hosthooks::hookSignal(GTK_TYPE_WIDGET, "style-updated", reportRecorderAvailability);
    g_timeout_add(50, reportProxiedDelegate, nullptr);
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

  gChatUrl = argv[1];
  int first = 2;
  if (argc > 2 && std::string(argv[2]) == "--watch-analytics") {
    ++first;
    watchAnalytics();
    hosthooks::onceTheApplicationRuns(
        [] { hosthooks::hookSignal(WEBKIT_TYPE_WEB_VIEW, "load-changed", showRegenerateOnceLoaded); });
  }

  Mirelon_X::Deployment deployment = Mirelon_X::Deployment::shipped();
  deployment.chatPageUrl = gChatUrl;
  // The URL and the host's switch are ours; what follows is the application's command line.
  std::vector<char*> arguments{argv[0]};
  for (int i = first; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  return Mirelon_X::applicationMain(static_cast<int>(arguments.size()) - 1, arguments.data(),
                                    std::make_shared<Mirelon_X::AppDelegate>(deployment));
}
