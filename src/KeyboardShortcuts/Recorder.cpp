#include "KeyboardShortcuts/Recorder.h"

#include <gtk/gtk.h>

namespace KeyboardShortcuts {
namespace {

constexpr int kLabelSpacing = 8;

RecorderCocoa* controlIn(GtkWidget* body) {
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
  label_ = [title = std::move(title)] { return gtk_label_new(title.c_str()); };
}

Recorder::Recorder(Name name, RecorderCocoa::OnChange onChange, const std::function<View()>& label)
    : name_(std::move(name)), onChange_(std::move(onChange)), label_(label()) {}

GtkWidget* Recorder::body() const {
  GtkWidget* control = RecorderCocoa::make(name_, onChange_).widget();
  GtkWidget* label = label_ ? label_() : nullptr;
  if (!label) {
    gtk_widget_show(control);
    return control;
  }
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kLabelSpacing);
  gtk_widget_set_valign(label, GTK_ALIGN_BASELINE);
  gtk_widget_set_valign(control, GTK_ALIGN_BASELINE);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), control, FALSE, FALSE, 0);
  gtk_widget_show_all(row);
  return row;
}

void Recorder::update(GtkWidget* body) const {
  if (RecorderCocoa* control = controlIn(body)) control->setShortcutName(name_);
}

}  // namespace KeyboardShortcuts
