#pragma once
// The recorder as a declarative view: it builds a RecorderCocoa for a name, alone or after a label in a
// row (FormRow.h's formRow, so that recorders in a form line up). All recording, checking and storing
// is the control's. A later value of the same recorder (say, with another name) is applied to the
// control already built with update(): the control stays, shows the new name's shortcut, and keeps the
// callback it was built with.
#include <functional>
#include <optional>
#include <string>

#include "KeyboardShortcuts/RecorderCocoa.h"
#include "KeyboardShortcuts/View.h"

namespace KeyboardShortcuts {

class Recorder {
 public:
  // No label: the view is the control itself.
  explicit Recorder(Name name, RecorderCocoa::OnChange onChange = nullptr);
  // A label showing the title exactly as written (it is not looked up as a translation).
  Recorder(std::string title, Name name, RecorderCocoa::OnChange onChange = nullptr);
  // A label made by the builder, which is called once, here.
  Recorder(Name name, RecorderCocoa::OnChange onChange, const std::function<View()>& label);

  const Name& name() const { return name_; }
  bool hasLabel() const { return static_cast<bool>(label_); }

  // The control, or formRow's row of the label and the control.
  GtkWidget* body() const;
  operator View() const {
    return [recorder = *this] { return recorder.body(); };
  }
  // Gives a body this recorder built earlier this recorder's name.
  void update(GtkWidget* body) const;

 private:
  Name name_;
  RecorderCocoa::OnChange onChange_;
  View label_;  // empty: no label
};

}  // namespace KeyboardShortcuts
