#pragma once
// A settings pane written as a declarative view: its content and the three things every pane tells the
// window. It turns into a pane controller (one new controller, with a content of its own, per call),
// so it can stand in the settings window beside panes written as controllers.
#include <memory>
#include <string>

#include "Preferences/Settings.h"
#include "Preferences/SettingsPane.h"
#include "Preferences/View.h"

namespace Preferences::Settings {

class Pane : public SettingsPaneConvertible {
 public:
  Pane(PaneIdentifier identifier, std::string title, Image toolbarIcon, View content);

  const PaneIdentifier& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  const Image& toolbarIcon() const { return toolbarIcon_; }
  const View& content() const { return content_; }
  // The content as it is: nothing is added around it.
  View body() const { return content_; }

  std::shared_ptr<SettingsPane> makeSettingsPane() const override;

 private:
  PaneIdentifier identifier_;
  std::string title_;
  Image toolbarIcon_;
  View content_;
};

// A pane controller whose view is a declarative content.
class PaneHostingController : public SettingsPane {
 public:
  PaneHostingController(PaneIdentifier identifier, std::string title, Image toolbarIcon, View content);
  explicit PaneHostingController(const Pane& pane);

  PaneIdentifier preferencePaneIdentifier() const override { return preferencePaneIdentifier_; }
  std::string preferencePaneTitle() const override { return preferencePaneTitle_; }
  Image toolbarItemIcon() const override { return toolbarItemIcon_; }

 protected:
  GtkWidget* loadView() override;

 private:
  const PaneIdentifier preferencePaneIdentifier_;
  const std::string preferencePaneTitle_;
  const Image toolbarItemIcon_;
  const View content_;
};

}  // namespace Preferences::Settings

namespace Preferences {

// The style of the short explanation under a setting: the system font at 11 pixels, regular weight,
// in the secondary (dimmed) colour.
View settingDescriptionStyle(View view);

}  // namespace Preferences
