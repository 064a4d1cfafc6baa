// The global shortcut with the whole application (the test host around the fixture chat page) on the
// test display with its window manager: a shortcut stored before launch works from the start, and the
// user records another one in the settings window, opened from the menu and with Ctrl+comma; each
// press in another application brings the chat window to the front and logs one event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "ChatTestSupport.h"
#include "X11TestTools.h"
#include "platform/keyboard/KeyCodes.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"
// After gtest: Xlib's macros would break it.
#include <X11/Xlib.h>

namespace {

namespace x11 = testsupport::x11;
using chattest::lastPlace;
using chattest::laidOut;
using chattest::Place;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::waitUntil;

constexpr const char* kHotKeyEventLine = "AnalyticEvent.Data(name: \"open_window_hot_key\", parameters: nil)\n";
// Control and Option (Ctrl and Alt here) with K or J, as the shortcut store writes them.
constexpr const char* kCtrlAltJ = "{\"carbonKeyCode\":38,\"carbonModifiers\":6144}";
constexpr const char* kCtrlAltK = "{\"carbonKeyCode\":40,\"carbonModifiers\":6144}";
constexpr const char* kStorageKey = "KeyboardShortcuts_openWindow";
const unsigned kXKeyJ = *platform::keyboard::xKeycodeForKeyCode(38);
const unsigned kXKeyK = *platform::keyboard::xKeycodeForKeyCode(40);

// What the other application prints for a press of the X key it received.
std::string peerKeyLine(unsigned xKeycode) { return "key " + std::to_string(xKeycode) + " "; }

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text as a JSON string: the stored shortcut is JSON text inside the defaults file's JSON.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return quoted + "\"";
}

// The menu button's last state the host reported: "open", "closed", or empty before any change.
std::string lastMenuState(const ChildProcess& app) {
  const std::string out = app.stdoutText();
  const auto open = out.rfind("menu open\n");
  const auto closed = out.rfind("menu closed\n");
  if (open == std::string::npos && closed == std::string::npos) return "";
  if (closed == std::string::npos) return "open";
  return open != std::string::npos && open > closed ? "open" : "closed";
}

bool clickWidget(const ChildProcess& app, x11::WindowId window, const std::string& what) {
  std::optional<Place> place;
  if (!waitUntil([&] { return laidOut(place = lastPlace(app, what)); })) return false;
  return x11::click(window, place->x + place->width / 2, place->y + place->height / 2);
}

// On a loaded machine a click that arrives while the window is still taking the focus can be lost, or the
// menu can close again as the focus settles: with the window active and any menu closed (Escape, so that
// the click cannot close a menu that opened late), click the menu button again until the menu shows.
bool openMenuUntil(const ChildProcess& app, x11::WindowId window, const std::function<bool()>& shows) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) x11::pressKeys("Escape");
    if (!x11::activate(window) || !waitUntil([&] { return hotkeytest::activeWindow() == window; })) return false;
    if (!clickWidget(app, window, "mainMenuButton")) return false;
    if (waitUntil(shows, 15)) return true;
  }
  return false;
}

bool openMenuShowing(const ChildProcess& app, x11::WindowId window, const std::string& item) {
  return openMenuUntil(app, window, [&] { return laidOut(lastPlace(app, item)); });
}

std::filesystem::path defaultsFile(const TempDir& dir) {
  return dir.file("config/" APP_ID "/preferences/" APP_ID ".json");
}

// A home of the test's own whose defaults hold the shortcut an earlier run stored, in English, where
// menus open without a sliding animation (so that their items are where the host says they are).
testsupport::ProcessOptions homeWithStoredShortcut(const TempDir& dir, const std::string& storedShortcut) {
  const std::filesystem::path defaults = defaultsFile(dir);
  std::filesystem::create_directories(defaults.parent_path());
  std::ofstream(defaults) << "{\"" << kStorageKey << "\": " << jsonString(storedShortcut) << "}";
  std::filesystem::create_directories(dir.file("config/gtk-3.0"));
  std::ofstream(dir.file("config/gtk-3.0/settings.ini")) << "[Settings]\ngtk-enable-animations=false\n";
  testsupport::ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  options.env.push_back({"LANGUAGE", "en"});
  return options;
}

