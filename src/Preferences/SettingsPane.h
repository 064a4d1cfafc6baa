#pragma once
// What a settings pane offers the settings window: a view controller with an identifier, a title (the
// toolbar label, and the window title when the window has two or more panes) and a toolbar image.
#include <memory>
#include <string>

#include "Preferences/Settings.h"
#include "Preferences/ViewController.h"

namespace Preferences {

class SettingsPane : public ViewController {
 public:
  virtual Settings::PaneIdentifier preferencePaneIdentifier() const = 0;
  virtual std::string preferencePaneTitle() const = 0;
  // No image unless the pane gives one.
  virtual Image toolbarItemIcon() const { return {}; }
};

// The identifier of the pane's toolbar item: the raw value of its pane identifier.
inline std::string toolbarItemIdentifier(const SettingsPane& pane) {
  return pane.preferencePaneIdentifier().toolbarItemIdentifier();
}

// Something that is not a pane yet but turns into one (a declarative pane, for example).
class SettingsPaneConvertible {
 public:
  virtual ~SettingsPaneConvertible() = default;
  virtual std::shared_ptr<SettingsPane> makeSettingsPane() const = 0;
};

}  // namespace Preferences
