// The settings window's frame across launches of a real program: moved with xdotool, the window comes
// back where it was left; a saved frame that is unusable or lies on no monitor opens it centred, and
// one partly off screen comes back whole.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "Preferences/SettingsWindowController.h"
#include "Preferences/WindowFrame.h"
#include "platform/defaults/PreferencesStore.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace x11 = testsupport::x11;
using platform::defaults::PreferencesStore;
using Preferences::kFrameAutosaveName;

namespace {

constexpr int kFirstPaneWidth = 480;  // the host's first pane

struct Launch {
  std::unique_ptr<testsupport::ChildProcess> process;
  x11::WindowGeometry geometry;
};

bool sameGeometry(const x11::WindowGeometry& a, const x11::WindowGeometry& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The geometry once the window manager is done with it: the same in two reads in a row.
x11::WindowGeometry settledGeometry(x11::WindowId window) {
  x11::WindowGeometry last = x11::windowGeometry(window).value_or(x11::WindowGeometry{});
  testsupport::waitUntil([&] {
    testsupport::pumpFor(0.3);
    const auto now = x11::windowGeometry(window).value_or(x11::WindowGeometry{});
    const bool stable = sameGeometry(now, last);
    last = now;
    return stable;
  });
  return last;
}

Launch launchHost() {
  Launch launch;
  launch.process = testsupport::ChildProcess::start({SETTINGS_WINDOW_HOST});
  EXPECT_TRUE(launch.process->waitForOutput("shown")) << launch.process->stderrText();
  x11::WindowQuery query;
  query.pid = launch.process->pid();
  query.name = "^First$";
  const auto window = x11::waitForWindow(query);
  EXPECT_TRUE(window.has_value()) << "no settings window; stderr:\n" << launch.process->stderrText();
  if (window) launch.geometry = settledGeometry(*window);
  return launch;
}

void quit(Launch& launch) {
  const auto result = launch.process->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

GdkRectangle workArea() {
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default())
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  return area;
}

void expectCentred(const x11::WindowGeometry& geometry) {
  const auto area = workArea();
  EXPECT_NEAR(geometry.x + geometry.width / 2.0, area.x + area.width / 2.0, 1.0);
  EXPECT_NEAR(geometry.y + geometry.height / 2.0, area.y + area.height / 2.0, 1.0);
}

void saveFrameValue(platform::Value value) {
  auto store = PreferencesStore::standard();
  ASSERT_TRUE(store->set(kFrameAutosaveName, std::move(value)).ok());
  ASSERT_TRUE(store->synchronize().ok());
}

}  // namespace

TEST(SettingsWindowFrame, AMovedWindowComesBackAfterARestart) {
  testsupport::TempXdg xdg;
  auto first = launchHost();
  ASSERT_GT(first.geometry.width, 0);
  expectCentred(first.geometry);

  x11::WindowQuery query;
  query.pid = first.process->pid();
  query.name = "^First$";
  const auto window = x11::findWindow(query);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(testsupport::runProcess({"xdotool", "windowmove", std::to_string(*window), "111", "133"}).exitedWith(0));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    const auto now = x11::windowGeometry(*window);
    return now && now->x == 111 && now->y == 133;
  }));
  const auto moved = settledGeometry(*window);
  quit(first);

  const auto saved = PreferencesStore::standard()->get(kFrameAutosaveName);
  ASSERT_TRUE(saved && saved->string()) << "no frame saved under " << kFrameAutosaveName;
  EXPECT_TRUE(Preferences::parseFrameDescriptor(*saved->string()).has_value()) << *saved->string();

  auto second = launchHost();
  EXPECT_EQ(second.geometry.x, moved.x);
  EXPECT_EQ(second.geometry.y, moved.y);
  EXPECT_EQ(second.geometry.width, moved.width);
  EXPECT_EQ(second.geometry.height, moved.height);
  quit(second);
}

TEST(SettingsWindowFrame, AnUnusableSavedFrameOpensCentred) {
  const platform::Value values[] = {"garbage", "1 2 3", "", 42, "5000 5000 480 350 0 0 1600 1000",
                                    "-3000 100 480 350 -3000 0 1600 1000"};
  testsupport::TempXdg xdg;
  for (const auto& value : values) {
    SCOPED_TRACE(value.description());
    saveFrameValue(value);  // over the frame the last launch saved
    auto launch = launchHost();
    expectCentred(launch.geometry);
    quit(launch);
  }
}

TEST(SettingsWindowFrame, AFramePartlyOffScreenComesBackWhole) {
  testsupport::TempXdg xdg;
  const auto area = workArea();
  saveFrameValue(std::to_string(area.x + area.width - 100) + " " + std::to_string(area.y + area.height - 60) +
                 " 480 350 0 0 1600 1000");
  auto launch = launchHost();
  // Flush with the right and bottom edges of the work area. Our decorations may reach a few pixels
  // beyond the visible frame (which the window manager may then pull back on screen).
  const int border = (launch.geometry.width - kFirstPaneWidth) / 2;
  EXPECT_NEAR(launch.geometry.x + launch.geometry.width, area.x + area.width, border);
  EXPECT_NEAR(launch.geometry.y + launch.geometry.height, area.y + area.height, border);
  quit(launch);
}
