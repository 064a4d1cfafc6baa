/*
 * Drives the chat window built from an interface file: instantiate checks that the scene is a
 * window and "webView" a web view, makes the view controller, then runs windowDidLoad before the
 * view controller's viewDidLoad. The controller holds a reference on the window and records every
 * handler id it connects, disconnecting them in its destructor before releasing the window.
 * Closing hides rather than destroys, the custom close, minimise and zoom buttons act on the
 * window, and their row is laid out again whenever full screen ends.
 */
#include "Mirelon_X/MainWindowController.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "Mirelon_X/DraggableWebView.h"
#include "Mirelon_X/ShellResources.h"
#include "platform/app/WindowVisibility.h"

namespace Mirelon_X {
namespace {

GtkWidget* widgetNamed(const Storyboard& storyboard, const char* identifier) {
  GObject* object = storyboard.object(identifier);
  return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

// The gap the theme leaves between two title-bar buttons.
int systemButtonSpacing() {
  // A throwaway header bar exists only to read the theme's spacing; ref_sink takes its floating
  // reference, so destroy followed by unref frees it.
  GtkWidget* headerBar = gtk_header_bar_new();
  g_object_ref_sink(headerBar);
  int spacing = 6;
  g_object_get(headerBar, "spacing", &spacing, nullptr);
  gtk_widget_destroy(headerBar);
  g_object_unref(headerBar);
  return spacing;
}

}  // namespace

struct MainWindowController::Signals {
  // Closing hides the window, so that the application can show it again.
  static gboolean deleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    // TRUE stops the default handler, which would destroy the window.
    return TRUE;
  }

  static gboolean windowStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* controller = static_cast<MainWindowController*>(self);
    // Only full-screen changes matter; FALSE lets other handlers see every state event.
    if (!(event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
    const bool fullScreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    // fullScreen_ keeps the last state, so only a change from full screen to not relays out the
    // buttons; entering full screen is just recorded.
    if (controller->fullScreen_ && !fullScreen) controller->windowDidExitFullScreen();
    controller->fullScreen_ = fullScreen;
    return FALSE;
  }

  static void close(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }
  static void miniaturize(GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
  static void zoom(GtkButton*, gpointer window) {
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }
};

std::unique_ptr<MainWindowController> MainWindowController::instantiate(const Storyboard& storyboard,
                                                                         const std::string& identifier,
                                                                         const std::string& chatPageUrl,
                                                                         ViewController::EventLogger logger) {
  GObject* scene = storyboard.object(identifier);
  GObject* webView = storyboard.object("webView");
  // A missing or wrongly typed scene or web view yields null, and no view controller is made.
  if (!scene || !GTK_IS_WINDOW(scene) || !webView || !WEBKIT_IS_WEB_VIEW(webView)) return nullptr;
  auto viewController = std::make_unique<ViewController>(WEBKIT_WEB_VIEW(webView), chatPageUrl, std::move(logger));
  std::unique_ptr<MainWindowController> controller(
      new MainWindowController(GTK_WINDOW(scene), storyboard, std::move(viewController)));
  controller->windowDidLoad();
  controller->viewController_->viewDidLoad();
  return controller;
}

// Takes its own reference on the window, released in the destructor; a button absent from the
// interface file stays null and gets no handler.
MainWindowController::MainWindowController(GtkWindow* window, const Storyboard& storyboard,
                                           std::unique_ptr<ViewController> viewController)
    : window_(GTK_WINDOW(g_object_ref(window))),
      closeButton_(widgetNamed(storyboard, "closeButton")),
      miniaturizeButton_(widgetNamed(storyboard, "miniaturizeButton")),
      zoomButton_(widgetNamed(storyboard, "zoomButton")),
      viewController_(std::move(viewController)) {}

MainWindowController::~MainWindowController() {
  // Zero ids mark handlers never connected; all are disconnected before the view controller is
  // released and the window reference dropped.
  for (unsigned long id : windowHandlers_) {
    if (id) g_signal_handler_disconnect(window_, id);
  }
  GtkWidget* buttons[] = {closeButton_, miniaturizeButton_, zoomButton_};
  for (int i = 0; i < 3; ++i) {
    if (buttonHandlers_[i]) g_signal_handler_disconnect(buttons[i], buttonHandlers_[i]);
  }
  viewController_.reset();
  g_object_unref(window_);
}

void MainWindowController::windowDidLoad() {
  installShellStyle();
  // Closed and brought back at once (the hot key), the window still comes back.
  platform::app::keepOnScreenWhileShown(window_);
  // Indices match the destructor: window slots 0 and 1, button slots in close, minimise, zoom
  // order.
  windowHandlers_[0] = g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::deleteEvent), nullptr);
  windowHandlers_[1] = g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::windowStateEvent), this);
  if (closeButton_) buttonHandlers_[0] = g_signal_connect(closeButton_, "clicked", G_CALLBACK(Signals::close), window_);
  if (miniaturizeButton_) {
    buttonHandlers_[1] = g_signal_connect(miniaturizeButton_, "clicked", G_CALLBACK(Signals::miniaturize), window_);
  }
  if (zoomButton_) buttonHandlers_[2] = g_signal_connect(zoomButton_, "clicked", G_CALLBACK(Signals::zoom), window_);
  layoutWindowButtons();
}

void MainWindowController::windowDidExitFullScreen() { layoutWindowButtons(); }

void MainWindowController::layoutWindowButtons() {
  // Acts only when all three buttons exist and share one box; otherwise the layout stays as the
  // interface file made it.
  if (!closeButton_ || !miniaturizeButton_ || !zoomButton_) return;
  GtkWidget* row = gtk_widget_get_parent(closeButton_);
  if (!row || !GTK_IS_BOX(row) || gtk_widget_get_parent(miniaturizeButton_) != row ||
      gtk_widget_get_parent(zoomButton_) != row) {
    return;
  }
  // Setting (not adding) the places keeps the layout the same however often it runs.
  gtk_box_set_spacing(GTK_BOX(row), systemButtonSpacing());
  gtk_widget_set_halign(row, GTK_ALIGN_START);
  gtk_widget_set_valign(row, GTK_ALIGN_START);
  gtk_widget_set_margin_start(row, kWindowButtonsLeftInset);
  gtk_widget_set_margin_top(row, kWindowButtonsTopInset);
  GtkWidget* buttons[] = {closeButton_, miniaturizeButton_, zoomButton_};
  for (GtkWidget* button : buttons) {
    gtk_widget_set_valign(button, GTK_ALIGN_START);
    gtk_widget_set_margin_top(button, 0);
    gtk_widget_set_margin_start(button, 0);
    gtk_widget_set_margin_end(button, 0);
  }
}

void MainWindowController::showWindow() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

}  // namespace Mirelon_X
