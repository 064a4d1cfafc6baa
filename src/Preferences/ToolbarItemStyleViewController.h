#pragma once
// The toolbar-item style: one toolbar item per pane, with the pane's title and image; the item of the
// displayed pane shows as selected, and clicking an item activates its pane with the crossfade.
#include <memory>
#include <vector>

#include "Preferences/SettingsPane.h"
#include "Preferences/SettingsStyleController.h"
#include "Preferences/Toolbar.h"

namespace Preferences {

class ToolbarItemStyleViewController : public SettingsStyleController,
                                       public std::enable_shared_from_this<ToolbarItemStyleViewController> {
 public:
  ToolbarItemStyleViewController(std::shared_ptr<Toolbar> toolbar, std::vector<std::shared_ptr<SettingsPane>> panes);

  bool keepsWindowCentered() const override { return false; }
  std::vector<std::string> itemIdentifiers() const override;
  GtkToolItem* makeToolbarItem(const Settings::PaneIdentifier& identifier) override;
  void selectPane(std::size_t index) override;

  // What a click on an item does.
  void toolbarItemSelected(GtkToolItem* item);

 private:
  std::shared_ptr<Toolbar> toolbar_;
  std::vector<std::shared_ptr<SettingsPane>> panes_;
};

}  // namespace Preferences
