#include "KeyboardShortcuts/FormRow.h"

#include <gtk/gtk.h>

namespace KeyboardShortcuts {
namespace {

constexpr int kLabelSpacing = 8;
constexpr int kRowSpacing = 8;

// The label slot of a row that formRow built, so that the form can give all its labels one width.
GQuark rowLabelQuark() { return g_quark_from_static_string("keyboard-shortcuts-form-row-label"); }

}  // namespace

View formRow(View control, View label) {
  return [control = std::move(control), label = std::move(label)]() -> GtkWidget* {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kLabelSpacing);
    // The label sits at the end of a slot that the form widens to its widest label, so that it stands
    // against its control.
    GtkWidget* slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* labelWidget = label();
    GtkWidget* controlWidget = control();
    gtk_widget_set_valign(slot, GTK_ALIGN_BASELINE);
    gtk_widget_set_valign(labelWidget, GTK_ALIGN_BASELINE);
    gtk_widget_set_valign(controlWidget, GTK_ALIGN_BASELINE);
    gtk_box_pack_end(GTK_BOX(slot), labelWidget, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), slot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), controlWidget, FALSE, FALSE, 0);
    g_object_set_qdata(G_OBJECT(row), rowLabelQuark(), slot);
    gtk_widget_show_all(row);
    return row;
  };
}

View form(std::vector<View> rows) {
  return [rows = std::move(rows)]() -> GtkWidget* {
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
    // One width for all labels: the controls after them then start at one line. The group lives as
    // long as a widget is in it.
    GtkSizeGroup* labels = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    for (const View& view : rows) {
      GtkWidget* row = view();
      if (auto* slot = static_cast<GtkWidget*>(g_object_get_qdata(G_OBJECT(row), rowLabelQuark()))) {
        gtk_size_group_add_widget(labels, slot);
      }
      gtk_widget_set_halign(row, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    }
    g_object_unref(labels);
    gtk_widget_show_all(column);
    return column;
  };
}

}  // namespace KeyboardShortcuts
