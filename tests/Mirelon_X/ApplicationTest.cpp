// The whole application (the test host: the program around the fixture chat page) on the test
// display and session bus, driven from outside like a user and the desktop would; also across a
// restart, which brings the settings window back where it was left; stopped while its web engine is still
// starting; the application delegate's proxy, engaged by the measurement engine's start, with what the
// core diagnostics record says of it; and a listener and an interceptor of logged events set through the
// public analytics entry, which see the page's "Go on" click.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ChatTestSupport.h"
#include "Mirelon_X/FeedbackMail.h"
#include "support/ChildProcess.h"
#include "support/ProtobufSchema.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace {

namespace x11 = testsupport::x11;
using chattest::lastPlace;
using chattest::laidOut;
using chattest::Place;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::TempDir;
using testsupport::waitUntil;

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string unescaped(const std::string& text) {
  char* plain = g_uri_unescape_string(text.c_str(), nullptr);
  std::string result = plain ? plain : "<undecodable>";
  g_free(plain);
  return result;
}

// The colour of one pixel of a picture, as ImageMagick names it: "srgb(32,35,42)".
std::string pixel(const std::string& png, int x, int y) {
  const auto result = testsupport::runProcess(
      {"convert", png, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
  return result.out;
}

// The core diagnostics records waiting in the transport's store (target 1001), as protoc reads them by
// their schema.
std::vector<std::string> storedDiagnosticsRecords(const TempDir& dir) {
  const std::filesystem::path folder = dir.file(std::string("cache/") + APP_ID +
                                                "/duzeva-sdks-events/VDZCORFlatFileStorage/vdz_event_data/1001");
  std::vector<std::string> records;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
    std::smatch data;
    const std::string archive = readFile(file.path().string());
    if (!std::regex_search(archive, data, std::regex("\"\\$data\": *\"([A-Za-z0-9+/=]+)\""))) continue;
    gsize size = 0;
    guchar* bytes = g_base64_decode(data[1].str().c_str(), &size);
    const auto decoded = testsupport::decodeMessage(std::string(reinterpret_cast<const char*>(bytes), size),
                                                    testsupport::schema::kCoreDiagnostics);
    g_free(bytes);
    if (decoded) records.push_back(*decoded);
  }
  return records;
}

// The geometry once the window manager is done with it: the same in two reads in a row.
x11::WindowGeometry settledGeometry(x11::WindowId window) {
  auto last = x11::windowGeometry(window).value_or(x11::WindowGeometry{});
  waitUntil([&] {
    testsupport::pumpFor(0.3);
    const auto now = x11::windowGeometry(window).value_or(x11::WindowGeometry{});
    const bool stable = now.x == last.x && now.y == last.y && now.width == last.width && now.height == last.height;
    last = now;
    return stable;
  });
  return last;
}

TEST(Application, LaunchesOnceReopensOnASecondLaunchReportsAProblemAndQuits) {
  TempDir dir("app");
  chattest::FixtureServer server;
  ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  // The desktop's mail program: it writes down the link it was asked to open.
  const std::string received = dir.file("received-url");
  const std::string mailProgram = dir.file("fake-mail");
  writeFile(mailProgram, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received + ".part' && mv '" + received + ".part' '" +
                             received + "'\n");
  chmod(mailProgram.c_str(), 0755);
  writeFile(dir.file("data/applications/fake-mail.desktop"),
            "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=" + mailProgram +
                " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n");
  writeFile(dir.file("config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/mailto=fake-mail.desktop\n");

  // Telemetry switches on the command line are the telemetry's business, not the toolkit's.
  auto app = ChildProcess::start({TEST_HOST, server.url("/chat"), "-DZOLoggerForceSTDERR", "-ROZArudaEnabled"}, options);
  x11::WindowQuery query;
  query.pid = app->pid();
  query.name = "^Mirelon X$";
  const auto window = x11::waitForWindow(query, 60);
  ASSERT_TRUE(window) << "no window; stderr:\n" << app->stderrText();
  ASSERT_TRUE(app->waitForOutput("navigation finished " + server.url("/chat"), 60)) << app->stdoutText();
  // The page is painted, not only laid out: the fixture's dark top bar shows under the window buttons.
  const std::string shot = dir.file("window.png");
  EXPECT_TRUE(waitUntil([&] { return x11::screenshot(*window, shot) && pixel(shot, 600, 50) == "srgb(32,35,42)"; }))
      << "the page does not show; the pixel is " << pixel(shot, 600, 50);

  ASSERT_TRUE(x11::activate(*window));
  ASSERT_TRUE(app->waitForOutput("notification NSApplicationDidBecomeActiveNotification"));
  {
    const std::string out = app->stdoutText();
    EXPECT_EQ(occurrences(out, "AnalyticEvent.Data(name: \"app_open\", parameters: nil)\n"), 1) << out;
    EXPECT_LT(out.find("notification NSApplicationDidFinishLaunchingNotification"), out.find("app_open")) << out;
  }

  // Closing the window (the window manager's close) hides it; the program keeps running.
  ASSERT_TRUE(x11::pressKeys("alt+F4"));
  EXPECT_TRUE(waitUntil([&] { return !x11::findWindow(query); })) << "the window is still on screen";
  EXPECT_TRUE(app->waitForOutput("notification NSApplicationWillResignActiveNotification"));
  EXPECT_TRUE(app->running());

  // Starting the program again shows the window of the one that runs, and ends at once.
  const auto second = testsupport::runProcess({TEST_HOST, server.url("/chat")}, options);
  EXPECT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(occurrences(second.out, "app_open"), 0) << second.out;
  EXPECT_TRUE(x11::waitForWindow(query, 30)) << "the second launch did not bring the window back";
  EXPECT_EQ(occurrences(app->stdoutText(), "app_open"), 1);

  // The report command, as the menu item sends it, opens the mail program with the message.
  const auto action = testsupport::runProcess({"gapplication", "action", APP_ID, "report-bug"}, options);
  EXPECT_TRUE(action.exitedWith(0)) << action.describe();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(received); })) << "no mail program was started";
  const std::string url = readFile(received);
  const std::string prefix = "mailto:feedback@example.com?subject=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const auto bodyAt = url.find("&body=");
  ASSERT_NE(bodyAt, std::string::npos) << url;
  EXPECT_EQ(unescaped(url.substr(prefix.size(), bodyAt - prefix.size())), "Feedback of Mirelon X");
  EXPECT_EQ(unescaped(url.substr(bodyAt + 6)), std::string("\n\n\n=================\nVersion: ") + APP_VERSION_TEXT +
                                                   "(" + APP_BUILD_TEXT + ")\nSystem: " +
                                                   Mirelon_X::operatingSystemVersionString());

  // Quit, from the keyboard.
  const auto shown = x11::waitForWindow(query, 30);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(x11::activate(*shown));
  ASSERT_TRUE(x11::pressKeys("ctrl+q"));
  const auto result = app->wait(30);
  ASSERT_TRUE(result) << "ctrl+q did not end the program";
  EXPECT_TRUE(result->exitedWith(0)) << result->describe();
  EXPECT_NE(result->out.find("notification NSApplicationWillTerminateNotification"), std::string::npos) << result->out;
}

