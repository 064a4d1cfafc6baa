#pragma once
// The smallest view-controller notion the settings window needs: an object that makes its widget on
// first use and keeps it for its whole life.
typedef struct _GtkWidget GtkWidget;
typedef struct _GActionGroup GActionGroup;

#include <string_view>

namespace Preferences {

class ViewController {
 public:
  ViewController() = default;
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The controller's widget: loadView() and then viewDidLoad() run on the first call only.
  GtkWidget* view();
  bool isViewLoaded() const { return view_ != nullptr; }

  // The action group that answers the detailed action ("prefix.name") for this controller when nothing
  // on the way from its view to the window does; none by default.
  virtual GActionGroup* supplementalTargetForAction(std::string_view detailedAction);

 protected:
  // Makes the widget; the controller takes a reference of its own (a floating reference is sunk).
  virtual GtkWidget* loadView() = 0;
  virtual void viewDidLoad() {}

 private:
  GtkWidget* view_ = nullptr;
};

}  // namespace Preferences
