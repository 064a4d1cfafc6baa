// The session tools/with-session gives the GUI and end-to-end tests: what the bus starts on demand is
// the session's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The accessibility bus, which every GTK program of the session joins, keeps its socket in the session's
// private runtime folder: a path shared with other sessions (or with the user's desktop) would be replaced
// by each new session's bus and removed by the first one to end.
TEST(Session, TheAccessibilityBusIsTheSessionsOwn) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr) << "the session has no runtime folder of its own";
  struct stat folder {};
  ASSERT_EQ(stat(runtime, &folder), 0) << runtime;
  EXPECT_TRUE(S_ISDIR(folder.st_mode) && (folder.st_mode & 0777) == 0700 && folder.st_uid == getuid()) << runtime;

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000,
                                                nullptr, &error);
  g_object_unref(bus);
  ASSERT_NE(reply, nullptr) << error->message;
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const std::string text = address;
  g_variant_unref(reply);
  EXPECT_EQ(text.rfind(std::string("unix:path=") + runtime + "/", 0), 0u) << text;
}