// The chat window once its page has loaded.
std::optional<x11::WindowId> loadedChatWindow(const ChildProcess& app, const chattest::FixtureServer& server) {
  x11::WindowQuery chatQuery;
  chatQuery.pid = app.pid();
  chatQuery.name = "^Mirelon X$";
  const auto chat = x11::waitForWindow(chatQuery, 60);
  if (!chat || !app.waitForOutput("navigation finished " + server.url("/chat"), 60)) return std::nullopt;
  return chat;
}

// The application launched with that shortcut stored, its chat window showing the page, and the window of
// another application, which is the active one.
struct Launched {
  std::unique_ptr<ChildProcess> app;
  std::optional<x11::WindowId> chat;
  hotkeytest::PeerWindow peer;
};
void launchBesideAnotherApplication(const TempDir& dir, const chattest::FixtureServer& server,
                                    const std::string& storedShortcut, Launched& launched) {
  launched.app = ChildProcess::start({TEST_HOST, server.url("/chat")}, homeWithStoredShortcut(dir, storedShortcut));
  launched.chat = loadedChatWindow(*launched.app, server);
  ASSERT_TRUE(launched.chat) << "no chat window with its page; stdout:\n"
                             << launched.app->stdoutText() << "stderr:\n"
                             << launched.app->stderrText();
  launched.peer = hotkeytest::startPeerWindow("another application");
  ASSERT_NE(launched.peer.id, 0u);
}

