#pragma once
// A titled, closable window that the user cannot resize: a header bar with the title and a close
// button, then the toolbar (when the window has one) and the content view controller's view.
//
// Frames are the window's visible rectangle in root-window coordinates, y growing downwards: the window
// manager's frame included, the invisible margins our own decorations may draw in (shadows, resize
// borders) left out, so a frame's origin is what gtk_window_move places. The window's size follows its
// content: setting a frame sets the content size that gives it.
#include <memory>
#include <optional>
#include <string>

#include "Preferences/Toolbar.h"
#include "Preferences/ViewController.h"
#include "Preferences/WindowFrame.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkFrameClock GdkFrameClock;

namespace Preferences {

enum class TitleVisibility {
  visible = 0,
  hidden = 1,  // the header bar shows no title; the window keeps its title for the window manager
};

class Window {
 public:
  explicit Window(Size contentSize);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* gtkWindow() const { return window_; }
  // The Window whose GtkWindow holds the widget; none when the widget is in no such window.
  static Window* forWidget(GtkWidget* widget);

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  TitleVisibility titleVisibility() const { return titleVisibility_; }
  void setTitleVisibility(TitleVisibility visibility);

  // Putting a toolbar in the window fills it from its delegate.
  const std::shared_ptr<Toolbar>& toolbar() const { return toolbar_; }
  virtual void setToolbar(std::shared_ptr<Toolbar> toolbar);

  const std::shared_ptr<ViewController>& contentViewController() const { return contentViewController_; }
  void setContentViewController(std::shared_ptr<ViewController> controller);

  Rect frame() const;
  // The size the content is given; the window is that much bigger than its content.
  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  Size frameSizeForContentSize(Size contentSize) const;
  void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin);
  // Moves the frame to the target over the time, easing in and out; a frame set or animated later
  // takes over from there.
  void animateFrame(const Rect& frame, double seconds);
  bool isAnimatingFrame() const { return animation_ != nullptr; }

  // The work area of the monitor the window is on (of the primary monitor before the window was ever
  // shown); none without a monitor.
  std::optional<Rect> screenVisibleFrame() const;

  // Places the window at the frame saved under the name in the application's defaults (see
  // WindowFrame.h). False, leaving the window where it is, when nothing usable is saved there or the
  // saved frame lies on no monitor there is now.
  bool setFrameUsingName(const std::string& name);
  // From now on the window's frame is saved under the name whenever it moves or changes size.
  void setFrameAutosaveName(const std::string& name);
  const std::string& frameAutosaveName() const { return autosaveName_; }

  bool isVisible() const;
  // Shows the window and brings it to the front with the keyboard focus.
  void makeKeyAndOrderFront();
  // Hides the window; the close button does the same. The window stays ready to be shown again.
  void close();

 private:
  struct FrameAnimation;
  Size chromeSize() const;
  Size decorationMargins() const;
  void showBaselineSeparator();
  void saveFrame();
  void stopAnimation();
  static int animationTick(GtkWidget* widget, GdkFrameClock* clock, void* self);

  GtkWindow* window_;
  GtkWidget* headerBar_;
  GtkWidget* hiddenTitle_;
  GtkWidget* toolbarSlot_;
  GtkWidget* baselineSeparator_;
  GtkWidget* contentArea_;
  std::string title_;
  TitleVisibility titleVisibility_ = TitleVisibility::visible;
  std::shared_ptr<Toolbar> toolbar_;
  std::shared_ptr<ViewController> contentViewController_;
  Size contentSize_;
  std::string autosaveName_;
  std::string lastSavedFrame_;
  bool hasBeenMapped_ = false;
  std::unique_ptr<FrameAnimation> animation_;
};

}  // namespace Preferences
