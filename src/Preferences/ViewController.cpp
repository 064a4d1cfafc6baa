/*
 * Builds a controller's widget on first request, using an empty vertical box when loadView gives
 * none, keeps its own reference until destruction and runs viewDidLoad once afterwards.
 */
#include "Preferences/ViewController.h"

#include <gtk/gtk.h>

namespace Preferences {

ViewController::~ViewController() {
  if (view_) g_object_unref(view_);
}

GtkWidget* ViewController::view() {
  if (!view_) {
    GtkWidget* made = loadView();
    if (!made) made = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);  // a controller always has a view
    view_ = GTK_WIDGET(g_object_ref_sink(made));
    viewDidLoad();
  }
  return view_;
}

GActionGroup* ViewController::supplementalTargetForAction(std::string_view) { return nullptr; }

}  // namespace Preferences
