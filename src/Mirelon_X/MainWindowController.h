#pragma once
// The chat window: a window without title bar whose content is the chat view, with the three window
// buttons (close, minimise, zoom) floating over the page's top-left corner and the main menu's button
// over its top-right corner. Closing the window hides it; the application shows it again. The menu is a
// popover that holds no grab on the keyboard, so global shortcuts stay as they are while it is open,
// also when it is left open and the user goes on in another application.
#include <memory>
#include <string>

#include "Mirelon_X/ViewController.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace Mirelon_X {

class Storyboard;

inline constexpr const char* kMainStoryboardName = "Main";
inline constexpr const char* kMainWindowControllerIdentifier = "MainWindowController";
// The application's main menu (a menu model), shown from the window's menu button.
inline constexpr const char* kMainMenuIdentifier = "mainMenu";
// Where the window buttons sit, from the content's top-left corner.
inline constexpr int kWindowButtonsLeftInset = 10;
inline constexpr int kWindowButtonsTopInset = 15;

class MainWindowController {
 public:
  // The controller of the storyboard's scene with the identifier, its chat view loading chatPageUrl;
  // empty when the scene is not a window with a web view. windowDidLoad has run.
  static std::unique_ptr<MainWindowController> instantiate(const Storyboard& storyboard, const std::string& identifier,
                                                           const std::string& chatPageUrl,
                                                           ViewController::EventLogger logger = logEvent);
  ~MainWindowController();
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  GtkWindow* window() const { return window_; }
  ViewController& contentViewController() const { return *viewController_; }

  // Puts the window on screen (again) and in front.
  void showWindow();

  // The buttons' places; also after the window leaves full screen. Nothing changes when the window
  // lacks one of them.
  void layoutWindowButtons();
  GtkWidget* closeButton() const { return closeButton_; }
  GtkWidget* miniaturizeButton() const { return miniaturizeButton_; }
  GtkWidget* zoomButton() const { return zoomButton_; }

 private:
  MainWindowController(GtkWindow* window, const Storyboard& storyboard, std::unique_ptr<ViewController> viewController);
  void windowDidLoad();
  void windowDidExitFullScreen();

  struct Signals;
  friend struct Signals;

  GtkWindow* window_;
  GtkWidget* closeButton_ = nullptr;
  GtkWidget* miniaturizeButton_ = nullptr;
  GtkWidget* zoomButton_ = nullptr;
  std::unique_ptr<ViewController> viewController_;
  bool fullScreen_ = false;
  unsigned long windowHandlers_[2] = {};
  unsigned long buttonHandlers_[3] = {};
};

}  // namespace Mirelon_X
