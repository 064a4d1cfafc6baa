#pragma once
// Menu items that show a named shortcut as their accelerator. A menu item of a GMenu model is named by
// the application and the detailed action it activates ("app.open", "win.zoom::in"); its accelerator is
// the one the application holds for that action, which the menus built from the model show and answer
// to. For client code: the application itself binds nothing.
#include <optional>
#include <string>

#include "KeyboardShortcuts/Name.h"
#include "KeyboardShortcuts/Shortcut.h"

typedef struct _GtkApplication GtkApplication;

namespace KeyboardShortcuts {

struct MenuItem {
  GtkApplication* application = nullptr;
  std::string detailedAction;
};

// With a name: the item shows the name's shortcut now, and every shortcut stored for the name later
// (none once it is cleared). With none: the item shows no accelerator. Either way the item stops
// following the name it was bound to before. The binding ends with the application.
void bindShortcut(const MenuItem& item, const std::optional<Name>& name);

// Sets the item's accelerator from the shortcut (none removes it). Called on another thread than the
// main thread, it does so later, on the main queue.
void applyShortcut(const MenuItem& item, const std::optional<Shortcut>& shortcut);

// The GTK accelerator of a shortcut as a menu item shows it ("<Super>k", "<Shift><Control>F5"); empty
// when the shortcut has no menu key equivalent.
std::string acceleratorOf(const Shortcut& shortcut);

}  // namespace KeyboardShortcuts
