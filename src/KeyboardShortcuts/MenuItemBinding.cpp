/*
 * Keeps the accelerators of a GtkApplication's detailed actions in step with stored named
 * shortcuts. bindShortcut sets the name's current shortcut, then observes shortcut-change
 * notifications to set it again whenever that name's shortcut changes. The observer tokens of each
 * application sit in an ItemObservations attached to the GtkApplication through ObjectAssociation,
 * keyed by detailed action. Rebinding an action therefore ends its earlier observer, and
 * finalising the application ends them all. applyShortcut moves to the main queue when called from
 * another thread, and acceleratorOf builds the GTK accelerator string.
 */
#include "KeyboardShortcuts/MenuItemBinding.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/ObjectAssociation.h"
#include "platform/dispatch/Dispatch.h"

namespace KeyboardShortcuts {
namespace {

using platform::notifications::NotificationCenter;
using platform::notifications::ObserverToken;

// The observations of an application's bound items, by detailed action. Going away (the application is
// finalised) ends them.
class ItemObservations {
 public:
  ItemObservations() = default;
  // Not copyable: a copy would hold the same tokens, and both destructors would remove the same
  // observers.
  ItemObservations(const ItemObservations&) = delete;
  ItemObservations& operator=(const ItemObservations&) = delete;
  ~ItemObservations() {
    // Runs when the application's association releases the last shared_ptr, so each observer is
    // removed at finalisation.
    for (const auto& [action, token] : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
  }

  // Replaces the item's observation (ending the one before) or, with the zero token, removes it.
  void set(const std::string& action, ObserverToken token) {
    // The earlier observer is removed first, so an action never follows two names; a zero token
    // stops after this removal.
    if (auto it = tokens_.find(action); it != tokens_.end()) {
      NotificationCenter::defaultCenter().removeObserver(it->second);
      tokens_.erase(it);
    }
    if (token) tokens_[action] = token;
  }

 private:
  std::map<std::string, ObserverToken> tokens_;
};

using ObservationsRef = std::shared_ptr<ItemObservations>;

const ObjectAssociation<ObservationsRef>& observationsAssociation() {
  // Never deleted, so the quark key stays valid for as long as any application still holds a value
  // under it.
  static const auto* association = new ObjectAssociation<ObservationsRef>(AssociationPolicy::retainNonatomic);
  return *association;
}

ItemObservations& observationsOf(GtkApplication* application) {
  const auto& association = observationsAssociation();
  // The first call for an application creates an empty record.
  if (ObservationsRef* existing = association.get(G_OBJECT(application))) return **existing;
  association.set(G_OBJECT(application), std::make_shared<ItemObservations>());
  // set stores a heap copy owned by the object, so the reference is read back from the
  // association, not from a local.
  return **association.get(G_OBJECT(application));
}

guint keyvalOfMenuKeyEquivalent(const std::string& equivalent) {
  // Only the first UTF-8 character counts: invalid (-1) or incomplete (-2) input, or an empty
  // string (0), gives 0, meaning no accelerator.
  const gunichar c = g_utf8_get_char_validated(equivalent.c_str(), static_cast<gssize>(equivalent.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) return 0;
  // The offset from the range start picks the key: 0xF708 gives GDK_KEY_F1 + 4, which is F5.
  if (c >= 0xF704 && c <= 0xF726) return GDK_KEY_F1 + (c - 0xF704);  // F1 … F35
  return gdk_unicode_to_keyval(c);
}

void setAccelerator(const MenuItem& item, const std::optional<Shortcut>& shortcut) {
  const std::string accelerator = shortcut ? acceleratorOf(*shortcut) : std::string();
  // GTK takes a NULL-terminated list; an empty accelerator passes only the terminator, which
  // removes the action's accelerators.
  const gchar* accels[] = {accelerator.empty() ? nullptr : accelerator.c_str(), nullptr};
  gtk_application_set_accels_for_action(item.application, item.detailedAction.c_str(), accels);
}

}  // namespace

std::string acceleratorOf(const Shortcut& shortcut) {
  const guint keyval = keyvalOfMenuKeyEquivalent(shortcut.menuKeyEquivalent());
  if (keyval == 0) return {};
  const ModifierFlags flags = shortcut.eventModifierFlags();
  guint mods = 0;
  if (flags.contains(ModifierFlags::shift)) mods |= GDK_SHIFT_MASK;
  if (flags.contains(ModifierFlags::control)) mods |= GDK_CONTROL_MASK;
  if (flags.contains(ModifierFlags::option)) mods |= GDK_MOD1_MASK;
  if (flags.contains(ModifierFlags::command)) mods |= GDK_SUPER_MASK;
  // gtk_accelerator_name returns newly allocated memory, so it is copied and then freed with
  // g_free.
  gchar* name = gtk_accelerator_name(keyval, GdkModifierType(mods));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

void applyShortcut(const MenuItem& item, const std::optional<Shortcut>& shortcut) {
  if (!item.application) return;
  if (!platform::dispatch::Queue::isMainThread()) {
    // The reference keeps the application alive until the queued block has set the accelerator;
    // the block drops it afterwards.
    g_object_ref(item.application);
    platform::dispatch::Queue::main().async([item, shortcut] {
      setAccelerator(item, shortcut);
      g_object_unref(item.application);
    });
    return;
  }
  setAccelerator(item, shortcut);
}

void bindShortcut(const MenuItem& item, const std::optional<Name>& name) {
  if (!item.application) return;
  ItemObservations& observations = observationsOf(item.application);
  // Without a name the accelerator is cleared and the earlier observation of this action ends.
  if (!name) {
    applyShortcut(item, std::nullopt);
    observations.set(item.detailedAction, {});
    return;
  }
  applyShortcut(item, getShortcut(*name));
  // The observation ends with the application's ItemObservations, so it may hold the item as it is.
  const ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      kShortcutByNameDidChange, nullptr,
      [item, bound = *name](const platform::notifications::Notification& notification) {
        const auto changed = nameFromNotification(notification);
        // getShortcut reads the store again, so a cleared shortcut yields nullopt and removes the
        // accelerator.
        if (changed && changed->rawValue == bound.rawValue) applyShortcut(item, getShortcut(bound));
      });
  observations.set(item.detailedAction, token);
}

}  // namespace KeyboardShortcuts
