// Alerts and the beep as the user gets them: a real dialog on the display, a real X bell.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "AppTestTools.h"
#include "platform/app/Alerts.h"
#include "support/Wait.h"

namespace {

TEST(AlertsTest, AlertTextsAreShownExactlyAsGivenAndTheCallReturnsOnceDismissed) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "owner");
  gtk_widget_show(window);
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));

  apptest::AlertWatcher watcher;
  // Texts that a printf-style call would misread, or crash on.
  platform::app::runAlert("100% sure: %s %n %@", "50%d off", GTK_WINDOW(window));
  platform::app::runAlert("no window", "", nullptr);

  ASSERT_EQ(watcher.seen().size(), 2u);
  EXPECT_EQ(watcher.seen()[0].messageText, "100% sure: %s %n %@");
  EXPECT_EQ(watcher.seen()[0].informativeText, "50%d off");
  EXPECT_EQ(watcher.seen()[0].parentTitle, "owner");
  EXPECT_EQ(watcher.seen()[1].messageText, "no window");
  EXPECT_EQ(watcher.seen()[1].informativeText, "");
  EXPECT_EQ(watcher.seen()[1].parentTitle, "");
  gtk_widget_destroy(window);
}

TEST(AlertsTest, TheBeepRingsTheDisplaysBell) {
  apptest::BellCounter bells;
  ASSERT_TRUE(bells.ok());
  EXPECT_EQ(bells.count(), 0);
  platform::app::beep();
  platform::app::beep();
  EXPECT_EQ(bells.count(), 2);
}

}  // namespace