TEST(Application, TheSettingsWindowOpensWhereTheLastRunLeftIt) {
  TempDir dir("frame");
  chattest::FixtureServer server;
  ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  options.env.push_back({"LANGUAGE", "en"});
  // The settings window of a run of the whole program, opened with Ctrl+comma from the chat window.
  auto openSettings = [&](ChildProcess& app) -> std::optional<x11::WindowId> {
    x11::WindowQuery chatQuery;
    chatQuery.pid = app.pid();
    chatQuery.name = "^Mirelon X$";
    const auto chat = x11::waitForWindow(chatQuery, 60);
    if (!chat || !x11::activate(*chat) || !x11::pressKeys("ctrl+comma")) return std::nullopt;
    x11::WindowQuery settingsQuery;
    settingsQuery.pid = app.pid();
    settingsQuery.name = "^Mirelon X Settings$";
    return x11::waitForWindow(settingsQuery, 30);
  };

  auto first = ChildProcess::start({TEST_HOST, server.url("/chat")}, options);
  const auto settings = openSettings(*first);
  ASSERT_TRUE(settings) << "no settings window; stderr:\n" << first->stderrText();
  settledGeometry(*settings);
  ASSERT_TRUE(testsupport::runProcess({"xdotool", "windowmove", std::to_string(*settings), "123", "145"}).exitedWith(0));
  ASSERT_TRUE(waitUntil([&] {
    const auto now = x11::windowGeometry(*settings);
    return now && now->x == 123 && now->y == 145;
  }));
  const auto moved = settledGeometry(*settings);
  // Quit at once: the frame must not wait for a later write to reach the disk.
  const auto ended = first->stop();
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
  const std::string defaults = dir.file(std::string("config/") + APP_ID + "/preferences/" + APP_ID + ".json");
  EXPECT_NE(readFile(defaults).find("com.orvendal.Preferences.FrameAutosaveName"), std::string::npos)
      << "the application's defaults hold " << readFile(defaults);

  auto second = ChildProcess::start({TEST_HOST, server.url("/chat")}, options);
  const auto again = openSettings(*second);
  ASSERT_TRUE(again) << "no settings window; stderr:\n" << second->stderrText();
  const auto restored = settledGeometry(*again);
  EXPECT_EQ(restored.x, moved.x);
  EXPECT_EQ(restored.y, moved.y);
  EXPECT_EQ(restored.width, moved.width);
  EXPECT_EQ(restored.height, moved.height);
  const auto result = second->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

// Stopped while the web engine's web process is still starting (held before it has reported to the
// application), the application ends it itself and exits cleanly, and nothing of it is left.
TEST(Application, StoppedWhileItsWebProcessStartsItQuitsCleanly) {
  TempDir dir("held");
  chattest::FixtureServer server;
  ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  options.env.push_back({"GTK3_MODULES", WEB_PROCESS_HOLD});
  auto app = ChildProcess::start({TEST_HOST, server.url("/chat")}, options);
  ASSERT_TRUE(app->waitForOutput("held while starting\n", 60)) << app->stderrText();
  std::smatch held;
  const std::string err = app->stderrText();
  ASSERT_TRUE(std::regex_search(err, held, std::regex("web process ([0-9]+) held while starting\n"))) << err;
  const std::string webProcess = "/proc/" + held[1].str();

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(webProcess); })) << "the web process outlived the stop";
}

