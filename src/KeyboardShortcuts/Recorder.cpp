/*
 * Builds the recorder's widget: a RecorderCocoa control alone, or placed after a label in a
 * formRow row. It can also point an already built control at a new name.
 */
#include "KeyboardShortcuts/Recorder.h"

#include <gtk/gtk.h>

#include "KeyboardShortcuts/FormRow.h"

namespace KeyboardShortcuts {
namespace {

RecorderCocoa* controlIn(GtkWidget* body) {
  // The control is the body itself when there is no label; otherwise it is looked for only among
  // the body's direct children, first match.
  if (RecorderCocoa* control = RecorderCocoa::fromWidget(body)) return control;
  if (!body || !GTK_IS_CONTAINER(body)) return nullptr;
  RecorderCocoa* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(body));
  for (GList* child = children; child && !found; child = child->next) {
    found = RecorderCocoa::fromWidget(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

}  // namespace

Recorder::Recorder(Name name, RecorderCocoa::OnChange onChange)
    : name_(std::move(name)), onChange_(std::move(onChange)) {}

Recorder::Recorder(std::string title, Name name, RecorderCocoa::OnChange onChange)
    : name_(std::move(name)), onChange_(std::move(onChange)) {
  // Each body gets its own new label widget, since a widget can have only one parent.
  label_ = [title = std::move(title)] { return gtk_label_new(title.c_str()); };
}

Recorder::Recorder(Name name, RecorderCocoa::OnChange onChange, const std::function<View()>& label)
    : name_(std::move(name)), onChange_(std::move(onChange)), label_(label()) {}

GtkWidget* Recorder::body() const {
  // Name and callback are captured by value, so the View still works after this Recorder is gone.
  View control = [name = name_, onChange = onChange_] { return RecorderCocoa::make(name, onChange).widget(); };
  if (!label_) {
    GtkWidget* widget = control();
    // Shown here, since no row around it shows it.
    gtk_widget_show(widget);
    return widget;
  }
  return formRow(std::move(control), label_)();
}

void Recorder::update(GtkWidget* body) const {
  // Nothing happens when no control is found; the control keeps its original callback.
  if (RecorderCocoa* control = controlIn(body)) control->setShortcutName(name_);
}

}  // namespace KeyboardShortcuts
