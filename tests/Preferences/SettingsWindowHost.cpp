// A program that opens a settings window with two panes and runs until SIGTERM: the frame tests start
// it twice to see the window come back where it was left.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "FixedPane.h"
#include "Preferences/SettingsWindowController.h"
#include "platform/dispatch/Dispatch.h"

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  platform::dispatch::bindMainQueueToGLib();

  auto* controller = new Preferences::SettingsWindowController(
      {preferencestest::fixedPane("first", "First", {480, 240}), preferencestest::fixedPane("second", "Second", {360, 160})},
      Preferences::Settings::Style::toolbarItems, true, false);
  controller->show();
  std::printf("shown\n");
  std::fflush(stdout);

  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  delete controller;
  return 0;
}