// The measurement engine's start proxies the application's delegate in the running program: the delegate
// turns into an instance of a subclass made at run time that still describes itself as the application's
// own class, a message sent to it reaches the registered interceptors (their answers count), and the core
// diagnostics record says the proxy is on (field 33, swizzling_enabled).
TEST(Application, TheMeasurementStartProxiesTheDelegateForItsInterceptorsAndTheDiagnosticsSaySo) {
  TempDir dir("proxy");
  chattest::FixtureServer server;
  ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  auto app = ChildProcess::start({TEST_HOST, server.url("/chat"), "-DZOLoggerForceSTDERR", "-ROZArudaEnabled"}, options);

  ASSERT_TRUE(app->waitForOutput("user activity claimed ", 60)) << app->stdoutText() << app->stderrText();
  const std::string out = app->stdoutText();
  EXPECT_TRUE(std::regex_search(out, std::regex("delegate DUU_AppDelegate-[0-9A-F-]{36} <AppDelegate: 0x[0-9a-f]+>\n")))
      << out;
  EXPECT_EQ(occurrences(out, "interceptor saw user activity https://example.com/welcome\n"), 1) << out;
  EXPECT_NE(out.find("user activity claimed 1\n"), std::string::npos) << out;
  EXPECT_LT(out.find("app_open"), out.find("delegate DUU_")) << "the proxy came before the launch sequence ran";
  // The proxy says so in the log, and nothing else of it is logged (no refusal, no interceptor lost).
  EXPECT_TRUE(waitUntil([&] {
    return app->stderrText().find("[I-SWZ001008] Successfully created App Delegate Proxy automatically.") !=
           std::string::npos;
  })) << app->stderrText();
  EXPECT_EQ(occurrences(app->stderrText(), "[I-SWZ"), 1) << app->stderrText();

  std::vector<std::string> records;
  EXPECT_TRUE(waitUntil([&] { return !(records = storedDiagnosticsRecords(dir)).empty(); }, 60))
      << "no core diagnostics record was stored";
  for (const std::string& record : records) {
    EXPECT_TRUE(std::regex_search(record, std::regex("(^|\n)swizzling_enabled: true\n"))) << record;
  }

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

// The lines the host's listener wrote for events of that name.
std::vector<std::string> listenerLines(const std::string& out, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "listener saw " + name || line.rfind("listener saw " + name + " ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// An application watching its own events through the public entry, in the running program with its web
// view: the user clicks the page's "Go on"; the interceptor is handed the event instead of it being
// recorded, and what the interceptor logs again (with its own parameter) is recorded and shown to the
// listener, once.
TEST(Application, AListenerAndAnInterceptorSetThroughThePublicEntryTakePartInThePagesGoOn) {
  TempDir dir("watch");
  chattest::FixtureServer server;
  ProcessOptions options;
  options.env = testsupport::homeIn(dir);
  auto app = ChildProcess::start({TEST_HOST, server.url("/chat"), "--watch-analytics"}, options);
  x11::WindowQuery query;
  query.pid = app->pid();
  query.name = "^Mirelon X$";
  const auto window = x11::waitForWindow(query, 60);
  ASSERT_TRUE(window) << "no window; stderr:\n" << app->stderrText();
  // The launch's own event went the same way before the page was shown.
  ASSERT_TRUE(waitUntil([&] { return !listenerLines(app->stdoutText(), "app_open").empty(); }, 60))
      << app->stdoutText() << app->stderrText();

  std::optional<Place> button;
  ASSERT_TRUE(waitUntil([&] { return laidOut(button = lastPlace(*app, "go-on-button")); }, 60))
      << "the page never showed the Go on button\n" << app->stdoutText();
  ASSERT_TRUE(x11::activate(*window));
  // A click that arrives while the window still takes the focus can be lost: click until the page sends.
  for (int attempt = 0; attempt < 3 && server.sentMessages().empty(); ++attempt) {
    ASSERT_TRUE(x11::click(*window, button->x + button->width / 2, button->y + button->height / 2));
    waitUntil([&] { return !server.sentMessages().empty(); }, 10);
  }
  ASSERT_EQ(server.sentMessages(), std::vector<std::string>{"Go on"});

  ASSERT_TRUE(waitUntil([&] { return !listenerLines(app->stdoutText(), "go_on").empty(); }, 60))
      << app->stdoutText() << app->stderrText();
  const std::string out = app->stdoutText();
  EXPECT_EQ(occurrences(out, "interceptor saw app go_on\n"), 1) << out;
  EXPECT_EQ(listenerLines(out, "go_on"), std::vector<std::string>{"listener saw go_on _o=app intercepted_by=test_host"})
      << out;
  EXPECT_LT(out.find("interceptor saw app go_on\n"), out.find("listener saw go_on")) << out;
  for (const auto& line : listenerLines(out, "app_open")) {
    EXPECT_NE(line.find(" intercepted_by=test_host"), std::string::npos) << line;
  }

  const auto result = app->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

}  // namespace
