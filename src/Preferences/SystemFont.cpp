#include "Preferences/SystemFont.h"

#include <gtk/gtk.h>

#include <map>
#include <string>

namespace Preferences {

void useSystemFont(GtkWidget* widget, int pixelSize) {
  // One style per size for the whole process, made on first use.
  static auto* providers = new std::map<int, GtkCssProvider*>;
  auto& provider = (*providers)[pixelSize];
  if (!provider) {
    provider = gtk_css_provider_new();
    const std::string css = "* { font-size: " + std::to_string(pixelSize) + "px; font-weight: normal; }";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace Preferences
