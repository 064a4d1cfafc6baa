// Added to every document of the chat view, in every frame, once the document is parsed.
//
// It watches the chat application's document for two situations and reports them to the application
// through the "domChangeHandler" message handler, always as plain strings:
//   "Show Regenerate Button"  the page showed its "Regenerate response" button;
//   "Switch Chat"             another conversation was put into the page;
//   "Append"                  a message was added to the conversation;
//   "Go on"                   the user clicked the "Go on" button made below.
// The application answers "Show Regenerate Button" by calling createGoOnButton(), which places a
// "Go on" button beside the page's own buttons; clicking it types "Go on" into the message box and
// sends it, so that an answer that stopped half-way continues.
//
// The selectors and texts are the chat page's own markup. Any element may be missing (another page,
// a page still loading, a frame): the step that needs it then does nothing, and nothing throws.

function createGoOnButton() {
  var templateButton = document.querySelector(".btn.btn-neutral");
  var ownButton = document.querySelector(".go-on-button");
  if (!templateButton || ownButton) {
    return;
  }
  var parent = templateButton.parentNode;
  if (!parent) {
    return;
  }

  var button = templateButton.cloneNode(true);
  button.classList.add("go-on-button");
  button.innerHTML =
    '<div class="flex w-full items-center justify-center gap-2">' +
      '<svg viewBox="0 0 12 12" width="1em" height="1em" stroke="currentColor" fill="none" ' +
          'stroke-width="0.5" stroke-linecap="round" stroke-linejoin="round" ' +
          'xmlns="http://www.w3.org/2000/svg">' +
        '<g clip-path="url(#clip0_27_533)">' +
          '<path fill="currentColor" d="' +
            // ten short dashes on a ring ...
            "M11.47 6.57A5.5 5.5 0 0 1 10.94 8.41L10.22 8.06A4.7 4.7 0 0 0 10.67 6.49Z" +
            "M10.09 9.68A5.5 5.5 0 0 1 8.58 10.86L8.21 10.15A4.7 4.7 0 0 0 9.49 9.14Z" +
            "M7.14 11.38A5.5 5.5 0 0 1 5.23 11.45L5.35 10.65A4.7 4.7 0 0 0 6.98 10.6Z" +
            "M3.76 11.02A5.5 5.5 0 0 1 2.18 9.96L2.74 9.38A4.7 4.7 0 0 0 4.09 10.29Z" +
            "M1.24 8.75A5.5 5.5 0 0 1 0.58 6.96L1.37 6.82A4.7 4.7 0 0 0 1.93 8.35Z" +
            "M0.53 5.43A5.5 5.5 0 0 1 1.06 3.59L1.78 3.94A4.7 4.7 0 0 0 1.33 5.51Z" +
            "M1.91 2.32A5.5 5.5 0 0 1 3.42 1.14L3.79 1.85A4.7 4.7 0 0 0 2.51 2.86Z" +
            "M4.86 0.62A5.5 5.5 0 0 1 6.77 0.55L6.65 1.35A4.7 4.7 0 0 0 5.02 1.4Z" +
            "M8.24 0.98A5.5 5.5 0 0 1 9.82 2.04L9.26 2.62A4.7 4.7 0 0 0 7.91 1.71Z" +
            "M10.76 3.25A5.5 5.5 0 0 1 11.42 5.04L10.63 5.18A4.7 4.7 0 0 0 10.07 3.65Z" +
            // ... around a play triangle with rounded corners
            "M4.9 4.1Q4.9 3.5 5.4 3.8L8.1 5.5Q8.6 6 8.1 6.5L5.4 8.2Q4.9 8.5 4.9 7.9Z" +
          '"></path>' +
        "</g>" +
        "<defs>" +
          '<clipPath id="clip0_27_533"><rect width="12" height="12" fill="white"></rect></clipPath>' +
        "</defs>" +
      "</svg>" +
      "Go on" +
    "</div>";
  parent.insertBefore(button, templateButton);

  button.addEventListener("click", function () {
    createGoOnButton.post("Go on");
    var messageBox = document.querySelector("textarea");
    if (messageBox) {
      messageBox.value = "Go on";
      var sendButton = messageBox.nextSibling;
      if (sendButton && typeof sendButton.click === "function") {
        sendButton.click();
      }
    }
    setTimeout(function () {
      button.remove();
    }, 100);
  });
}

// Hands one message to the application; a document without the handler (it is registered for every
// frame, but a page may replace window.webkit) posts nothing.
createGoOnButton.post = function (body) {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.domChangeHandler;
  if (handler && typeof handler.postMessage === "function") {
    handler.postMessage(body);
  }
};

(function () {
  var REGENERATE_TEXT = "Regenerate response";

  var root = document.getElementById("__next");
  if (!root) {
    return;
  }

  function handleRecord(record) {
    var panel = document.querySelector("div.flex.ml-1");
    if (panel && record.target === panel) {
      if (record.addedNodes.length > 0) {
        var panelButton = panel.querySelector("button.btn");
        if (panelButton && panelButton.textContent === REGENERATE_TEXT) {
          createGoOnButton.post("Show Regenerate Button");
        }
        return;
      }
      if (record.removedNodes.length > 0) {
        var removedText = record.removedNodes[0].textContent;
        if (removedText && removedText === REGENERATE_TEXT) {
          var ownButton = document.querySelector(".go-on-button");
          if (ownButton) {
            ownButton.remove();
          }
        }
        return;
      }
    }

    var conversation = document.querySelector("div.flex.flex-col.items-center.text-sm");
    if (record.addedNodes.length > 0 && conversation && conversation.childNodes.length > 0) {
      if (record.target === root) {
        createGoOnButton.post("Switch Chat");
      } else if (record.target === conversation) {
        createGoOnButton.post("Append");
      }
    }
  }

  var observer = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      if (records[i].type === "childList") {
        handleRecord(records[i]);
      }
    }
  });
  observer.observe(root, { childList: true, subtree: true, attributes: false });
})();
