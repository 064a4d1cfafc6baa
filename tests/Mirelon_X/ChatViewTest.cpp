// The chat view in a real web view, on the fixture chat page: the style after each finished navigation,
// the page script's messages and the application's answers, the "Go on" button's round trip.
#include <webkit2/webkit2.h>

#include "ChatWindowHarness.h"
#include "Mirelon_X/DraggableWebView.h"
#include "Mirelon_X/ViewController.h"
#include "support/Wait.h"

namespace chattest {
namespace {

using testsupport::waitUntil;

// Counts the <style> elements whose text matches the nav padding rule exactly, whitespace
// included. js answers the count as JSON, so "1" means one such style, "0" means none, and a
// second copy in the same document would read "2".
constexpr const char* kInjectedStyles =
    "Array.from(document.querySelectorAll('style')).filter(function (s) {"
    "  return s.innerHTML === '    nav.flex {\\n        padding-top: 43px;\\n    }'; }).length";

// The three fields hold JSON exactly as js returns it, so string values keep their quotes, as in
// "\"43px\"".
struct PageStyle {
  std::string injectedStyles, navPaddingTop, bodyOverflow;
};
// The nav script answers null when the page has no nav.flex. A missing nav then reads "null", not
// an unstyled padding. The three scripts run one after another in the page's world.
PageStyle pageStyle(WebKitWebView* view) {
  return {js(view, kInjectedStyles),
          js(view, "(function () { var nav = document.querySelector('nav.flex');"
                   " return nav ? getComputedStyle(nav).paddingTop : null; })()"),
          js(view, "getComputedStyle(document.body).overflow")};
}

// Goes through the first load from open(), a navigation started by the page, a load that fails,
// and a load that a second view abandons after its time-out.
TEST_F(ChatWindowTest, StylesEveryFinishedNavigationButNoFailedOrAbandonedLoad) {
  open("/chat");
  {
    const PageStyle style = pageStyle(view());
    EXPECT_EQ(style.injectedStyles, "1");
    EXPECT_EQ(style.navPaddingTop, "\"43px\"");
    EXPECT_EQ(style.bodyOverflow, "\"hidden\"");
  }
  // The body no longer scrolls, though the page is taller than the window.
  moveMouse(onScreen(GTK_WIDGET(view()), 500, 300));
  // Presses button 5, the wheel-down button under X, five times at the pointer placed over the
  // page just before.
  xdotool({"click", "--repeat", "5", "5"});
  // Waits for the page to count a wheel event first. Without that, a scrollY of 0 could mean the
  // events had not arrived yet, not that the body does not scroll.
  EXPECT_TRUE(waitUntil([&] { return js(view(), "fixtureLog.wheels") != "0"; })) << "the wheel never reached the page";
  EXPECT_EQ(js(view(), "window.scrollY"), "0");
  // Shows the page could scroll, so the 0 above comes from the hidden overflow and not from a page
  // shorter than the window.
  EXPECT_EQ(js(view(), "document.documentElement.scrollHeight > window.innerHeight"), "true");

  // A navigation of the page's own, to a new document: styled again.
  js(view(), "document.getElementById('next').click()");
  // The counter has counted since open(), whose load was number 1, so 2 is the load of the page's
  // own navigation.
  ASSERT_TRUE(loads->waitForFinished(2));
  EXPECT_EQ(js(view(), "location.pathname"), "\"/second\"");
  {
    const PageStyle style = pageStyle(view());
    EXPECT_EQ(style.injectedStyles, "1");
    EXPECT_EQ(style.navPaddingTop, "\"43px\"");
    EXPECT_EQ(style.bodyOverflow, "\"hidden\"");
  }

  // A load that fails ends in the web view's error page, which is left as it is.
  const int finishedBefore = loads->finished();
  // Nothing listens at this URL, so the load fails.
  webkit_web_view_load_uri(view(), unreachableUrl().c_str());
  // failed() can reach 1 only here, because every earlier load in this test succeeded.
  ASSERT_TRUE(waitUntil([&] { return loads->failed() == 1; }));
  // The failed load finishes, then the error page loads and finishes.
  ASSERT_TRUE(loads->waitForFinished(finishedBefore + 2));
  // The error page has no copy of the injected rule.
  EXPECT_EQ(js(view(), kInjectedStyles), "0");
  // Reads the inline style that the application would set, not the computed style, so "" means the
  // application left the error page alone.
  EXPECT_EQ(js(view(), "document.body.style.overflow"), "\"\"");

  // Nor does a chat page that never answers: the view gives it up after its time-out.
  server.server().respond("/held", testsupport::HttpResponse::text(200, "<nav class=flex></nav>", "text/html")
                                       .heldUntilReleased());
  // A second view in its own offscreen window, outside the harness controller. The held load
  // cannot move the main view's counters.
  GtkWidget* otherWindow = gtk_offscreen_window_new();
  GtkWidget* other = GTK_WIDGET(g_object_new(draggable_web_view_get_type(), nullptr));
  gtk_container_add(GTK_CONTAINER(otherWindow), other);
  gtk_widget_show_all(otherWindow);
  // Made before viewDidLoad so that the view's first load is counted.
  LoadCounter otherLoads(WEBKIT_WEB_VIEW(other));
  GError* failure = nullptr;
  // The error is freed after the signal, so the handler keeps a copy. Returning FALSE lets the
  // other handlers of the failure still run.
  g_signal_connect(other, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer out) -> gboolean {
                     *static_cast<GError**>(out) = g_error_copy(error);
                     return FALSE;
                   }),
                   &failure);
  {
    // The server holds "/held", so this load can end only when the controller gives it up after
    // the 0.5 time-out argument. The controller is destroyed at the end of the block.
    Mirelon_X::ViewController timed(WEBKIT_WEB_VIEW(other), server.url("/held"), nullptr, 0.5);
    timed.viewDidLoad();
    // The abandoned load counts as finished, so 1 is enough here.
    ASSERT_TRUE(otherLoads.waitForFinished(1));
    ASSERT_NE(failure, nullptr);
    // A cancellation, not a network error, shows that the view stopped the load itself.
    EXPECT_TRUE(g_error_matches(failure, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) << failure->message;
    g_error_free(failure);
    // The abandoned page got no style of any kind.
    EXPECT_EQ(js(WEBKIT_WEB_VIEW(other), "document.querySelectorAll('style').length"), "0");
  }
  // The held response is released once the controller is gone, before the window and its view are
  // destroyed.
  server.server().releaseHeld();
  gtk_widget_destroy(otherWindow);
}

// Checks first which page changes the page script reports, one change at a time, then how the
// application answers every kind of message.
TEST_F(ChatWindowTest, PageScriptReportsPageChangesAndTheApplicationAnswers) {
  open("/chat");
  using Posts = std::vector<std::string>;
  // Counts only the application's own buttons, by their class, so the page's own panel button is
  // not included.
  const char* ownButtons = "document.querySelectorAll('.go-on-button').length";

  // The page script's rules, one page change at a time.
  js(view(), "showRegenerate('Stop generating')");
  // The panel button reports only with its default text; this text posts nothing.
  EXPECT_EQ(posts->takeUntilSettled(), Posts{}) << "a panel button with another text";
  js(view(), "document.querySelector('#panel button').remove()");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{});

