#pragma once
// The chat view: loads the chat page into its web view, adds the page script to every document and
// answers the script's messages, and styles the page after every finished navigation.
#include <functional>
#include <string>

#include "Mirelon_X/AnalyticEvent.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GError GError;

namespace Mirelon_X {

inline constexpr const char* kScriptMessageHandlerName = "domChangeHandler";
inline constexpr const char* kStyleTemplate =
    "const style = document.createElement('style'); style.innerHTML = `%@`; document.head.appendChild(style);";
inline constexpr const char* kPageStyle = "    nav.flex {\n        padding-top: 43px;\n    }";
inline constexpr const char* kHideBodyOverflowScript = "document.body.style.overflow = 'hidden';";
inline constexpr const char* kCreateGoOnButtonScript = "    createGoOnButton();";
// A request that got no answer in this time is given up.
inline constexpr double kChatPageRequestTimeoutSeconds = 60;

class ViewController {
 public:
  using EventLogger = std::function<void(AnalyticEvent)>;

  // Controls the web view (and keeps a reference to it); viewDidLoad starts everything. Events go to
  // the logger: logEvent, unless a test listens itself.
  ViewController(WebKitWebView* webView, std::string chatPageUrl, EventLogger logger = logEvent,
                 double requestTimeoutSeconds = kChatPageRequestTimeoutSeconds);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  void viewDidLoad();

  WebKitWebView* webView() const { return webView_; }
  const std::string& chatPageUrl() const { return chatPageUrl_; }

  // The page script's message: the handler's name and its body, when it is a string.
  void handlePageMessage(const std::string& handlerName, const std::string* body);

 private:
  void loadChatPage();
  void injectPageStyle();
  void evaluate(const std::string& script);

  // The load cycle of the web view, to tell finished navigations from failed loads and the platform's
  // error page that follows one.
  void navigationActionAllowed();
  void loadStarted();
  void loadCommitted();
  void loadFailed(const GError* error);
  void loadFinished();
  void requestTimedOut();
  void stopRequestTimer();

  struct Signals;
  friend struct Signals;

  WebKitWebView* webView_;
  std::string chatPageUrl_;
  EventLogger logger_;
  double requestTimeoutSeconds_;
  bool chatPageRequestPending_ = false;  // the chat page's request is made, its load not started yet
  unsigned int requestTimer_ = 0;
  bool currentLoadFailed_ = false;
  bool errorPageExpected_ = false;
  bool currentLoadIsErrorPage_ = false;
  unsigned long viewHandlers_[3] = {};
  unsigned long messageHandler_ = 0;
};

}  // namespace Mirelon_X
