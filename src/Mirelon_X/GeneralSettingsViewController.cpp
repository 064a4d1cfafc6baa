#include "Mirelon_X/GeneralSettingsViewController.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "KeyboardShortcuts/RecorderCocoa.h"
#include "Mirelon_X/GlobalShortcutAction.h"

namespace Mirelon_X {

GtkWidget* GeneralSettingsViewController::loadView() {
  nib_.emplace(Storyboard::named(kNibName));
  GObject* label = nib_->object("openWindowRecorderLabel");
  openWindowRecorderLabel_ = label && GTK_IS_WIDGET(label) ? GTK_WIDGET(label) : nullptr;
  GObject* view = nib_->object("view");
  return view && GTK_IS_WIDGET(view) ? GTK_WIDGET(view) : nullptr;
}

void GeneralSettingsViewController::viewDidLoad() {
  SettingsPane::viewDidLoad();
  setPreferredContentSize(kPreferredContentSize);

  auto& recorder = KeyboardShortcuts::RecorderCocoa::make(openWindowShortcutName());
  openWindowRecorder_ = &recorder;
  GtkWidget* recorderWidget = recorder.widget();
  gtk_widget_show(recorderWidget);

  GtkWidget* row = openWindowRecorderLabel_ ? gtk_widget_get_parent(openWindowRecorderLabel_) : nullptr;
  if (!row || !GTK_IS_BOX(row) ||
      gtk_orientable_get_orientation(GTK_ORIENTABLE(row)) != GTK_ORIENTATION_HORIZONTAL) {
    // An interface file without the label's row still gets a working recorder.
    g_warning("the General pane's label is not in a row; the shortcut recorder goes below it");
    if (GTK_IS_CONTAINER(view())) gtk_container_add(GTK_CONTAINER(view()), recorderWidget);
    return;
  }
  // Right of the label, the gap apart, whatever the label says; both centred on one line: the label
  // spans the row's height with its text in the middle, and the recorder sits in the row's middle.
  gtk_box_pack_start(GTK_BOX(row), recorderWidget, FALSE, FALSE, 0);
  int labelPosition = 0;
  gtk_container_child_get(GTK_CONTAINER(row), openWindowRecorderLabel_, "position", &labelPosition, nullptr);
  gtk_box_reorder_child(GTK_BOX(row), recorderWidget, labelPosition + 1);
  gtk_widget_set_margin_start(recorderWidget, std::max(0, kLabelRecorderGap - gtk_box_get_spacing(GTK_BOX(row))));
  gtk_widget_set_margin_end(openWindowRecorderLabel_, 0);
  gtk_widget_set_valign(openWindowRecorderLabel_, GTK_ALIGN_FILL);
  if (GTK_IS_LABEL(openWindowRecorderLabel_)) gtk_label_set_yalign(GTK_LABEL(openWindowRecorderLabel_), 0.5f);
  gtk_widget_set_valign(recorderWidget, GTK_ALIGN_CENTER);
}

void GeneralSettingsViewController::setPreferredContentSize(Preferences::Size size) {
  preferredContentSize_ = size;
  // The settings window takes the pane's natural size as its content size.
  gtk_widget_set_size_request(view(), size.width, size.height);
}

}  // namespace Mirelon_X
