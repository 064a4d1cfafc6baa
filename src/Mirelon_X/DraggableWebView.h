#pragma once
// The chat page's web view type, "DraggableWebView": a web view whose top band moves its window, as
// a title bar would (the window has none).
//
// A drag with the left button (a motion while it is held) that starts where the page shows the arrow
// cursor, less than kDragBandHeight pixels below the top of the window's content, moves the window; the
// page does not see that motion, and it gets the button's release at once, so that it does not go on
// selecting or dragging after the window manager took over the pointer. Every other motion goes to the
// page: below the band, and over text fields, links and buttons (which show another cursor) the page
// handles drags itself.
#include <glib-object.h>

namespace Mirelon_X {
inline constexpr int kDragBandHeight = 40;
}

extern "C" GType draggable_web_view_get_type(void);
