/*
 * Wraps a GtkToolbar that it owns through a sunk reference. reloadItems empties the toolbar and
 * rebuilds it from the delegate's default identifiers, making flexible spaces itself and asking
 * the delegate for the rest. Each item is tagged with its identifier as object data. The selection
 * is a stored identifier that showSelection copies onto the toggle buttons the delegate calls
 * selectable, with updatingSelection_ raised meanwhile. The delegate is held weakly, and once it
 * is gone reloadItems leaves the toolbar empty.
 */
#include "Preferences/Toolbar.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Preferences {
namespace {

// This is the object-data key holding each item's identifier as a string that the item owns.
constexpr const char* kIdentifierKey = "preferences-toolbar-item-identifier";

}  // namespace

std::string toolbarItemIdentifier(GtkToolItem* item) {
  const auto* identifier = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdentifierKey));
  // An item never tagged reads as "", the same as one tagged with an empty identifier.
  return identifier ? identifier : "";
}

void setToolbarItemIdentifier(GtkToolItem* item, std::string_view identifier) {
  // g_strndup copies exactly size bytes, because a string_view need not end in a null byte. g_free
  // releases the copy when the data is replaced or the item is finalized.
  g_object_set_data_full(G_OBJECT(item), kIdentifierKey, g_strndup(identifier.data(), identifier.size()), g_free);
}

Toolbar::Toolbar(std::string identifier)
    : identifier_(std::move(identifier)), widget_(GTK_TOOLBAR(g_object_ref_sink(gtk_toolbar_new()))) {
  gtk_widget_set_name(GTK_WIDGET(widget_), identifier_.c_str());
  gtk_toolbar_set_style(widget_, GTK_TOOLBAR_BOTH);
  gtk_widget_show(GTK_WIDGET(widget_));
}

Toolbar::~Toolbar() { g_object_unref(widget_); }

bool Toolbar::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(widget_)); }

void Toolbar::setVisible(bool visible) { gtk_widget_set_visible(GTK_WIDGET(widget_), visible); }

void Toolbar::reloadItems() {
  GList* old = gtk_container_get_children(GTK_CONTAINER(widget_));
  // The child list is a copy, so removing while walking it is sound. Removal drops the toolbar's
  // reference on each item, so items nobody else holds are destroyed.
  for (GList* child = old; child; child = child->next) gtk_container_remove(GTK_CONTAINER(widget_), GTK_WIDGET(child->data));
  g_list_free(old);

  const auto delegate = delegate_.lock();
  if (!delegate) return;
  for (const auto& identifier : delegate->toolbarDefaultItemIdentifiers(*this)) {
    GtkToolItem* item = nullptr;
    if (identifier == kToolbarFlexibleSpaceItemIdentifier) {
      item = gtk_separator_tool_item_new();
      gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(item), FALSE);
      // An undrawn separator that expands takes up the free room, pushing later items to the far
      // end.
      gtk_tool_item_set_expand(item, TRUE);
    } else {
      item = delegate->toolbarItemForItemIdentifier(*this, identifier, true);
    }
    // A delegate may give no item; that identifier is skipped, so itemIdentifiers can be shorter
    // than the defaults.
    if (!item) continue;
    // Items are re-tagged here, so each inserted item carries the identifier it was asked for,
    // whatever the delegate set.
    setToolbarItemIdentifier(item, identifier);
    gtk_widget_show(GTK_WIDGET(item));
    // Inserting at -1 appends, keeping the delegate's order.
    gtk_toolbar_insert(widget_, item, -1);
  }
  // New toggle buttons start inactive; this applies the stored selection to them.
  showSelection();
}

std::vector<std::string> Toolbar::itemIdentifiers() const {
  std::vector<std::string> identifiers;
  const int count = gtk_toolbar_get_n_items(widget_);
  for (int i = 0; i < count; ++i) identifiers.push_back(toolbarItemIdentifier(gtk_toolbar_get_nth_item(widget_, i)));
  return identifiers;
}

GtkToolItem* Toolbar::itemWithIdentifier(std::string_view identifier) const {
  const int count = gtk_toolbar_get_n_items(widget_);
  for (int i = 0; i < count; ++i) {
    GtkToolItem* item = gtk_toolbar_get_nth_item(widget_, i);
    // Only the first match is found, so a later item with a duplicate identifier is never
    // returned.
    if (toolbarItemIdentifier(item) == identifier) return item;
  }
  return nullptr;
}

void Toolbar::setSelectedItemIdentifier(std::optional<std::string> identifier) {
  selected_ = std::move(identifier);
  showSelection();
}

void Toolbar::showSelection() {
  const auto delegate = delegate_.lock();
  const auto selectable = delegate ? delegate->toolbarSelectableItemIdentifiers(*this) : std::vector<std::string>{};
  // Setting a toggle active makes the button report a click, and handlers check
  // isUpdatingSelection to tell these clicks from the user's.
  updatingSelection_ = true;
  const int count = gtk_toolbar_get_n_items(widget_);
  for (int i = 0; i < count; ++i) {
    GtkToolItem* item = gtk_toolbar_get_nth_item(widget_, i);
    const auto identifier = toolbarItemIdentifier(item);
    if (!GTK_IS_TOGGLE_TOOL_BUTTON(item) ||
        std::find(selectable.begin(), selectable.end(), identifier) == selectable.end()) {
      continue;
    }
    // Items that are not selectable toggles are left alone. For selectable {"general", "advanced"}
    // with "advanced" selected, general turns off and advanced on; with no selection, both turn
    // off.
    gtk_toggle_tool_button_set_active(GTK_TOGGLE_TOOL_BUTTON(item), selected_ && *selected_ == identifier);
  }
  updatingSelection_ = false;
}

}  // namespace Preferences
