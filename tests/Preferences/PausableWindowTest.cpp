// The pausable window on a real display: while paused, clicks and typing never reach its widgets, and
// pointer motion still does; resumed, everything works again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "GuiTestSupport.h"
#include "Preferences/UserInteractionPausableWindow.h"
#include "support/X11Tools.h"
// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace Preferences;

namespace {

// A content view whose button counts clicks and pointer entries. The test reads these counts to
// see which events got past the pause.
struct Form : ViewController {
  GtkWidget* loadView() override {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    button = gtk_button_new_with_label("Press");
    entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_widget_show_all(box);
    // The unary plus turns each captureless lambda into a plain function pointer, which G_CALLBACK
    // needs. The counters are passed by address and live in the Form.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer count) { ++*static_cast<int*>(count); }), &clicks);
    // Returning FALSE lets the crossing event go on to the button's own handlers, so counting does
    // not change how the button behaves.
    g_signal_connect(button, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                       ++*static_cast<int*>(count);
                       return FALSE;
                     }),
                     &entered);
    return box;
  }
  GtkWidget* button = nullptr;
  GtkWidget* entry = nullptr;
  int clicks = 0;
  int entered = 0;
};

}  // namespace

TEST(PausableWindow, DropsInputButNotMotionWhilePaused) {
  UserInteractionPausableWindow window({300, 160});
  auto form = std::make_shared<Form>();
  window.setContentViewController(form);
  window.setTitle("pausable");
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_window_is_active(window.gtkWindow()); }));
  // The entry takes focus before the pause, so typed text would land in it if the keys were not
  // dropped.
  gtk_widget_grab_focus(form->entry);
  ASSERT_TRUE(window.isUserInteractionEnabled());

  window.setUserInteractionEnabled(false);
  // This click lands 5 px inside the entry's left edge, at mid-height, so the pointer rests away
  // from the button before it is counted.
  const auto away = preferencestest::placeInWindow(form->entry);
  ASSERT_TRUE(testsupport::x11::click(preferencestest::xidOf(form->entry), away.x + 5, away.y + away.height / 2));
  // Read only after the pointer has moved onto the entry, so any later rise comes from moving onto
  // the button.
  const int enteredBefore = form->entered;
  ASSERT_TRUE(preferencestest::clickCentreOf(form->button));
  ASSERT_TRUE(testsupport::x11::typeText("abc"));
  // These checks expect nothing to happen, so there is no condition to wait for. Pumping for half
  // a second gives the X server time to deliver the synthetic events first.
  testsupport::pumpFor(0.5);
  EXPECT_EQ(form->clicks, 0);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(form->entry)), "");
  EXPECT_GT(form->entered, enteredBefore) << "moving the pointer onto the button still reaches it";

  window.setUserInteractionEnabled(true);
  ASSERT_TRUE(preferencestest::clickCentreOf(form->button, 4));
  // Polled, because the synthetic click reaches the button asynchronously.
  EXPECT_TRUE(testsupport::waitUntil([&] { return form->clicks == 1; }));
  gtk_widget_grab_focus(form->entry);
  ASSERT_TRUE(testsupport::x11::typeText("abc"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(form->entry))) == "abc"; }));
}

// Pure classification, with no window. Only key and button presses and releases, and motion while
// a button is held, count as interaction. Plain motion, crossing, focus and expose events do not.
TEST(PausableWindow, KnowsWhichEventsAreUserInteraction) {
  struct Case {
    int type;
    unsigned state;
    bool interaction;
  };
  const Case cases[] = {
      {KeyPress, 0, true},        {KeyRelease, 0, true},    {ButtonPress, 0, true},
      {ButtonRelease, 0, true},   {MotionNotify, 0, false}, {MotionNotify, Button1Mask, true},
      {MotionNotify, Button3Mask, true}, {EnterNotify, 0, false}, {LeaveNotify, 0, false},
      {FocusIn, 0, false},        {Expose, 0, false},
  };
  for (const auto& c : cases) {
    // Zero-initialised, so every field the case does not set is 0. The state is written only for
    // motion events, the one type whose result here depends on it.
    XEvent event{};
    event.type = c.type;
    if (c.type == MotionNotify) event.xmotion.state = c.state;
    EXPECT_EQ(UserInteractionPausableWindow::isUserInteractionEvent(event), c.interaction) << "type " << c.type;
  }
}

TEST(PausableWindow, ItsToolbarOffersNoContextMenu) {
  UserInteractionPausableWindow window({300, 160});
  window.setToolbar(std::make_shared<Toolbar>("test"));
  gboolean handled = FALSE;
  // The handler's return value is written to handled. TRUE means the toolbar's context-menu
  // request was consumed.
  g_signal_emit_by_name(window.toolbar()->widget(), "popup-context-menu", 10, 10, 3, &handled);
  EXPECT_TRUE(handled);
}
