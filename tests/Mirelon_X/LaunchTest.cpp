// The installed application, started as a user would start it, on the test display: it shows its
// chat window (the shipped chat page cannot be reached here; the window shows the web view's error
// page), also when the telemetry's options file is missing, and stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace x11 = testsupport::x11;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::waitUntil;

TEST(Launch, InstalledApplicationShowsItsWindowWithoutTelemetryOptionsAndStopsCleanly) {
  TempDir dir("launch");
  const auto installed = runProcess({CMAKE_COMMAND, "--install", TEST_BINARY_DIR, "--prefix", dir.file("prefix")});
  ASSERT_TRUE(installed.exitedWith(0)) << installed.describe();
  ASSERT_TRUE(std::filesystem::remove(dir.file("prefix/share/mirelon-x/ZadadeRaruzid-Odir.plist")));

  ProcessOptions options;
  options.env = {{"HOME", dir.path()},
                 {"XDG_CONFIG_HOME", dir.file("config")},
                 {"XDG_DATA_HOME", dir.file("data")},
                 {"XDG_CACHE_HOME", dir.file("cache")}};
  auto app = ChildProcess::start({dir.file("prefix/bin/mirelon-x")}, options);

  x11::WindowQuery query;
  query.pid = app->pid();
  query.name = "^Mirelon X$";
  const auto window = x11::waitForWindow(query, 60);
  ASSERT_TRUE(window) << "no window; stderr:\n" << app->stderrText();
  EXPECT_TRUE(app->waitForOutput("AnalyticEvent.Data(name: \"app_open\", parameters: nil)"));
  EXPECT_TRUE(app->waitForOutput("Mirelon X: telemetry not configured: com.dazozova.core"));

  const std::string shot = dir.file("window.png");
  EXPECT_TRUE(waitUntil([&] {
    const auto facts = x11::screenshot(*window, shot) ? x11::imageFacts(shot) : std::nullopt;
    return facts && facts->colours > 1;
  })) << "the window stays blank";

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}
