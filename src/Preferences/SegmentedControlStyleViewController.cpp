/*
 * Builds the segmented-style toolbar control: one toggle button per pane, packed in a linked,
 * homogeneous box sized from the measured titles. A click on a segment or an overflow menu entry
 * reaches the delegate by pane position, which is stored on each widget under one data key.
 * selectPane then sets the toggles to match, with a flag so that the "clicked" signals it causes
 * are not taken for the user's. Handlers reach the controller through weak_from_this, so the
 * controller must be owned by a shared_ptr before loadView or makeToolbarItem runs.
 */
#include "Preferences/SegmentedControlStyleViewController.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "Preferences/Toolbar.h"

namespace Preferences {
namespace {

constexpr const char* kSegmentKey = "preferences-segment";

using WeakController = std::weak_ptr<SegmentedControlStyleViewController>;

// Connects a handler that reaches the controller weakly: the widgets may outlive it.
void connectWeakly(gpointer instance, const char* signal, GCallback callback, WeakController controller) {
  // Each connection owns a heap copy of the weak pointer, which the destroy notify deletes when
  // the handler is disconnected or the widget is finalized.
  g_signal_connect_data(instance, signal, callback, new WeakController(std::move(controller)),
                        [](gpointer data, GClosure*) { delete static_cast<WeakController*>(data); }, GConnectFlags(0));
}

std::size_t segmentOf(gpointer widget) {
  // A widget without the key reads back as 0, the first pane's position.
  return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kSegmentKey));
}

}  // namespace

SegmentedControlStyleViewController::SegmentedControlStyleViewController(std::vector<std::shared_ptr<SettingsPane>> panes)
    : panes_(std::move(panes)) {}

Size SegmentedControlStyleViewController::segmentSize(const std::vector<Size>& titleSizes) {
  Size widest{0, 0};
  for (const auto& size : titleSizes) widest = {std::max(widest.width, size.width), std::max(widest.height, size.height)};
  // For example, titles of 60×17 and 80×15 give a widest 80×17, so every segment is 116×29; with
  // no titles it is 36×12.
  return {widest.width + 36, widest.height + 12};
}

Size SegmentedControlStyleViewController::controlSize(std::size_t count, Size segment) {
  const int n = static_cast<int>(count);
  // For example, three segments of 116×29 give 3×116 + 3 + 1 = 352 wide and 29 high.
  return {n * segment.width + n + 1, segment.height};
}

GtkWidget* SegmentedControlStyleViewController::loadView() {
  GtkWidget* control = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_name(control, kSegmentedControlIdentifier);
  gtk_style_context_add_class(gtk_widget_get_style_context(control), GTK_STYLE_CLASS_LINKED);
  gtk_box_set_homogeneous(GTK_BOX(control), TRUE);
  gtk_widget_set_valign(control, GTK_ALIGN_CENTER);

  std::vector<GtkWidget*> segments;
  std::vector<Size> titleSizes;
  for (std::size_t i = 0; i < panes_.size(); ++i) {
    const std::string title = panes_[i]->preferencePaneTitle();
    GtkWidget* segment = gtk_toggle_button_new_with_label(title.c_str());
    // The position is stored on the widget so that one shared handler can tell which segment was
    // clicked.
    g_object_set_data(G_OBJECT(segment), kSegmentKey, GSIZE_TO_POINTER(i));
    // Measured in the font the segment draws its title with.
    PangoLayout* layout = gtk_widget_create_pango_layout(segment, title.c_str());
    Size measured;
    pango_layout_get_pixel_size(layout, &measured.width, &measured.height);
    g_object_unref(layout);
    titleSizes.push_back(measured);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // needs.
    connectWeakly(segment, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                          if (auto self = static_cast<WeakController*>(data)->lock()) {
                            self->segmentedControlAction(segmentOf(button));
                          }
                        }),
                        weak_from_this());
    gtk_widget_show(segment);
    gtk_box_pack_start(GTK_BOX(control), segment, TRUE, TRUE, 0);
    segments.push_back(segment);
  }
  const Size segment = segmentSize(titleSizes);
  const Size whole = controlSize(panes_.size(), segment);
  // Size requests are set only after every title has been measured, because every segment takes
  // the widest title's size.
  for (GtkWidget* s : segments) gtk_widget_set_size_request(s, segment.width, segment.height);
  gtk_widget_set_size_request(control, whole.width, whole.height);
  return control;
}

