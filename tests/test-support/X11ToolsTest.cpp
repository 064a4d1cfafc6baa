/*
 * Drives a GTK window built in this process through the X11 helpers, as a user would. The window
 * is found by pid and an anchored title pattern, and its name and size are read. A screenshot is
 * then checked, and a click and typed keys are observed through the widgets' own state.
 */
#include "support/X11Tools.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "support/TempDir.h"
#include "support/Wait.h"

namespace x11 = testsupport::x11;
using testsupport::waitUntil;

// An in-process GTK window driven from outside, as a user would: found, measured, photographed, clicked
// and typed into.
TEST(X11Tools, DriveARealWindow) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Support self-test");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* button = gtk_button_new_with_label("Press");
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  int clicks = 0;
  // The + turns the captureless lambda into a plain function pointer for G_CALLBACK; &clicks stays
  // valid because the window is destroyed before the test returns.
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }), &clicks);
  gtk_widget_show_all(window);

  x11::WindowQuery ours;
  ours.pid = getpid();
  ours.name = "^Support self-test$";
  const auto id = x11::waitForWindow(ours);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(x11::windowName(*id), "Support self-test");
  const auto geometry = x11::windowGeometry(*id);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->width, 320);
  EXPECT_EQ(geometry->height, 200);

  testsupport::TempDir dir;
  const std::string png = dir.file("window.png");
  // The check is retried until the picture holds more than one colour, since a window not yet
  // painted would show a single colour.
  ASSERT_TRUE(waitUntil([&] { return x11::screenshot(*id, png) && x11::imageFacts(png)->colours > 1; }));
  const auto facts = x11::imageFacts(png);
  EXPECT_EQ(facts->width, 320);
  EXPECT_EQ(facts->height, 200);

  // The point (160, 50) lies in the upper part of the window, which the expanding button fills;
  // the entry sits at the bottom.
  ASSERT_TRUE(x11::click(*id, 160, 50));
  EXPECT_TRUE(waitUntil([&] { return clicks == 1; }));

  gtk_widget_grab_focus(entry);
  ASSERT_TRUE(x11::activate(*id));
  ASSERT_TRUE(x11::typeText("hi"));
  // Shift+a types 'A', so the entry must read "hiA".
  ASSERT_TRUE(x11::pressKeys("shift+a"));
  EXPECT_TRUE(waitUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hiA"; }));

  gtk_widget_destroy(window);
  EXPECT_TRUE(waitUntil([&] { return !x11::findWindow(ours); }));
}
