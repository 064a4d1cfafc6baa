// The main of GUI test binaries (label "gui"): GTK on the X11 backend, initialised once per process,
// with the GLib main context served whenever a test waits.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/http/CurlTransport.h"
#include "support/Wait.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests happens at build time, where there may be no display.
  if (!GTEST_FLAG_GET(list_tests)) {
    setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus in tests: it only slows start-up
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "GUI tests need an X display (DISPLAY=%s); run them under tools/with-session\n",
                   std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
      return 1;
    }
    testsupport::setIdleHook([] {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  const int status = RUN_ALL_TESTS();
  // As in the program: no request may still be in flight while the process exits.
  platform::http::CurlTransport::stopEveryTransport();
  return status;
}