  js(view(), "showRegenerate()");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{"Show Regenerate Button"});
  // The application adds its button in answer to the message, some time later, so the test waits
  // instead of reading once.
  ASSERT_TRUE(waitUntil([&] { return js(view(), ownButtons) == "1"; })) << "the application added no button";
  // The application's button must sit right before the page's own neutral button in the panel.
  EXPECT_EQ(js(view(), "document.querySelector('.go-on-button').nextElementSibling === "
                       "document.querySelector('#panel .btn.btn-neutral:not(.go-on-button)')"),
            "true");
  EXPECT_EQ(js(view(), "document.querySelector('.go-on-button').textContent"), "\"Go on\"");
  EXPECT_EQ(js(view(), "document.querySelector('.go-on-button svg clipPath').id"), "\"clip0_27_533\"");
  // Calling the page function a second time must find the existing button and add nothing.
  js(view(), "createGoOnButton()");
  EXPECT_EQ(js(view(), ownButtons), "1") << "a second call adds nothing";
  EXPECT_EQ(posts->takeUntilSettled(), Posts{}) << "the application's own button is no regenerate button";

  js(view(), "var other = document.createElement('span'); other.textContent = 'note';"
             "document.getElementById('panel').appendChild(other); other.remove()");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{});
  EXPECT_EQ(js(view(), ownButtons), "1") << "removing another node keeps the button";
  js(view(), "hideRegenerate()");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{});
  // Removing the page's button takes the application's button with it.
  EXPECT_EQ(js(view(), ownButtons), "0") << "the page's button went, and so did ours";

  // A child added under the root reports "Switch Chat", a child of the conversation reports
  // "Append", and nodes deeper inside a message report nothing.
  js(view(), "document.getElementById('__next').appendChild(document.createElement('section'))");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{"Switch Chat"});
  js(view(), "document.getElementById('conversation').appendChild(document.createElement('div'))");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{"Append"});
  js(view(), "document.querySelector('#first-message p').appendChild(document.createElement('b'))");
  EXPECT_EQ(posts->takeUntilSettled(), Posts{}) << "nodes added deep inside a message";
  // None of the page changes above logged an event.
  EXPECT_EQ(events, std::vector<std::string>{});

  // The application's answers to whatever the page posts.
  struct Case {
    const char* message;  // a JavaScript value
    int ownButtonsAfter;
    std::vector<std::string> eventsAfter;
  };
  // The application's button is copied from the page's button, so the page needs its button back
  // before the case "Show Regenerate Button" can add one.
  js(view(), "showRegenerate('Regenerate response')");  // a template for the button again
  ASSERT_TRUE(waitUntil([&] { return js(view(), ownButtons) == "1"; }));
  // Every case starts with no own button, and the messages this setup caused are drained.
  js(view(), "document.querySelector('.go-on-button').remove()");
  posts->takeUntilSettled();
  // Only the exact strings answer. "Go on" logs go_on, and "Show Regenerate Button" adds the
  // button. Changes of case, other types, objects and arrays do nothing. events keeps adding up,
  // so the last case still expects the go_on from the case before it.
  const Case cases[] = {
      {"'Switch Chat'", 0, {}}, {"'Append'", 0, {}},          {"'go on'", 0, {}},       {"'Show regenerate button'", 0, {}},
      {"42", 0, {}},            {"{body: 'Go on'}", 0, {}},    {"null", 0, {}},          {"['Go on']", 0, {}},
      {"'Go on'", 0, {"go_on"}}, {"'Show Regenerate Button'", 1, {"go_on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A copy of the whole page to compare against for the cases that should change nothing.
    const std::string pageBefore = js(view(), "document.documentElement.outerHTML");
    // Uses evaluate, not js, so an exception from postMessage shows up as a failure with its
    // message.
    const ScriptResult posted =
        evaluate(view(), std::string("window.webkit.messageHandlers.domChangeHandler.postMessage(") + c.message + ")");
    EXPECT_FALSE(posted.error) << posted.error.value_or("");
    // Works as a barrier: once the marker arrives, the application has handled the posted message.
    posts->takeUntilSettled();
    if (c.ownButtonsAfter == 1) {
      EXPECT_TRUE(waitUntil([&] { return js(view(), ownButtons) == "1"; }));
    } else {
      EXPECT_EQ(js(view(), "document.documentElement.outerHTML"), pageBefore) << "the page changed";
    }
    EXPECT_EQ(events, c.eventsAfter);
  }

  // Another page, without the chat application's root: the script is there, and watches nothing.
  webkit_web_view_load_uri(view(), server.url("/plain").c_str());
  // Load 2 since open(), the first being the chat page.
  ASSERT_TRUE(loads->waitForFinished(2));
  EXPECT_EQ(js(view(), "typeof createGoOnButton"), "\"function\"");
  js(view(), "document.getElementById('panel').appendChild(document.createElement('button'));"
             "document.getElementById('conversation').appendChild(document.createElement('p'));"
             "document.body.appendChild(document.createElement('div'))");
  // Changes of the same kinds as those that reported on the chat page post nothing here.
  EXPECT_EQ(posts->takeUntilSettled(), Posts{});
  EXPECT_EQ(js(view(), ownButtons), "0");
}

TEST_F(ChatWindowTest, GoOnButtonSendsGoOnWhenClicked) {
  open("/chat");
  js(view(), "showRegenerate()");
  ASSERT_TRUE(waitUntil([&] { return js(view(), "document.querySelectorAll('.go-on-button').length") == "1"; }));

  // Screen coordinates for the real pointer, which xdotool moves in the X server.
  const auto button = elementCentreOnScreen(view(), ".go-on-button");
  ASSERT_TRUE(button);
  clickAt(*button);
  // The page posts to "/sent" some time after the click, so the test waits for the first body to
  // arrive.
  ASSERT_TRUE(waitUntil([&] { return !server.sentMessages().empty(); })) << "the page sent nothing";
  EXPECT_EQ(server.sentMessages(), std::vector<std::string>{"Go on"});
  EXPECT_EQ(js(view(), "document.getElementById('message-box').value"), "\"Go on\"");
  EXPECT_EQ(events, std::vector<std::string>{"go_on"});
  // The application's button goes away once it has sent, while the page's own button stays.
  EXPECT_TRUE(waitUntil([&] { return js(view(), "document.querySelectorAll('.go-on-button').length") == "0"; }))
      << "the button stays";
  EXPECT_EQ(js(view(), "document.querySelectorAll('#panel .btn').length"), "1") << "the page's own button stays";
}

}  // namespace
}  // namespace chattest
