#pragma once
// Driving real windows on the test display (DISPLAY, normally the Xvfb of tools/with-session) the way
// a user would: xdotool for finding windows, keys and clicks, xwininfo and xprop for what the X server and
// the window manager say of a window, ImageMagick for screenshots. Every tool runs as a child process;
// waits run the idle hook, so in-process GTK windows keep being served.
#include <sys/types.h>

#include <optional>
#include <string>

namespace testsupport::x11 {

using WindowId = unsigned long;

struct WindowQuery {
  std::optional<pid_t> pid;  // _NET_WM_PID of the window
  std::string name;          // regular expression on the title
  std::string windowClass;   // regular expression on WM_CLASS
  bool mapped = true;        // only windows that are viewable
};

struct WindowGeometry {
  int x = 0, y = 0;  // root coordinates of the window's inside
  int width = 0, height = 0;
};

struct ImageFacts {
  int width = 0, height = 0;
  long colours = 0;  // distinct colours: 1 means a blank image
};

// The first window matching every given criterion, once one shows up.
std::optional<WindowId> waitForWindow(const WindowQuery& query, double timeoutSeconds = 30);
std::optional<WindowId> findWindow(const WindowQuery& query);
std::string windowName(WindowId window);
std::optional<WindowGeometry> windowGeometry(WindowId window);
// What the X server says of the window: "IsViewable", "IsUnMapped" or "IsUnviewable"; empty when unknown.
std::string mapState(WindowId window);
// Whether the window manager manages the window: its WM_STATE is there and not Withdrawn.
bool managedByWindowManager(WindowId window);
// Unmaps the window as another client would, behind its owner's back.
bool unmap(WindowId window);

// Saves the window's content as PNG; false with the reason on stderr when import fails.
bool screenshot(WindowId window, const std::string& pngPath);
std::optional<ImageFacts> imageFacts(const std::string& path);
bool isPng(const std::string& path);
// How many pixels of two images of one size differ; empty when they cannot be compared.
std::optional<long> differingPixels(const std::string& a, const std::string& b);

// Input through XTEST, as from a keyboard and a mouse: keys go to the focused window.
bool activate(WindowId window);
bool pressKeys(const std::string& keys);  // xdotool key syntax: "ctrl+comma", "Return", "super+shift+o"
bool typeText(const std::string& text);
// A click at (x, y) inside the window.
bool click(WindowId window, int x, int y, int button = 1);

}  // namespace testsupport::x11
