#pragma once
// What fills the settings window's toolbar (one of the two styles) and how it reports the user's choice.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Preferences/Settings.h"

typedef struct _GtkToolItem GtkToolItem;

namespace Preferences {

class SettingsStyleControllerDelegate {
 public:
  virtual ~SettingsStyleControllerDelegate() = default;
  virtual void activatePane(const Settings::PaneIdentifier& identifier, bool animated) = 0;
  virtual void activatePane(std::size_t index, bool animated) = 0;
};

class SettingsStyleController {
 public:
  virtual ~SettingsStyleController() = default;

  // Where the user's choice goes; the style controller does not keep its delegate alive.
  std::shared_ptr<SettingsStyleControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SettingsStyleControllerDelegate> delegate) { delegate_ = std::move(delegate); }

  // Whether the window keeps its horizontal centre (rather than its left edge) when it is resized for
  // a pane.
  virtual bool keepsWindowCentered() const = 0;
  // The toolbar's items, in order.
  virtual std::vector<std::string> itemIdentifiers() const = 0;
  // A new item (floating reference) for one identifier of that list; none for another identifier.
  virtual GtkToolItem* makeToolbarItem(const Settings::PaneIdentifier& identifier) = 0;
  // Shows the pane at the position as the selected one; positions outside the panes are ignored.
  virtual void selectPane(std::size_t index) = 0;

 private:
  std::weak_ptr<SettingsStyleControllerDelegate> delegate_;
};

}  // namespace Preferences
