/*
 * Provides a settings pane of known size for tests that need a pane written as a controller, for
 * example next to declarative panes. FixedPane returns the identifier, title and icon fixed at
 * construction. It builds its view only when loadView is called: a shown label with the title that
 * requests the given size, so a test can check that a window fits it. fixedPane wraps one in a
 * shared_ptr, which is how the tests hand it to SettingsWindowController.
 */
#pragma once
// A settings pane of a fixed size for tests: a label with the pane's title, sized as asked.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "Preferences/SettingsPane.h"
#include "Preferences/WindowFrame.h"

namespace preferencestest {

class FixedPane : public Preferences::SettingsPane {
 public:
  FixedPane(std::string identifier, std::string title, Preferences::Size size, Preferences::Image icon = {})
      : identifier_(std::move(identifier)), title_(std::move(title)), size_(size), icon_(std::move(icon)) {}

  Preferences::Settings::PaneIdentifier preferencePaneIdentifier() const override {
    return Preferences::Settings::PaneIdentifier(identifier_);
  }
  std::string preferencePaneTitle() const override { return title_; }
  Preferences::Image toolbarItemIcon() const override { return icon_; }

 protected:
  // Each call makes a new label. The size request is only a minimum, so the label can still be
  // allocated larger.
  GtkWidget* loadView() override {
    GtkWidget* view = gtk_label_new(title_.c_str());
    gtk_widget_set_size_request(view, size_.width, size_.height);
    gtk_widget_show(view);
    return view;
  }

 private:
  std::string identifier_, title_;
  Preferences::Size size_;
  Preferences::Image icon_;
};

inline std::shared_ptr<Preferences::SettingsPane> fixedPane(std::string identifier, std::string title,
                                                           Preferences::Size size, Preferences::Image icon = {}) {
  return std::make_shared<FixedPane>(std::move(identifier), std::move(title), size, std::move(icon));
}

}  // namespace preferencestest
