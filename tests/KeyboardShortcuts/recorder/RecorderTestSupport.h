#pragma once
// A settings-like window on the test display: the recorder for "openWindow" with a button right against
// its right edge, the application's main menu (a GtkApplication menubar with
// accelerators), the user defaults in a fresh folder, and the main queue on the GLib loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/RecorderCocoa.h"
#include "support/TempXdg.h"

namespace recordertest {

namespace ks = KeyboardShortcuts;

inline ks::Shortcut shortcut(ks::Key key, std::uint64_t flags) {
  return ks::Shortcut::make(key, ks::ModifierFlags(flags));
}
inline const ks::Shortcut kCtrlAltK =
    shortcut(ks::Key::k, ks::ModifierFlags::control | ks::ModifierFlags::option);
inline const ks::Shortcut kCtrlAltJ =
    shortcut(ks::Key::j, ks::ModifierFlags::control | ks::ModifierFlags::option);

// A GtkApplication (the process's default one) whose menubar is
//   File ▸ _Quit (Ctrl+Q)
//   View ▸ [section] Zoom ▸ Actual Size 100% (Ctrl+Alt+0)
//   Open (no accelerator; action "app.open")
GtkApplication* makeApplicationWithMenu(const std::string& id);

// Where a widget is on the screen (root coordinates of its top left corner) and its size.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
ScreenRect screenRect(GtkWidget* widget);

// A real mouse click at root coordinates, then every resulting event handled.
void clickAt(int x, int y);
void clickCentre(GtkWidget* widget);
// Real key presses (xdotool syntax), then every resulting event handled.
void press(const std::string& keys);

// The entry under the name's key as the defaults file on disk holds it (after writing what is pending).
std::optional<std::string> storedInFile(const ks::Name& name);

class RecorderWindowTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds a window with the recorder and its neighbour, shows it and waits until the recorder takes
  // focus; language: LANGUAGE for the recorder's texts.
  void openWindow(const std::string& language = "en");
  void closeWindow();
  // Clicks the recorder and waits until it records.
  void startRecording();
  bool waitRecording(bool recording);
  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(recorder->widget())); }
  std::string placeholder() const { return gtk_entry_get_placeholder_text(GTK_ENTRY(recorder->widget())); }

  testsupport::TempXdg xdg;
  GtkApplication* application = nullptr;
  const ks::Name name{"openWindow"};
  GtkWidget* window = nullptr;
  ks::RecorderCocoa* recorder = nullptr;
  GtkWidget* neighbour = nullptr;  // a button right against the recorder's right edge, next in the focus chain
  int neighbourClicks = 0;
  std::vector<std::optional<ks::Shortcut>> changes;  // what onChange was told
};

}  // namespace recordertest
