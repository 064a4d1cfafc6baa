#pragma once
// The settings window's one pane, "General": the row in which the user records the global shortcut
// that brings the chat window to the front. Its view comes from the interface file
// "GeneralSettingsViewController.ui" (the row's label, `openWindowRecorderLabel`); the pane puts the
// shortcut recorder for "openWindow" right of that label and gives itself its fixed size.
#include <optional>
#include <string>

#include "Mirelon_X/ShellResources.h"
#include "Preferences/SettingsPane.h"
#include "Preferences/WindowFrame.h"

namespace KeyboardShortcuts {
class RecorderCocoa;
}

namespace Mirelon_X {

class GeneralSettingsViewController : public Preferences::SettingsPane {
 public:
  static constexpr const char* kNibName = "GeneralSettingsViewController";
  static constexpr Preferences::Size kPreferredContentSize{400, 200};
  // Between the label's right edge and the recorder's left edge.
  static constexpr int kLabelRecorderGap = 10;

  GeneralSettingsViewController() = default;

  std::string nibName() const { return kNibName; }

  Preferences::Settings::PaneIdentifier preferencePaneIdentifier() const override {
    return Preferences::Settings::PaneIdentifier("general");
  }
  std::string preferencePaneTitle() const override { return "General"; }
  Preferences::Image toolbarItemIcon() const override { return {"preferences-system-symbolic", "General settings"}; }

  // Empty until the view has loaded.
  Preferences::Size preferredContentSize() const { return preferredContentSize_; }
  GtkWidget* openWindowRecorderLabel() const { return openWindowRecorderLabel_; }
  KeyboardShortcuts::RecorderCocoa* openWindowRecorder() const { return openWindowRecorder_; }

 protected:
  GtkWidget* loadView() override;
  void viewDidLoad() override;

 private:
  void setPreferredContentSize(Preferences::Size size);

  std::optional<Storyboard> nib_;  // keeps the interface file's objects
  GtkWidget* openWindowRecorderLabel_ = nullptr;
  KeyboardShortcuts::RecorderCocoa* openWindowRecorder_ = nullptr;  // owned by its widget
  Preferences::Size preferredContentSize_{0, 0};
};

}  // namespace Mirelon_X
