#pragma once
// Driving the test display for the hot-key tests: key presses through xdotool, another X client
// (tools/x11-peer) that holds grabs or a focused window, the lock keys' state, and a way to wait until
// everything the server did so far has reached this process.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace hotkeytest {

bool xdotool(const std::vector<std::string>& args);
std::optional<unsigned long> activeWindow();

// A round trip to the X server, then every pending GDK event handled: the events caused by input that
// reached the server before this call have been processed when it returns.
void settleX();

// The X window of a GTK window (realized).
unsigned long xidOf(void* gtkWindow);

struct PeerWindow {
  std::unique_ptr<testsupport::ChildProcess> process;
  unsigned long id = 0;
};
// A window of another client, mapped and made the active window.
PeerWindow startPeerWindow(const std::string& title);

struct PeerGrab {
  std::unique_ptr<testsupport::ChildProcess> process;
  bool grabbed = false;
};
// Another client grabbing the X keycode with each of the X modifier masks.
PeerGrab startPeerGrab(unsigned xKeycode, const std::vector<unsigned>& masks);

// X modifier masks of the lock keys and of Alt on the test display.
unsigned numLockMask();
unsigned altMask();
bool isLocked(unsigned mask);
// Presses the lock key (Caps_Lock, Num_Lock) until its state is the wanted one.
bool setLock(const std::string& keysym, unsigned mask, bool on);

}  // namespace hotkeytest
