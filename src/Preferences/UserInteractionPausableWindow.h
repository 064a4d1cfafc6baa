#pragma once
// The settings window's window: a Window whose user interaction can be paused. While
// isUserInteractionEnabled is false, presses and releases of keys and mouse buttons, drags, scrolling
// and touches aimed at the window are dropped before anything in it sees them; pointer motion without
// a button, entering and leaving, focus changes and everything else still arrive. Its toolbar offers
// no context menu, so nothing can hide the toolbar but the window's own rule.
#include "Preferences/Window.h"

typedef union _XEvent XEvent;

namespace Preferences {

class UserInteractionPausableWindow : public Window {
 public:
  explicit UserInteractionPausableWindow(Size contentSize);
  ~UserInteractionPausableWindow() override;

  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }

  void setToolbar(std::shared_ptr<Toolbar> toolbar) override;

  // Whether the event is one of those dropped while interaction is paused.
  static bool isUserInteractionEvent(const XEvent& event);

 private:
  static int filter(void* xevent, void* event, void* self);
  void installFilter();

  bool userInteractionEnabled_ = true;
  void* filteredWindow_ = nullptr;  // the GdkWindow the filter is on
};

}  // namespace Preferences
