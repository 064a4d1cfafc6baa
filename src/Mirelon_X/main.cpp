// Process entry: a GtkApplication on the X11 backend whose window shows the bundle identity and a tick
// count that a repeating timer on the main queue (bound to the GLib main context) advances.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <string>

#include "platform/BuildInfo.h"
#include "platform/dispatch/Dispatch.h"

namespace {

namespace dispatch = platform::dispatch;

constexpr const char* kWindowTitle = "Mirelon X";

struct MainWindow {
  GtkLabel* ticks = nullptr;
  long count = 0;
  std::shared_ptr<dispatch::Timer> timer;
};

void showMainWindow(GtkApplication* app) {
  if (GtkWindow* existing = gtk_application_get_active_window(app)) {
    gtk_window_present(existing);
    return;
  }
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  const std::string identity = std::string(APP_BUNDLE_ID) + "\nVersion " + APP_VERSION + " (" + APP_BUILD_NUMBER + ")";
  GtkWidget* identityLabel = gtk_label_new(identity.c_str());
  gtk_label_set_justify(GTK_LABEL(identityLabel), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(box), identityLabel, TRUE, TRUE, 0);
  auto* state = new MainWindow;
  state->ticks = GTK_LABEL(gtk_label_new("Main queue ticks: 0"));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state->ticks), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  state->timer = dispatch::Timer::make(dispatch::Queue::main(), dispatch::Deadline::in(1), 1.0, 0.05, [state] {
    const std::string text = "Main queue ticks: " + std::to_string(++state->count);
    gtk_label_set_text(state->ticks, text.c_str());
  });
  state->timer->resume();
  // The timer dies with the window, so it never touches a destroyed label.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* state = static_cast<MainWindow*>(data);
                     state->timer->cancel();
                     delete state;
                   }),
                   state);
  gtk_widget_show_all(window);
}

gboolean quitOnSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  gdk_set_allowed_backends("x11");
  dispatch::bindMainQueueToGLib();

  GtkApplication* app = gtk_application_new(APP_BUNDLE_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) { showMainWindow(a); }), nullptr);
  // A polite stop (SIGTERM from a session or a test, Ctrl+C in a terminal) ends the run loop normally.
  g_unix_signal_add(SIGTERM, quitOnSignal, app);
  g_unix_signal_add(SIGINT, quitOnSignal, app);

  // GApplication sees the program name only: the command line belongs to the telemetry.
  char* programOnly[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, programOnly);
  g_object_unref(app);
  return status;
}
