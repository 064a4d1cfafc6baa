/*
 * Test helpers for the Mirelon X tests: a local HTTP server that serves fixture pages and records
 * what the page posts to /sent, synchronous script evaluation in a WebKit view, counters for load
 * events and for messages the page posts to domChangeHandler, and helpers that turn page and
 * widget coordinates into screen points and click them with xdotool. evaluate pumps the main loop
 * until WebKit's asynchronous callback answers, so js, elementCentreOnScreen and
 * PagePosts::takeUntilSettled all need a main loop that waitUntil can drive. LoadCounter and
 * PagePosts each take a reference to the view and keep their signal handlers connected for exactly
 * their own lifetime. lastPlace reads the "geometry" lines that a child host process prints.
 */
#include "ChatTestSupport.h"

// gtest before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/Wait.h"

namespace chattest {
namespace {

// The path is relative to TEST_SOURCE_DIR; a missing file yields an empty string rather than an
// error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/Mirelon_X/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strings come back raw, without JSON quotes, and every other value comes back as JSON; a value
// with no JSON form gives "undefined".
std::string jsonOrString(JSCValue* value) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::string result = text;
    g_free(text);
    return result;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string result = json ? json : "undefined";
  g_free(json);
  return result;
}

}  // namespace

// ---- the fixture server ------------------------------------------------------------------------------

FixtureServer::FixtureServer() {
  using testsupport::HttpResponse;
  // Both pages are read once and captured by value, so every request is answered from the same
  // text, even if the files change during the run.
  const std::string chat = fixture("chat.html");
  const std::string plain = fixture("plain.html");
  server_.setHandler([chat, plain](const testsupport::HttpRequest& request) {
    // /chat and /second serve the same page; /sent answers with an empty 200, its bodies being
    // read back from the server's request log by sentMessages; any other path gets 404.
    if (request.path == "/chat" || request.path == "/second") return HttpResponse::text(200, chat, "text/html");
    if (request.path == "/plain") return HttpResponse::text(200, plain, "text/html");
    if (request.path == "/sent") return HttpResponse::text(200, "", "text/plain");
    return HttpResponse::text(404, "", "text/plain");
  });
}

// Only POSTs to /sent are kept, in the order the server logged them, so a GET to /sent is not
// counted as a message.
std::vector<std::string> FixtureServer::sentMessages() const {
  std::vector<std::string> bodies;
  for (const auto& request : server_.requests()) {
    if (request.path == "/sent" && request.method == "POST") bodies.push_back(request.body);
  }
  return bodies;
}

std::string unreachableUrl() {
  // A port that was free a moment ago: bound, read and released.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind asks the kernel for any free loopback port;
  // getsockname then reads which one was chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // After close nothing listens there, so a load of the returned URL is refused, unless some other
  // process has taken the port in the meantime.
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/chat";
}

// ---- scripts in the page --------------------------------------------------------------------------------

ScriptResult evaluate(WebKitWebView* view, const std::string& script) {
  // Lives in this stack frame; the callback reaches it through the user-data pointer, which is why
  // this function may not return before done is set.
  struct Pending {
    bool done = false;
    ScriptResult result;
  } pending;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
        // This case is checked first because WebKit reports a result that cannot be turned into
        // JSON as an error, even though the script itself ran.
        if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
          // A value without a JSON form (a node, a promise): the script ran.
          pending->result.json = "<no JSON form>";
          g_error_free(error);
        } else if (error) {
          pending->result.error = error->message;
          g_error_free(error);
        } else if (value) {
          // An undefined result leaves json unset, so js returns "" both for undefined and for a
          // failed script.
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            if (json) pending->result.json = json;
            g_free(json);
          }
          g_object_unref(value);
        }
        pending->done = true;
      },
      &pending);
  EXPECT_TRUE(testsupport::waitUntil([&] { return pending.done; }, 60)) << "no result for: " << script;
  // A late answer must not write into this frame.
  while (!pending.done) testsupport::idleOnce();
  return pending.result;
}

// A raised exception is recorded as a test failure, but the caller still gets a string and carries
// on.
std::string js(WebKitWebView* view, const std::string& script) {
  const ScriptResult result = evaluate(view, script);
  EXPECT_FALSE(result.error) << script << " raised " << result.error.value_or("");
  return result.json.value_or("");
}

// ---- loads -----------------------------------------------------------------------------------------------

LoadCounter::LoadCounter(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
  // The unary + turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs; only the FINISHED stage is counted.
  handlers_[0] = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                    if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadCounter*>(self)->finished_++;
                                  }),
                                  this);
  handlers_[1] = g_signal_connect(view, "load-failed",
                                  G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) -> gboolean {
                                    static_cast<LoadCounter*>(self)->failed_++;
                                    // Returning FALSE lets the other handlers, and WebKit's own
                                    // default handling, still run.
                                    return FALSE;
                                  }),
                                  this);
}

