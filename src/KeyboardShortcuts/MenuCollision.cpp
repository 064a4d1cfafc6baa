/*
 * Copies a GMenuModel into a plain tree of items, with labels stripped of mnemonics and the
 * application's GTK accelerators turned into key characters and modifier bits. It then searches
 * that tree depth first for an item whose key text and modifiers equal a shortcut's. Only menuView
 * and mainMenu read from GTK; itemMatching works on the copied tree alone.
 */
#include "KeyboardShortcuts/MenuCollision.h"

#include <gtk/gtk.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace KeyboardShortcuts {
namespace {

std::string lowerCased(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  // The root locale lower-cases without language-specific rules, so the result does not depend on
  // the user's locale.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string utf8(gunichar c) {
  // g_unichar_to_utf8 writes at most six bytes and no terminator, so the returned length bounds
  // the string.
  char buffer[8] = {};
  const int length = g_unichar_to_utf8(c, buffer);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// "_Quit" → "Quit", "Save __As" → "Save _As": what the menu shows.
std::string withoutMnemonic(const char* label) {
  std::string out;
  for (const char* p = label; *p; ++p) {
    if (*p == '_') {
      // A lone underscore is dropped; in a doubled one, ++p steps past the first and the second is
      // kept. A trailing underscore sees the terminator and is dropped.
      if (p[1] != '_') continue;
      ++p;
    }
    out += *p;
  }
  return out;
}

bool matches(const MenuItemView::KeyEquivalent& item, const std::optional<std::string>& keyText, std::uint64_t mods) {
  std::string equivalent = item.key;
  std::uint64_t mask = item.modifierMask;
  // Example: an item "Q" with command and a shortcut Command-Shift-Q whose key text is "q". The
  // equivalent becomes "q", the mask gains shift, and both sides match. Without Shift held, "Q"
  // stays as it is and cannot equal "q".
  if (mods & ModifierFlags::shift) {
    const std::string lower = lowerCased(equivalent);
    if (lower != equivalent) {
      equivalent = lower;
      mask |= ModifierFlags::shift;
    }
  }
  // A shortcut with no key text never matches, and the modifiers must be equal, not merely
  // included.
  return keyText && *keyText == equivalent && mods == mask;
}

const MenuItemView* search(const MenuView& menu, const std::optional<std::string>& keyText, std::uint64_t mods) {
  for (const MenuItemView& item : menu) {
    for (const auto& equivalent : item.keyEquivalents) {
      if (matches(equivalent, keyText, mods)) return &item;
    }
    if (const MenuItemView* found = search(item.submenu, keyText, mods)) return found;
  }
  return nullptr;
}

// Empty when there is no application or the item has no action. A target, when present, is folded
// into the detailed action name used to look up the accelerators. Every GLib result is freed
// before returning.
std::vector<MenuItemView::KeyEquivalent> accelsOf(GMenuModel* model, int index, GtkApplication* application) {
  std::vector<MenuItemView::KeyEquivalent> out;
  if (!application) return out;
  gchar* action = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_ACTION, "s", &action)) return out;
  GVariant* target = g_menu_model_get_item_attribute_value(model, index, G_MENU_ATTRIBUTE_TARGET, nullptr);
  gchar* detailed = g_action_print_detailed_name(action, target);
  gchar** accels = gtk_application_get_accels_for_action(application, detailed);
  for (gchar** accel = accels; accel && *accel; ++accel) {
    if (auto equivalent = keyEquivalentOfAccelerator(*accel)) out.push_back(std::move(*equivalent));
  }
  g_strfreev(accels);
  g_free(detailed);
  if (target) g_variant_unref(target);
  g_free(action);
  return out;
}

}  // namespace

const MenuItemView* itemMatching(const MenuView& menu, const Shortcut& shortcut) {
  return search(menu, displayCharacter(shortcut.carbonKeyCode), shortcut.eventModifierFlags().rawValue);
}

std::optional<MenuItemView::KeyEquivalent> keyEquivalentOfAccelerator(const std::string& accelerator) {
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  // gtk_accelerator_parse leaves keyval at 0 when the text does not parse.
  if (keyval == 0) return std::nullopt;

  MenuItemView::KeyEquivalent out;
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) {
    // F1 through F35 map to consecutive characters from U+F704, so F3 gives U+F706.
    out.key = utf8(0xF704 + (keyval - GDK_KEY_F1));
  } else if (const gunichar c = gdk_keyval_to_unicode(keyval)) {
    out.key = utf8(c);
  } else {
    return std::nullopt;
  }
  if (mods & GDK_SHIFT_MASK) out.modifierMask |= ModifierFlags::shift;
  if (mods & GDK_CONTROL_MASK) out.modifierMask |= ModifierFlags::control;
  if (mods & GDK_MOD1_MASK) out.modifierMask |= ModifierFlags::option;
  if (mods & GDK_SUPER_MASK) out.modifierMask |= ModifierFlags::command;
  constexpr auto kOwnFlags = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  // Any other GDK modifier within GDK_MODIFIER_MASK sets kOtherModifier, a bit the four flags
  // above never produce.
  if (mods & ~kOwnFlags & GDK_MODIFIER_MASK) out.modifierMask |= MenuItemView::kOtherModifier;
  return out;
}

MenuView menuView(GMenuModel* model, GtkApplication* application) {
  MenuView out;
  if (!model) return out;
  const int count = g_menu_model_get_n_items(model);
  for (int i = 0; i < count; ++i) {
    MenuItemView item;
    gchar* label = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      item.title = withoutMnemonic(label);
      g_free(label);
    }
    item.keyEquivalents = accelsOf(model, i, application);
    // Submenus and sections both land in submenu, so a section's items appear as children of the
    // item that links it, after any submenu items.
    for (const char* link : {G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION}) {
      if (GMenuModel* linked = g_menu_model_get_item_link(model, i, link)) {
        MenuView children = menuView(linked, application);
        item.submenu.insert(item.submenu.end(), children.begin(), children.end());
        g_object_unref(linked);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// None unless the default GApplication is a GtkApplication that has a menubar.
std::optional<MenuView> mainMenu() {
  GApplication* application = g_application_get_default();
  if (!application || !GTK_IS_APPLICATION(application)) return std::nullopt;
  GMenuModel* menubar = gtk_application_get_menubar(GTK_APPLICATION(application));
  if (!menubar) return std::nullopt;
  return menuView(menubar, GTK_APPLICATION(application));
}

}  // namespace KeyboardShortcuts
