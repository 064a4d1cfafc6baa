#include "Mirelon_X/ViewController.h"

#include <webkit2/webkit2.h>

#include <cmath>

#include "Mirelon_X/ShellResources.h"
#include "platform/foundation/Format.h"

namespace Mirelon_X {

struct ViewController::Signals {
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // responses, new windows: defaults
    static_cast<ViewController*>(self)->navigationActionAllowed();
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* controller = static_cast<ViewController*>(self);
    switch (event) {
      case WEBKIT_LOAD_STARTED: controller->loadStarted(); break;
      case WEBKIT_LOAD_COMMITTED: controller->loadCommitted(); break;
      case WEBKIT_LOAD_FINISHED: controller->loadFinished(); break;
      case WEBKIT_LOAD_REDIRECTED: break;
    }
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self) {
    static_cast<ViewController*>(self)->loadFailed(error);
    return FALSE;  // the web view shows what it always shows for a failed load
  }

  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value && jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      const std::string body = text ? text : "";
      g_free(text);
      static_cast<ViewController*>(self)->handlePageMessage(kScriptMessageHandlerName, &body);
    } else {
      static_cast<ViewController*>(self)->handlePageMessage(kScriptMessageHandlerName, nullptr);
    }
  }

  static gboolean requestTimedOut(gpointer self) {
    auto* controller = static_cast<ViewController*>(self);
    controller->requestTimer_ = 0;
    controller->requestTimedOut();
    return G_SOURCE_REMOVE;
  }
};

ViewController::ViewController(WebKitWebView* webView, std::string chatPageUrl, EventLogger logger,
                               double requestTimeoutSeconds)
    : webView_(WEBKIT_WEB_VIEW(g_object_ref(webView))),
      chatPageUrl_(std::move(chatPageUrl)),
      logger_(std::move(logger)),
      requestTimeoutSeconds_(requestTimeoutSeconds) {}

ViewController::~ViewController() {
  stopRequestTimer();
  for (unsigned long id : viewHandlers_) {
    if (id) g_signal_handler_disconnect(webView_, id);
  }
  if (messageHandler_) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webView_);
    webkit_user_content_manager_unregister_script_message_handler(manager, kScriptMessageHandlerName);
    g_signal_handler_disconnect(manager, messageHandler_);
  }
  g_object_unref(webView_);
}

void ViewController::viewDidLoad() { loadChatPage(); }

void ViewController::loadChatPage() {
  // The page script and its handler are in place before the load starts, so that the very first
  // document gets them.
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webView_);
  const std::string pageScript = resourceText("PageScript.js");
  WebKitUserScript* script =
      webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // The signal first, then the handler: a message that arrives in between would be lost.
  messageHandler_ = g_signal_connect(manager, (std::string("script-message-received::") + kScriptMessageHandlerName).c_str(),
                                     G_CALLBACK(Signals::scriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(manager, kScriptMessageHandlerName);

  viewHandlers_[0] = g_signal_connect(webView_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  viewHandlers_[1] = g_signal_connect(webView_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
  viewHandlers_[2] = g_signal_connect(webView_, "load-failed", G_CALLBACK(Signals::loadFailed), this);

  WebKitURIRequest* request = webkit_uri_request_new(chatPageUrl_.c_str());
  chatPageRequestPending_ = true;
  webkit_web_view_load_request(webView_, request);
  g_object_unref(request);
}

void ViewController::injectPageStyle() {
  evaluate(platform::format(kStyleTemplate, kPageStyle));
  evaluate(kHideBodyOverflowScript);
}

void ViewController::handlePageMessage(const std::string& handlerName, const std::string* body) {
  if (handlerName != kScriptMessageHandlerName || !body) return;  // the page script posts strings only
  if (*body == "Show Regenerate Button") {
    evaluate(kCreateGoOnButtonScript);
  } else if (*body == "Go on") {
    if (logger_) logger_(AnalyticEvent::goOn);
  }
  // "Switch Chat", "Append" and anything else: nothing to do.
}

void ViewController::evaluate(const std::string& script) {
  // In the page's own world, where the page script defined createGoOnButton; results are not needed.
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- the load cycle ----------------------------------------------------------------------------------
// A failed load ends with FINISHED too, and the error page that the web view then shows is a load of
// its own that no navigation action started. Neither is a finished navigation of the page.

void ViewController::navigationActionAllowed() { errorPageExpected_ = false; }

void ViewController::loadStarted() {
  currentLoadIsErrorPage_ = errorPageExpected_;
  errorPageExpected_ = false;
  currentLoadFailed_ = false;
  if (chatPageRequestPending_) {
    // The web view has no time-out of its own for a request that never gets an answer.
    chatPageRequestPending_ = false;
    const auto milliseconds = static_cast<guint>(std::lround(requestTimeoutSeconds_ * 1000));
    requestTimer_ = g_timeout_add(milliseconds, Signals::requestTimedOut, this);
  }
}

void ViewController::loadCommitted() { stopRequestTimer(); }

void ViewController::loadFailed(const GError* error) {
  stopRequestTimer();
  currentLoadFailed_ = true;
  // The web view shows its error page for every failure but these.
  errorPageExpected_ = !(g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD));
}

void ViewController::loadFinished() {
  stopRequestTimer();
  if (!currentLoadFailed_ && !currentLoadIsErrorPage_) injectPageStyle();
}

void ViewController::requestTimedOut() { webkit_web_view_stop_loading(webView_); }

void ViewController::stopRequestTimer() {
  if (requestTimer_) g_source_remove(requestTimer_);
  requestTimer_ = 0;
}

}  // namespace Mirelon_X
