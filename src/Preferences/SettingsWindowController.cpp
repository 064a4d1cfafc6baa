/*
 * Builds the settings window around a tab view controller. The constructor checks the panes, sizes
 * a pausable window from the first pane's natural size and chooses whether the title shows. It
 * then hands the panes to the tab view controller and applies the toolbar rule. The tab view
 * controller must already be the window's content when configure runs, because configure puts the
 * toolbar into that window. show() picks the pane, places the window and brings it forward, and
 * supplementalTargetForAction resolves actions against the displayed pane.
 */
#include "Preferences/SettingsWindowController.h"

#include <gtk/gtk.h>

#include <stdexcept>

namespace Preferences {
namespace {

// This runs inside the member initializer list, so an empty vector or a null pane throws before
// front() or view() is reached on it; the same vector is returned so the call can be chained.
const std::vector<std::shared_ptr<SettingsPane>>& checked(const std::vector<std::shared_ptr<SettingsPane>>& panes) {
  if (panes.empty()) throw std::invalid_argument("a settings window needs at least one pane");
  for (const auto& pane : panes) {
    if (!pane) throw std::invalid_argument("a settings window cannot show a missing pane");
  }
  return panes;
}

// Only the natural size is asked for; the minimum size is passed as null.
Size naturalSizeOf(GtkWidget* view) {
  GtkRequisition natural{0, 0};
  gtk_widget_get_preferred_size(view, nullptr, &natural);
  return {natural.width, natural.height};
}

}  // namespace

SettingsWindowController::SettingsWindowController(std::vector<std::shared_ptr<SettingsPane>> panes,
                                                   Settings::Style style, bool animated, bool hidesToolbarForSingleItem)
    : tabViewController_(std::make_shared<SettingsTabViewController>()),
      hidesToolbarForSingleItem_(hidesToolbarForSingleItem),
      window_(std::make_unique<UserInteractionPausableWindow>(naturalSizeOf(checked(panes).front()->view()))) {
  window_->setContentViewController(tabViewController_);
  // panes is non-empty here, so != 1 means two or more. Three panes in the segmented-control style
  // hide the title, while a single pane keeps it visible in either style.
  window_->setTitleVisibility(style == Settings::Style::segmentedControl && panes.size() != 1 ? TitleVisibility::hidden
                                                                                               : TitleVisibility::visible);
  tabViewController_->setAnimated(animated);
  // This must follow setContentViewController. panes is moved only here, after its last use above.
  tabViewController_->configure(std::move(panes), style);
  // This runs after configure, when the window has a toolbar; before that, applyToolbarVisibility
  // would find none and change nothing.
  applyToolbarVisibility();
}

void SettingsWindowController::setHidesToolbarForSingleItem(bool hides) {
  hidesToolbarForSingleItem_ = hides;
  applyToolbarVisibility();
}

void SettingsWindowController::applyToolbarVisibility() {
  if (const auto& toolbar = window_->toolbar()) {
    // One pane with hiding on gives a hidden toolbar; two or more panes show it whether hiding is
    // on or not.
    toolbar->setVisible(!hidesToolbarForSingleItem_ || tabViewController_->panes().size() >= 2);
  }
}

void SettingsWindowController::show(std::optional<Settings::PaneIdentifier> pane) {
  // An identifier no pane has falls back to the first pane inside activatePane. Without an
  // identifier, the pane shown last stays, and only the first show activates pane 0, without
  // animation.
  if (pane) {
    tabViewController_->activatePane(*pane, false);
  } else if (!tabViewController_->activeTab()) {
    tabViewController_->activateTab(0, false);
  }
  // Placed before it is shown, so that a window not yet on screen appears in its place at once.
  restoreWindowPosition();
  window_->makeKeyAndOrderFront();
}

void SettingsWindowController::restoreWindowPosition() {
  const auto screen = window_->screenVisibleFrame();
  if (!screen) return;
  // The window is centred first and the saved frame, if any, then replaces that place. Setting the
  // autosave name afterwards makes later moves get saved.
  window_->setFrameOrigin(centredOrigin(window_->frame().size(), *screen));
  window_->setFrameUsingName(kFrameAutosaveName);
  window_->setFrameAutosaveName(kFrameAutosaveName);
}

GActionGroup* SettingsWindowController::supplementalTargetForAction(std::string_view detailedAction) {
  const auto active = tabViewController_->activeTab();
  if (!active) return nullptr;
  // activeTab comes from the tab view controller, and at() throws if it were outside the panes.
  const auto& pane = tabViewController_->panes().at(*active);
  // The action is split at the first dot, so "pane.reset" looks for action "reset" in the group
  // under prefix "pane". Without a dot, or without such an action there, the pane's own answer is
  // used.
  const auto dot = detailedAction.find('.');
  if (dot != std::string_view::npos) {
    const std::string prefix(detailedAction.substr(0, dot));
    const std::string name(detailedAction.substr(dot + 1));
    GActionGroup* group = gtk_widget_get_action_group(pane->view(), prefix.c_str());
    if (group && g_action_group_has_action(group, name.c_str())) return group;
  }
  return pane->supplementalTargetForAction(detailedAction);
}

}  // namespace Preferences
