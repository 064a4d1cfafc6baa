// The global shortcut with the whole application (the test host around the fixture chat page) on the
// test display with its window manager: a shortcut stored before launch works from the start, and the
// user records another one in the settings window, opened from the menu and with Ctrl+comma; each
// press in another application brings the chat window to the front and logs one event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "ChatTestSupport.h"
#include "X11TestTools.h"
#include "platform/keyboard/KeyCodes.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace {

namespace x11 = testsupport::x11;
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

struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};

// The last place the host reported for the widget ("geometry <x> <y> <width> <height> <what>").
std::optional<Place> lastPlace(const ChildProcess& app, const std::string& what) {
  std::istringstream lines(app.stdoutText());
  std::optional<Place> found;
  for (std::string line; std::getline(lines, line);) {
    Place place;
    std::istringstream fields(line);
    std::string word, rest;
    if (!(fields >> word) || word != "geometry") continue;
    if (!(fields >> place.x >> place.y >> place.width >> place.height)) continue;
    std::getline(fields >> std::ws, rest);
    if (rest == what) found = place;
  }
  return found;
}

bool clickWidget(const ChildProcess& app, x11::WindowId window, const std::string& what) {
  std::optional<Place> place;
  if (!waitUntil([&] { return (place = lastPlace(app, what)).has_value(); })) return false;
  return x11::click(window, place->x + place->width / 2, place->y + place->height / 2);
}

// On a loaded machine a click that arrives while the window is still taking the focus can be lost, or the
// menu can close again as the focus settles: with the window active and any menu closed (Escape, so that
// the click cannot close a menu that opened late), click the menu button again until the menu shows the item.
bool openMenuShowing(const ChildProcess& app, x11::WindowId window, const std::string& item) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) x11::pressKeys("Escape");
    if (!x11::activate(window) || !waitUntil([&] { return hotkeytest::activeWindow() == window; })) return false;
    if (!clickWidget(app, window, "mainMenuButton")) return false;
    if (waitUntil([&] { return lastPlace(app, item).has_value(); }, 15)) return true;
  }
  return false;
}

TEST(GlobalShortcut, AStoredShortcutWorksFromLaunchAndOneRecordedInSettingsReplacesIt) {
  TempDir dir("shortcut");
  chattest::FixtureServer server;
  // What an earlier run stored: Ctrl+Alt+J.
  const std::filesystem::path defaults =
      dir.file(std::string("config/") + APP_ID + "/preferences/" + APP_ID + ".json");
  std::filesystem::create_directories(defaults.parent_path());
  std::ofstream(defaults) << "{\"" << kStorageKey << "\": " << jsonString(kCtrlAltJ) << "}";

  // Menus open without a sliding animation, so that their items are where the host says they are.
  std::filesystem::create_directories(dir.file("config/gtk-3.0"));
  std::ofstream(dir.file("config/gtk-3.0/settings.ini")) << "[Settings]\ngtk-enable-animations=false\n";

  testsupport::ProcessOptions options;
  options.env = chattest::homeIn(dir);
  options.env.push_back({"LANGUAGE", "en"});
  auto app = ChildProcess::start({TEST_HOST, server.url("/chat")}, options);
  x11::WindowQuery chatQuery;
  chatQuery.pid = app->pid();
  chatQuery.name = "^Mirelon X$";
  const auto chat = x11::waitForWindow(chatQuery, 60);
  ASSERT_TRUE(chat) << "no chat window; stderr:\n" << app->stderrText();
  ASSERT_TRUE(app->waitForOutput("navigation finished " + server.url("/chat"), 60)) << app->stdoutText();

  auto peer = hotkeytest::startPeerWindow("another application");
  ASSERT_NE(peer.id, 0u);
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

}  // namespace
