#pragma once
// Whether a menu item of the application already answers to a shortcut. The application's main menu is
// the menubar model of the default GtkApplication (gtk_application_set_menubar; the application may keep
// the bar itself hidden and show the model elsewhere); an item's key equivalents are the accelerators
// the application holds for the item's action.
//
// An item matches when one of its key equivalents reads as the shortcut's key text (Shortcut.h's
// displayCharacter) and its modifiers are exactly the shortcut's. An upper-case key equivalent implies
// Shift when the shortcut holds Shift. Keys without a printable text compare by the characters menus
// give them (F1 … F35 as U+F704 …), which never equal a key's display text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KeyboardShortcuts/Shortcut.h"

typedef struct _GMenuModel GMenuModel;
typedef struct _GtkApplication GtkApplication;

namespace KeyboardShortcuts {

struct MenuItemView {
  struct KeyEquivalent {
    std::string key;                 // the character, as menus show it
    std::uint64_t modifierMask = 0;  // ModifierFlags bits; modifiers without a flag of their own set kOtherModifier
  };
  static constexpr std::uint64_t kOtherModifier = std::uint64_t(1) << 40;

  std::string title;  // as the user reads it, without mnemonic underscores
  std::vector<KeyEquivalent> keyEquivalents;
  std::vector<MenuItemView> submenu;  // a submenu, or the items of a section
};
using MenuView = std::vector<MenuItemView>;

// The first matching item, depth first, an item before its own submenu; nullptr when none matches.
const MenuItemView* itemMatching(const MenuView& menu, const Shortcut& shortcut);

// The items of a menu model, with the application's accelerators for their actions.
MenuView menuView(GMenuModel* model, GtkApplication* application);
// The application's main menu; none when there is no GtkApplication or it has no menubar.
std::optional<MenuView> mainMenu();
// The key equivalent of a GTK accelerator ("<Primary>q"); none when it does not parse or its key has no
// character.
std::optional<MenuItemView::KeyEquivalent> keyEquivalentOfAccelerator(const std::string& accelerator);

}  // namespace KeyboardShortcuts
