/*
 * Builds pane controllers from declarative panes and styles pane descriptions. A Pane keeps its
 * identifier, title, icon and content, and each makeSettingsPane call copies them into a new
 * PaneHostingController. That controller's view is whatever the content builds when the view is
 * loaded. settingDescriptionStyle wraps a content so that each widget it builds takes the small
 * dimmed description style.
 */
#include "Preferences/Pane.h"

#include <gtk/gtk.h>

#include "Preferences/SystemFont.h"

namespace Preferences::Settings {

Pane::Pane(PaneIdentifier identifier, std::string title, Image toolbarIcon, View content)
    : identifier_(std::move(identifier)),
      title_(std::move(title)),
      toolbarIcon_(std::move(toolbarIcon)),
      content_(std::move(content)) {}

std::shared_ptr<SettingsPane> Pane::makeSettingsPane() const { return std::make_shared<PaneHostingController>(*this); }

PaneHostingController::PaneHostingController(PaneIdentifier identifier, std::string title, Image toolbarIcon,
                                             View content)
    : preferencePaneIdentifier_(std::move(identifier)),
      preferencePaneTitle_(std::move(title)),
      toolbarItemIcon_(std::move(toolbarIcon)),
      content_(std::move(content)) {}

PaneHostingController::PaneHostingController(const Pane& pane)
    : PaneHostingController(pane.identifier(), pane.title(), pane.toolbarIcon(), pane.content()) {}

// An empty content is not called, and the controller then has no view.
GtkWidget* PaneHostingController::loadView() { return content_ ? content_() : nullptr; }

}  // namespace Preferences::Settings

namespace Preferences {

View settingDescriptionStyle(View view) {
  return [view = std::move(view)]() -> GtkWidget* {
    GtkWidget* widget = view ? view() : nullptr;
    // A content that builds no widget stays empty; only a real widget gets the 11-pixel system
    // font and the dim-label class.
    if (!widget) return nullptr;
    useSystemFont(widget, 11);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_DIM_LABEL);
    return widget;
  };
}

}  // namespace Preferences