std::vector<std::string> SegmentedControlStyleViewController::itemIdentifiers() const {
  return {kToolbarFlexibleSpaceItemIdentifier, kSegmentedControlItemIdentifier, kToolbarFlexibleSpaceItemIdentifier};
}

GtkToolItem* SegmentedControlStyleViewController::makeToolbarItem(const Settings::PaneIdentifier& identifier) {
  if (identifier.rawValue() != kSegmentedControlItemIdentifier) return nullptr;
  GtkToolItem* group = gtk_tool_item_new();
  // The same control serves every item made here, so it is first taken out of any earlier tool
  // item before it is added to this one.
  GtkWidget* control = view();
  if (GtkWidget* parent = gtk_widget_get_parent(control)) gtk_container_remove(GTK_CONTAINER(parent), control);
  gtk_widget_show(control);
  gtk_container_add(GTK_CONTAINER(group), control);
  // When the toolbar overflows, GTK asks for a menu proxy. Returning TRUE after setting one makes
  // the overflow menu list the panes; FALSE, once the controller is gone, leaves GTK's default.
  connectWeakly(group, "create-menu-proxy", G_CALLBACK(+[](GtkToolItem* item, gpointer data) -> gboolean {
                        auto self = static_cast<WeakController*>(data)->lock();
                        if (!self) return FALSE;
                        gtk_tool_item_set_proxy_menu_item(item, kSegmentedControlItemIdentifier,
                                                          self->makeMenuFormRepresentation());
                        return TRUE;
                      }),
                      weak_from_this());
  return group;
}

GtkWidget* SegmentedControlStyleViewController::makeMenuFormRepresentation() {
  // The proxy is labelled with the selected pane's title, or with an empty label when the
  // selection lies outside the panes.
  const std::string selectedTitle =
      selectedSegment_ < panes_.size() ? panes_[selectedSegment_]->preferencePaneTitle() : std::string();
  GtkWidget* proxy = gtk_menu_item_new_with_label(selectedTitle.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (std::size_t i = 0; i < panes_.size(); ++i) {
    const std::string title = panes_[i]->preferencePaneTitle();
    GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
    // A pane titled "General" gives the entry name "segment-General".
    gtk_widget_set_name(entry, (kSegmentItemIdentifierPrefix + title).c_str());
    g_object_set_data(G_OBJECT(entry), kSegmentKey, GSIZE_TO_POINTER(i));
    connectWeakly(entry, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                          if (auto self = static_cast<WeakController*>(data)->lock()) self->segmentedControlMenuAction(item);
                        }),
                        weak_from_this());
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(proxy), menu);
  return proxy;
}

void SegmentedControlStyleViewController::selectPane(std::size_t index) {
  if (index >= panes_.size()) {
    g_warning("no settings pane at position %zu to select", index);
    return;
  }
  selectedSegment_ = index;
  GList* segments = gtk_container_get_children(GTK_CONTAINER(view()));
  // Setting a toggle's state emits "clicked"; while this flag is set, segmentedControlAction
  // ignores those signals.
  updatingSelection_ = true;
  for (GList* s = segments; s; s = s->next) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s->data), segmentOf(s->data) == index);
  }
  updatingSelection_ = false;
  g_list_free(segments);
}

void SegmentedControlStyleViewController::segmentedControlAction(std::size_t selectedSegment) {
  if (updatingSelection_) return;  // showing the selection, not the user
  const auto delegate = this->delegate();
  if (!delegate) {
    selectPane(selectedSegment_);  // the click toggled a segment; show the selection as it was
    return;
  }
  // The segment's toggle is not corrected here: the delegate's activation calls back selectPane,
  // which makes only this segment active.
  delegate->activatePane(selectedSegment, true);
}

void SegmentedControlStyleViewController::segmentedControlMenuAction(GtkMenuItem* item) {
  const auto delegate = this->delegate();
  if (delegate) delegate->activatePane(segmentOf(item), true);
}

}  // namespace Preferences
