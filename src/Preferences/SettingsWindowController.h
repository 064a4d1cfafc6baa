#pragma once
// The application's settings window: a titled, closable window whose content shows one settings pane
// at a time and switches panes from its toolbar, in one of the two toolbar styles.
//
// Made once and kept; show() puts the window on screen, centred on its monitor's work area the first
// time and at its saved place once it has been moved (the frame is saved in the application's defaults
// under kFrameAutosaveName and restored on the next launch).
#include <concepts>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Preferences/Settings.h"
#include "Preferences/SettingsPane.h"
#include "Preferences/SettingsTabViewController.h"
#include "Preferences/UserInteractionPausableWindow.h"

namespace Preferences {

inline constexpr const char* kFrameAutosaveName = "com.orvendal.Preferences.FrameAutosaveName";

class SettingsWindowController {
 public:
  // panes: at least one (the window is sized from the first); std::invalid_argument otherwise, and
  // for a missing pane. With hidesToolbarForSingleItem the toolbar is hidden while there is one pane.
  SettingsWindowController(std::vector<std::shared_ptr<SettingsPane>> panes, Settings::Style style, bool animated,
                           bool hidesToolbarForSingleItem);
  // The same with sources that turn into panes, each turned once, in order.
  template <std::derived_from<SettingsPaneConvertible> Convertible>
  SettingsWindowController(const std::vector<Convertible>& sources, Settings::Style style, bool animated,
                           bool hidesToolbarForSingleItem)
      : SettingsWindowController(makePanes(sources), style, animated, hidesToolbarForSingleItem) {}
  SettingsWindowController(const SettingsWindowController&) = delete;
  SettingsWindowController& operator=(const SettingsWindowController&) = delete;

  // Shows the pane with the identifier (the first pane when none has it); without an identifier, the
  // pane shown last (the first pane the first time). Then the window comes to the front.
  void show(std::optional<Settings::PaneIdentifier> pane = std::nullopt);

  bool isAnimated() const { return tabViewController_->isAnimated(); }
  void setAnimated(bool animated) { tabViewController_->setAnimated(animated); }
  bool hidesToolbarForSingleItem() const { return hidesToolbarForSingleItem_; }
  void setHidesToolbarForSingleItem(bool hides);

  // The action group that answers the detailed action ("prefix.name") for the displayed pane: on the
  // way from its view up, then the pane's own answer; none without a displayed pane.
  GActionGroup* supplementalTargetForAction(std::string_view detailedAction);

  UserInteractionPausableWindow& window() const { return *window_; }
  const std::shared_ptr<SettingsTabViewController>& tabViewController() const { return tabViewController_; }

 private:
  template <class Convertible>
  static std::vector<std::shared_ptr<SettingsPane>> makePanes(const std::vector<Convertible>& sources) {
    std::vector<std::shared_ptr<SettingsPane>> panes;
    for (const auto& source : sources) panes.push_back(source.makeSettingsPane());
    return panes;
  }
  void applyToolbarVisibility();
  void restoreWindowPosition();

  std::shared_ptr<SettingsTabViewController> tabViewController_;
  bool hidesToolbarForSingleItem_;
  std::unique_ptr<UserInteractionPausableWindow> window_;
};

}  // namespace Preferences
