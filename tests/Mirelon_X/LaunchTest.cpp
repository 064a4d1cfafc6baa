// The installed application, started as a user would start it, on the test display.
#include <gtest/gtest.h>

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

TEST(Launch, InstalledApplicationShowsItsWindowAndStopsCleanly) {
  TempDir dir("launch");
  const auto installed = runProcess({CMAKE_COMMAND, "--install", TEST_BINARY_DIR, "--prefix", dir.file("prefix")});
  ASSERT_TRUE(installed.exitedWith(0)) << installed.describe();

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
  ASSERT_TRUE(window.has_value()) << "no window; stderr:\n" << app->stderrText();
  EXPECT_EQ(x11::windowName(*window), "Mirelon X");

  const std::string first = dir.file("first.png");
  ASSERT_TRUE(waitUntil([&] {
    const auto facts = x11::screenshot(*window, first) ? x11::imageFacts(first) : std::nullopt;
    return facts && facts->colours > 1;
  })) << "the window stays blank";
  EXPECT_TRUE(x11::isPng(first));

  // The tick label is driven by a timer on the main queue: the window changes by itself.
  const std::string later = dir.file("later.png");
  EXPECT_TRUE(waitUntil([&] {
    if (!x11::screenshot(*window, later)) return false;
    const auto differing = x11::differingPixels(first, later);
    return differing && *differing > 0;
  })) << "the main-queue timer never updated the window";

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}
