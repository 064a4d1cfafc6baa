#pragma once
// What the chat window's tests share: the fixture chat pages on a loopback server, JavaScript run in
// the page, the page script's messages as the application receives them, and the real mouse.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace chattest {

// Serves tests/Mirelon_X/fixtures: "/chat" and "/second" (the chat page), "/plain" (a page without the
// chat application's root); records what the page sends to "/sent".
class FixtureServer {
 public:
  FixtureServer();
  std::string url(const std::string& path) const { return server_.url(path); }
  // The bodies posted to "/sent", in order.
  std::vector<std::string> sentMessages() const;
  testsupport::LoopbackHttpServer& server() { return server_; }

 private:
  testsupport::LoopbackHttpServer server_;
};

// A URL on 127.0.0.1 where nothing listens.
std::string unreachableUrl();

struct ScriptResult {
  std::optional<std::string> json;   // the value as JSON; empty for undefined
  std::optional<std::string> error;  // the exception the script raised
};
// Runs the script in the page's world and waits for its result.
ScriptResult evaluate(WebKitWebView* view, const std::string& script);
// The JSON of the script's value; a raised exception fails the test (and answers "").
std::string js(WebKitWebView* view, const std::string& script);

// Counts the web view's finished loads (failed ones included) from now on.
class LoadCounter {
 public:
  explicit LoadCounter(WebKitWebView* view);
  ~LoadCounter();
  int finished() const { return finished_; }
  int failed() const { return failed_; }
  bool waitForFinished(int count, double timeoutSeconds = 60) const;

 private:
  WebKitWebView* view_;
  unsigned long handlers_[2];
  int finished_ = 0;
  int failed_ = 0;
};

// Every message the page posts to "domChangeHandler" (strings as they are, other values as JSON), in
// order, seen beside the application's own handler.
class PagePosts {
 public:
  explicit PagePosts(WebKitWebView* view);
  ~PagePosts();
  // The messages posted after the previous call, up to a marker that the page posts now: messages of
  // one document arrive in order, so all that the earlier scripts caused has arrived with the marker.
  std::vector<std::string> takeUntilSettled();

 private:
  WebKitWebView* view_;
  unsigned long handler_;
  int markers_ = 0;
  std::vector<std::string> posts_;
};

// The centre of the element the selector finds, in screen coordinates; empty when there is none.
struct Point {
  int x = 0, y = 0;
};
std::optional<Point> elementCentreOnScreen(WebKitWebView* view, const std::string& selector);
// Where a point of the widget is on the screen.
Point onScreen(GtkWidget* widget, int x, int y);

// The real mouse, through xdotool; each call returns once the X server has the events.
void xdotool(const std::vector<std::string>& arguments);
void moveMouse(Point point);
void clickAt(Point point);

// The X window of a GTK window.
unsigned long xid(GtkWidget* window);

// Where the test host last said a widget is, in its window ("geometry <x> <y> <width> <height> <what>").
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Place> lastPlace(const testsupport::ChildProcess& host, const std::string& what);
// A widget is first placed at 1 by 1 pixels, before it is laid out; on a loaded machine a test can read
// that place before the real one comes.
bool laidOut(const std::optional<Place>& place);

}  // namespace chattest