TEST(GlobalShortcut, AStoredShortcutWorksFromLaunchAndOneRecordedInSettingsReplacesIt) {
  TempDir dir("shortcut");
  chattest::FixtureServer server;
  const std::filesystem::path defaults = defaultsFile(dir);
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launchBesideAnotherApplication(dir, server, kCtrlAltJ, launched));
  auto& [app, chat, peer] = launched;
  auto pressFromOtherApplication = [&](const std::string& keys) {
    ASSERT_TRUE(x11::activate(peer.id));
    ASSERT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == peer.id; }));
    ASSERT_TRUE(x11::pressKeys(keys));
  };
  auto chatWindowIsActive = [&] { return waitUntil([&] { return hotkeytest::activeWindow() == *chat; }); };

  // The shortcut stored before launch is live from the start.
  pressFromOtherApplication("ctrl+alt+j");
  EXPECT_TRUE(chatWindowIsActive()) << "Ctrl+Alt+J did not bring the chat window forward";
  EXPECT_EQ(occurrences(peer.process->stdoutText(), peerKeyLine(kXKeyJ)), 0) << "the application in front got the keys";
  EXPECT_TRUE(waitUntil([&] { return occurrences(app->stdoutText(), kHotKeyEventLine) == 1; })) << app->stdoutText();

  // The settings command from the menu, then with Ctrl+comma from the chat window: one settings
  // window, on its one pane, titled after the application.
  ASSERT_TRUE(x11::activate(*chat));
  ASSERT_TRUE(openMenuShowing(*app, *chat, "Settings…")) << app->stdoutText();
  ASSERT_TRUE(clickWidget(*app, *chat, "Settings…"));
  x11::WindowQuery settingsQuery;
  settingsQuery.pid = app->pid();
  settingsQuery.name = "^Mirelon X Settings$";
  const auto settings = x11::waitForWindow(settingsQuery, 30);
  ASSERT_TRUE(settings) << "the menu item opened no settings window; stdout:\n"
                        << app->stdoutText() << "stderr:\n"
                        << app->stderrText();
  EXPECT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *settings; }));

  ASSERT_TRUE(x11::activate(*chat));
  ASSERT_TRUE(x11::pressKeys("ctrl+comma"));
  EXPECT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *settings; }))
      << "Ctrl+comma did not bring the settings window forward";
  {
    const auto all = testsupport::runProcess({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                              std::to_string(app->pid()), "--name", "^Mirelon X Settings$"});
    EXPECT_EQ(occurrences(all.out, "\n"), 1) << "settings windows: " << all.out;
  }

  // The user records in the pane. Ctrl+Q is the menu's Quit: refused with an alert (the program goes
  // on), and recording resumes after it; Ctrl+Alt+K is taken.
  ASSERT_TRUE(clickWidget(*app, *settings, "recorder"));
  ASSERT_TRUE(x11::pressKeys("ctrl+q"));
  x11::WindowQuery alertQuery;
  alertQuery.pid = app->pid();
  alertQuery.name = "^$";
  const auto alert = x11::waitForWindow(alertQuery, 30);
  ASSERT_TRUE(alert) << "no alert for the menu's shortcut; stdout:\n" << app->stdoutText();
  EXPECT_TRUE(app->running());
  ASSERT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *alert; }));
  ASSERT_TRUE(x11::pressKeys("Return"));
  ASSERT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *settings; }));
  ASSERT_TRUE(x11::pressKeys("ctrl+alt+k"));
  EXPECT_TRUE(waitUntil([&] { return readFile(defaults).find(jsonString(kCtrlAltK)) != std::string::npos; }))
      << "the defaults file holds " << readFile(defaults);
  EXPECT_TRUE(app->waitForOutput("recorder text Ctrl+Alt+K\n")) << app->stdoutText();

  // Closed settings, another application in front: the new shortcut brings the chat window forward
  // once per press, and the old one does nothing any more.
  ASSERT_TRUE(x11::activate(*settings));
  ASSERT_TRUE(x11::pressKeys("alt+F4"));
  EXPECT_TRUE(waitUntil([&] { return !x11::findWindow(settingsQuery); })) << "the settings window stays";

  pressFromOtherApplication("ctrl+alt+k");
  EXPECT_TRUE(chatWindowIsActive()) << "Ctrl+Alt+K did not bring the chat window forward";
  EXPECT_TRUE(waitUntil([&] { return occurrences(app->stdoutText(), kHotKeyEventLine) == 2; })) << app->stdoutText();

  // The old keys now reach the application in front, as any keys do.
  pressFromOtherApplication("ctrl+alt+j");
  EXPECT_TRUE(peer.process->waitForOutput(peerKeyLine(kXKeyJ))) << peer.process->stdoutText();
  EXPECT_EQ(occurrences(peer.process->stdoutText(), peerKeyLine(kXKeyK)), 0) << peer.process->stdoutText();
  EXPECT_EQ(occurrences(app->stdoutText(), kHotKeyEventLine), 2) << app->stdoutText();

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

// The user opens the chat window's menu and, without closing it, goes on in another application: the
// menu stays open there, and the shortcut still brings the chat window forward from that application.
TEST(GlobalShortcut, WorksFromAnotherApplicationWhileTheChatWindowsMenuIsLeftOpen) {
  TempDir dir("menu-open");
  chattest::FixtureServer server;
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launchBesideAnotherApplication(dir, server, kCtrlAltK, launched));
  auto& [app, chat, peer] = launched;

  ASSERT_TRUE(openMenuUntil(*app, *chat, [&] { return lastMenuState(*app) == "open"; })) << app->stdoutText();
  ASSERT_TRUE(x11::activate(peer.id));
  ASSERT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == peer.id; }));
  // Round trips through the peer's own key line: the peer has the keyboard focus before the shortcut
  // goes down.
  ASSERT_TRUE(x11::pressKeys("x"));
  ASSERT_TRUE(peer.process->waitForOutput(peerKeyLine(*platform::keyboard::xKeycodeForKeyCode(7))))
      << peer.process->stdoutText();

  ASSERT_TRUE(x11::pressKeys("ctrl+alt+k"));
  EXPECT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *chat; }))
      << "Ctrl+Alt+K did not bring the chat window forward";
  EXPECT_TRUE(waitUntil([&] { return occurrences(app->stdoutText(), kHotKeyEventLine) == 1; })) << app->stdoutText();
  // The application has seen its window lose the focus before the shortcut, and the menu stayed open.
  EXPECT_EQ(lastMenuState(*app), "open") << app->stdoutText();
  EXPECT_EQ(occurrences(peer.process->stdoutText(), peerKeyLine(kXKeyK)), 0) << "the application in front got the keys";

  // In the chat window, with its menu still open, the shortcut is still the application's: one more event.
  ASSERT_TRUE(x11::pressKeys("ctrl+alt+k"));
  EXPECT_TRUE(waitUntil([&] { return occurrences(app->stdoutText(), kHotKeyEventLine) == 2; })) << app->stdoutText();
  EXPECT_EQ(lastMenuState(*app), "open") << app->stdoutText();

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

