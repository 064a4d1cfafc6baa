#pragma once
// The settings window's content: keeps the panes, builds the window's toolbar and the style controller
// that fills it, shows one pane at a time, switches panes with an optional crossfade while fitting the
// window to the new pane, and titles the window.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Preferences/Settings.h"
#include "Preferences/SettingsPane.h"
#include "Preferences/SettingsStyleController.h"
#include "Preferences/Toolbar.h"
#include "Preferences/ViewController.h"
#include "Preferences/Window.h"
#include "platform/resources/Bundle.h"

namespace Preferences {

inline constexpr const char* kSettingsToolbarIdentifier = "SettingsToolbar";
// The prefix under which the window reaches the actions a pane inserts on its view.
inline constexpr const char* kPaneActionPrefix = "pane";

// How a pane transition looks. Any of crossfade and the slides animates; allowUserInteraction alone does not.
namespace TransitionOptions {
inline constexpr unsigned none = 0;
inline constexpr unsigned crossfade = 0x1;
inline constexpr unsigned slideUp = 0x10;
inline constexpr unsigned slideDown = 0x20;
inline constexpr unsigned slideLeft = 0x40;
inline constexpr unsigned slideRight = 0x80;
inline constexpr unsigned slideForward = 0x140;
inline constexpr unsigned slideBackward = 0x180;
inline constexpr unsigned allowUserInteraction = 0x1000;
inline constexpr unsigned animated = 0x1F1;
}  // namespace TransitionOptions

inline constexpr double kPaneTransitionSeconds = 0.25;

class SettingsTabViewController : public ViewController,
                                  public ToolbarDelegate,
                                  public SettingsStyleControllerDelegate,
                                  public std::enable_shared_from_this<SettingsTabViewController> {
 public:
  SettingsTabViewController() = default;

  std::optional<std::size_t> activeTab() const { return activeTab_; }
  const std::vector<std::shared_ptr<SettingsPane>>& panes() const { return panes_; }
  std::optional<Settings::Style> style() const { return style_; }
  const std::shared_ptr<SettingsStyleController>& settingsStyleController() const { return settingsStyleController_; }
  // Whether switching panes may crossfade and animate the window (true at first).
  bool isAnimated() const { return isAnimated_; }
  void setAnimated(bool animated) { isAnimated_ = animated; }

  // Keeps the panes, builds the toolbar and the style controller and puts the toolbar in the window.
  // Called once, after this controller became the content view controller of a window.
  void configure(std::vector<std::shared_ptr<SettingsPane>> panes, Settings::Style style);
  // Shows the pane at the position (ignored outside the panes) and titles the window for it. The first
  // pane shown fits the window at once; later ones change with the crossfade when both animated and
  // isAnimated allow it, and without it keep the window's size.
  void activateTab(std::size_t index, bool animated);

  // What the style controller reports: an identifier no pane has means the first pane.
  void activatePane(const Settings::PaneIdentifier& identifier, bool animated) override;
  void activatePane(std::size_t index, bool animated) override;

  // Replaces the displayed pane with another; animated options (TransitionOptions::animated) fit the
  // window to the new pane as well. The completion runs once the new pane is in place.
  void transition(SettingsPane& from, SettingsPane& to, unsigned options, std::function<void()> completion);

  // The application's name and the local word for settings with a single pane; else the pane's title.
  std::string windowTitle(std::size_t index) const;

  std::vector<std::string> toolbarDefaultItemIdentifiers(const Toolbar& toolbar) override;
  std::vector<std::string> toolbarAllowedItemIdentifiers(const Toolbar& toolbar) override;
  std::vector<std::string> toolbarSelectableItemIdentifiers(const Toolbar& toolbar) override;
  GtkToolItem* toolbarItemForItemIdentifier(const Toolbar& toolbar, const std::string& identifier,
                                            bool willBeInsertedIntoToolbar) override;

 protected:
  GtkWidget* loadView() override;

 private:
  Window* window();
  void displayTabImmediately(std::size_t index);
  void animateTabTransition(std::size_t index, bool animated);
  void animatedTransition(SettingsPane& from, SettingsPane& to, unsigned options, std::function<void()> completion);
  void plainTransition(SettingsPane& from, SettingsPane& to, unsigned options, std::function<void()> completion);
  void setWindowFrame(SettingsPane& pane, bool animated);
  void showActionsOf(SettingsPane& pane);

  std::optional<std::size_t> activeTab_;
  std::vector<std::shared_ptr<SettingsPane>> panes_;
  std::optional<Settings::Style> style_;
  std::shared_ptr<SettingsStyleController> settingsStyleController_;
  bool isAnimated_ = true;
};

// The application's name from the bundle's Info values "CFBundleDisplayName", "CFBundleName" or
// "CFBundleExecutable", the first that is a string; else "<Unknown App Name>".
std::string applicationName(const platform::resources::Bundle& bundle = platform::resources::Bundle::main());

}  // namespace Preferences