// Handlers are disconnected before the view is released, so no signal can reach a destroyed
// counter.
LoadCounter::~LoadCounter() {
  for (unsigned long id : handlers_) g_signal_handler_disconnect(view_, id);
  g_object_unref(view_);
}

// count is cumulative since construction: after one finished load, waitForFinished(2) waits for
// the next one.
bool LoadCounter::waitForFinished(int count, double timeoutSeconds) const {
  return testsupport::waitUntil([&] { return finished_ >= count; }, timeoutSeconds);
}

// ---- the page script's messages ------------------------------------------------------------------------

PagePosts::PagePosts(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
  // The detailed signal fires only for messages posted to the domChangeHandler handler, which must
  // already be registered with this content manager.
  handler_ = g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-received::domChangeHandler",
                              G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                                static_cast<PagePosts*>(self)->posts_.push_back(
                                    jsonOrString(webkit_javascript_result_get_js_value(result)));
                              }),
                              this);
}

PagePosts::~PagePosts() {
  g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(view_), handler_);
  g_object_unref(view_);
}

// Posts arrive in the order they were sent, so everything before the unique marker was posted
// earlier. For example, posts_ {a, b, marker-1, c} returns {a, b} and leaves {c} for the next
// call.
std::vector<std::string> PagePosts::takeUntilSettled() {
  const std::string marker = "marker-" + std::to_string(++markers_);
  js(view_, "window.webkit.messageHandlers.domChangeHandler.postMessage('" + marker + "')");
  EXPECT_TRUE(testsupport::waitUntil([&] { return std::find(posts_.begin(), posts_.end(), marker) != posts_.end(); }))
      << "the page's marker never arrived";
  std::vector<std::string> taken;
  auto end = std::find(posts_.begin(), posts_.end(), marker);
  taken.assign(posts_.begin(), end);
  // If the marker never came, end is posts_.end(): every post is returned and cleared, and there
  // is no marker to skip.
  posts_.erase(posts_.begin(), end == posts_.end() ? end : end + 1);
  return taken;
}

// ---- the screen and the mouse ------------------------------------------------------------------------

Point onScreen(GtkWidget* widget, int x, int y) {
  // Widget coordinates go first to the toplevel, then to the screen through the toplevel
  // GdkWindow's origin, so the widget must be realized.
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int inToplevelX = 0, inToplevelY = 0;
  gtk_widget_translate_coordinates(widget, toplevel, x, y, &inToplevelX, &inToplevelY);
  int originX = 0, originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
  return {originX + inToplevelX, originY + inToplevelY};
}

std::optional<Point> elementCentreOnScreen(WebKitWebView* view, const std::string& selector) {
  // The selector is placed between single quotes without escaping, so it must not contain a quote.
  // The centre is rounded to whole viewport pixels.
  const std::string json =
      js(view, "(function () { var e = document.querySelector(" + std::string("'") + selector +
                   "'); if (!e) return null; var r = e.getBoundingClientRect(); "
                   "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
  int x = 0, y = 0;
  // A missing element makes the script return "null", which fails this parse and gives nullopt.
  if (std::sscanf(json.c_str(), "[%d,%d]", &x, &y) != 2) return std::nullopt;
  return onScreen(GTK_WIDGET(view), x, y);
}

void xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = testsupport::runProcess(argv);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

void moveMouse(Point point) { xdotool({"mousemove", std::to_string(point.x), std::to_string(point.y)}); }

// The pointer is moved first so that the click of button 1 lands on the point.
void clickAt(Point point) {
  moveMouse(point);
  xdotool({"click", "1"});
}

unsigned long xid(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }

// Every line of the host's stdout is scanned, and later matches replace earlier ones, so the last
// report wins. For example, "geometry 10 20 80 30 go-on-button" with what "go-on-button" gives
// {10, 20, 80, 30}.
std::optional<Place> lastPlace(const testsupport::ChildProcess& host, const std::string& what) {
  std::istringstream lines(host.stdoutText());
  std::optional<Place> found;
  for (std::string line; std::getline(lines, line);) {
    Place place;
    std::istringstream fields(line);
    std::string word, rest;
    if (!(fields >> word) || word != "geometry") continue;
    if (!(fields >> place.x >> place.y >> place.width >> place.height)) continue;
    std::getline(fields >> std::ws, rest);
    // The name is the whole rest of the line after leading blanks, so it may itself contain
    // spaces.
    if (rest == what) found = place;
  }
  return found;
}

// A place counts as laid out only when both sides are over one pixel; a missing place or a 0- or
// 1-pixel size does not count.
bool laidOut(const std::optional<Place>& place) { return place && place->width > 1 && place->height > 1; }

}  // namespace chattest