// Another application holds the stored shortcut's keys when the application starts: the keys do nothing
// for it, and its settings show the shortcut as taken. Once the other application lets go and the user
// comes back to the application, the shortcut works from anywhere and the settings show it free.
TEST(GlobalShortcut, AShortcutHeldElsewhereAtLaunchShowsTakenAndWorksOnceFreedAndTheApplicationIsActiveAgain) {
  const unsigned base = ControlMask | hotkeytest::altMask();
  auto holder = hotkeytest::startPeerGrab(kXKeyK, {base});
  ASSERT_TRUE(holder.grabbed);
  TempDir dir("taken");
  chattest::FixtureServer server;
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launchBesideAnotherApplication(dir, server, kCtrlAltK, launched));
  auto& [app, chat, peer] = launched;
  auto activateAndWait = [&](x11::WindowId window) {
    return x11::activate(window) && waitUntil([&] { return hotkeytest::activeWindow() == window; });
  };

  // The press goes to the other application's grab; a key typed after it reaches the window in front, so
  // the press has been handed out by then.
  ASSERT_TRUE(activateAndWait(peer.id));
  ASSERT_TRUE(x11::pressKeys("ctrl+alt+k"));
  ASSERT_TRUE(x11::pressKeys("x"));
  ASSERT_TRUE(peer.process->waitForOutput(peerKeyLine(*platform::keyboard::xKeycodeForKeyCode(7))));
  EXPECT_EQ(hotkeytest::activeWindow(), peer.id);
  EXPECT_EQ(occurrences(app->stdoutText(), kHotKeyEventLine), 0) << app->stdoutText();

  ASSERT_TRUE(activateAndWait(*chat));
  ASSERT_TRUE(x11::pressKeys("ctrl+comma"));
  x11::WindowQuery settingsQuery;
  settingsQuery.pid = app->pid();
  settingsQuery.name = "^Mirelon X Settings$";
  const auto settings = x11::waitForWindow(settingsQuery, 30);
  ASSERT_TRUE(settings) << app->stdoutText();
  EXPECT_TRUE(app->waitForOutput(
      "recorder shows Ctrl+Alt+K taken: This shortcut is already taken by the system or by another application.\n"))
      << app->stdoutText();

  // Let go while the user is elsewhere; coming back to the application tries the keys again.
  holder.process->stop();
  ASSERT_TRUE(activateAndWait(peer.id));
  ASSERT_TRUE(activateAndWait(*settings));
  EXPECT_TRUE(app->waitForOutput("recorder shows Ctrl+Alt+K free\n")) << app->stdoutText();

  ASSERT_TRUE(activateAndWait(peer.id));
  ASSERT_TRUE(x11::pressKeys("ctrl+alt+k"));
  EXPECT_TRUE(waitUntil([&] { return hotkeytest::activeWindow() == *chat; }))
      << "Ctrl+Alt+K did not bring the chat window forward";
  EXPECT_TRUE(waitUntil([&] { return occurrences(app->stdoutText(), kHotKeyEventLine) == 1; })) << app->stdoutText();
  EXPECT_EQ(occurrences(peer.process->stdoutText(), peerKeyLine(kXKeyK)), 0) << "the application in front got the keys";

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

}  // namespace
