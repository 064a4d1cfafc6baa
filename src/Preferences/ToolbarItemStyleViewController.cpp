/*
 * Supplies the toolbar's items for the toolbar-item style. itemIdentifiers lists one identifier
 * per pane in pane order, and makeToolbarItem builds a toggle button for the pane found by
 * identifier. selectPane moves the toolbar's selection to a pane's item. A click reaches
 * toolbarItemSelected through a weak reference and is passed to the delegate as an animated
 * activation, unless the toolbar itself caused it. Clicks only arrive when the controller is owned
 * by a shared_ptr, since weak_from_this is empty otherwise.
 */
#include "Preferences/ToolbarItemStyleViewController.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Preferences {

ToolbarItemStyleViewController::ToolbarItemStyleViewController(std::shared_ptr<Toolbar> toolbar,
                                                               std::vector<std::shared_ptr<SettingsPane>> panes)
    : toolbar_(std::move(toolbar)), panes_(std::move(panes)) {}

std::vector<std::string> ToolbarItemStyleViewController::itemIdentifiers() const {
  std::vector<std::string> identifiers;
  for (const auto& pane : panes_) identifiers.push_back(toolbarItemIdentifier(*pane));
  return identifiers;
}

GtkToolItem* ToolbarItemStyleViewController::makeToolbarItem(const Settings::PaneIdentifier& identifier) {
  // The first pane whose identifier matches is used. An unknown identifier returns no item, which
  // the toolbar skips.
  const auto pane = std::find_if(panes_.begin(), panes_.end(),
                                 [&](const auto& p) { return p->preferencePaneIdentifier() == identifier; });
  if (pane == panes_.end()) return nullptr;

  const Image icon = (*pane)->toolbarItemIcon();
  // A pane without an icon still gets an image widget, an empty one.
  GtkWidget* image = icon.isEmpty() ? gtk_image_new() : gtk_image_new_from_icon_name(icon.iconName.c_str(), GTK_ICON_SIZE_LARGE_TOOLBAR);
  gtk_widget_show(image);
  // A toggle button lets the toolbar's showSelection mark the displayed pane. It is returned
  // floating, and the toolbar sinks it when inserting.
  GtkToolItem* item = gtk_toggle_tool_button_new();
  gtk_tool_button_set_icon_widget(GTK_TOOL_BUTTON(item), image);
  gtk_tool_button_set_label(GTK_TOOL_BUTTON(item), (*pane)->preferencePaneTitle().c_str());
  // Titles are shown literally, so an underscore in a title is not taken as a mnemonic.
  gtk_tool_button_set_use_underline(GTK_TOOL_BUTTON(item), FALSE);
  setToolbarItemIdentifier(item, identifier.rawValue());
  if (!icon.accessibilityDescription.empty()) {
    // The accessible description is set only when the icon has one.
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(item)), icon.accessibilityDescription.c_str());
  }

  // The item may outlive this controller (the toolbar keeps it): it reaches the controller weakly.
  auto* controller = new std::weak_ptr<ToolbarItemStyleViewController>(weak_from_this());
  // The unary + turns the captureless lambda into a plain function pointer for GLib. Once the
  // controller is gone, lock() fails and a click does nothing.
  g_signal_connect_data(item, "clicked", G_CALLBACK(+[](GtkToolButton* button, gpointer data) {
                          if (auto self = static_cast<std::weak_ptr<ToolbarItemStyleViewController>*>(data)->lock()) {
                            self->toolbarItemSelected(GTK_TOOL_ITEM(button));
                          }
                        }),
                        controller,
                        [](gpointer data, GClosure*) {
                          // This destroy notify runs when the handler is disconnected or the item
                          // is finalized, freeing the heap weak_ptr made above.
                          delete static_cast<std::weak_ptr<ToolbarItemStyleViewController>*>(data);
                        },
                        GConnectFlags(0));
  return item;
}

void ToolbarItemStyleViewController::selectPane(std::size_t index) {
  if (index >= panes_.size()) {
    // An index outside the panes only warns, leaving the selection as it was.
    g_warning("no settings pane at position %zu to select", index);
    return;
  }
  toolbar_->setSelectedItemIdentifier(toolbarItemIdentifier(*panes_[index]));
}

void ToolbarItemStyleViewController::toolbarItemSelected(GtkToolItem* item) {
  if (toolbar_->isUpdatingSelection()) return;  // the toolbar showing the selection, not the user
  const auto delegate = this->delegate();
  if (!delegate) {
    // Clicking toggled the item; without a delegate nothing changes, so show the selection as it was.
    toolbar_->setSelectedItemIdentifier(toolbar_->selectedItemIdentifier());
    return;
  }
  // The item's identifier is turned back into the pane identifier, and true asks for the animated
  // change.
  delegate->activatePane(Settings::PaneIdentifier(toolbarItemIdentifier(item)), true);
}

}  // namespace Preferences
