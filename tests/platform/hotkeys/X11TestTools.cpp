/*
 * Drives the test X display for the hot-key tests. It runs xdotool and reads the active window,
 * flushes the X connection and drains pending GLib events, and starts the x11-peer child as a
 * window or a grabber by parsing its stdout. It reads modifier masks and lock state through XKB.
 * The only state is a Display opened on first use when GDK offers no X11 one.
 */
#include "X11TestTools.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/Wait.h"

namespace hotkeytest {
namespace {

// GDK's connection in a process that runs GTK, else one of the test's own (a test that only drives
// other programs).
Display* xDisplay() {
  // GDK's display counts only when it is an X11 display.
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    return GDK_DISPLAY_XDISPLAY(display);
  }
  // Opened on the first call and kept for the rest of the process.
  static Display* own = XOpenDisplay(nullptr);
  return own;
}

}  // namespace

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Succeeds only if xdotool exits with status 0.
  return testsupport::runProcess(argv).exitedWith(0);
}

std::optional<unsigned long> activeWindow() {
  auto result = testsupport::runProcess({"xdotool", "getactivewindow"});
  if (!result.exitedWith(0)) return std::nullopt;
  // Output that does not start with a number makes stoul throw, which gives nullopt.
  try {
    return std::stoul(result.out);
  } catch (...) {
    return std::nullopt;
  }
}

void settleX() {
  // XSync with False waits until the server has handled every request without discarding queued
  // events. The loop then drains the default GLib context without blocking.
  XSync(xDisplay(), False);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

unsigned long xidOf(void* gtkWindow) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtkWindow));
  // Returns 0 when the widget has no GdkWindow yet.
  return window ? GDK_WINDOW_XID(window) : 0;
}

PeerWindow startPeerWindow(const std::string& title) {
  PeerWindow peer;
  peer.process = testsupport::ChildProcess::start({X11_PEER_PATH, "window", title});
  // The peer prints "window <id>". If that does not appear within 30 seconds, the peer is returned
  // with id 0.
  if (!peer.process->waitForOutput("window ", 30)) return peer;
  // Waiting for the newline ensures the whole number has been printed before it is parsed.
  testsupport::waitUntil([&] { return peer.process->stdoutText().find('\n') != std::string::npos; }, 10);
  const std::string out = peer.process->stdoutText();
  // The id starts right after "window ", which is seven characters long.
  peer.id = std::stoul(out.substr(out.find("window ") + 7));
  xdotool({"windowactivate", "--sync", std::to_string(peer.id)});
  testsupport::waitUntil([&] { return activeWindow() == peer.id; }, 30);
  return peer;
}

PeerGrab startPeerGrab(unsigned xKeycode, const std::vector<unsigned>& masks) {
  std::vector<std::string> argv{X11_PEER_PATH, "grab", std::to_string(xKeycode)};
  for (unsigned m : masks) argv.push_back(std::to_string(m));
  PeerGrab peer;
  // The returned struct owns the child, so the grab lasts as long as the struct does.
  peer.process = testsupport::ChildProcess::start(argv);
  testsupport::waitUntil([&] {
    const std::string out = peer.process->stdoutText();
    return out.find("grabbed") != std::string::npos || out.find("refused") != std::string::npos;
  }, 30);
  // grabbed is false both when the peer printed "refused" and when it printed nothing within 30
  // seconds.
  peer.grabbed = peer.process->stdoutText().find("grabbed") != std::string::npos;
  return peer;
}

unsigned numLockMask() {
  // The modifier mask the display maps this keysym to.
  return XkbKeysymToModifiers(xDisplay(), XK_Num_Lock);
}

unsigned altMask() { return XkbKeysymToModifiers(xDisplay(), XK_Alt_L); }

bool isLocked(unsigned mask) {
  XkbStateRec state{};
  XkbGetState(xDisplay(), XkbUseCoreKbd, &state);
  // Only locked modifiers count, not ones merely held down.
  return (state.locked_mods & mask) != 0;
}

bool setLock(const std::string& keysym, unsigned mask, bool on) {
  // One press toggles the lock. The wait then allows up to 10 seconds for the state to change and
  // reports whether it matched.
  if (isLocked(mask) != on) xdotool({"key", keysym});
  return testsupport::waitUntil([&] { return isLocked(mask) == on; }, 10);
}

}  // namespace hotkeytest
