#pragma once
// Text in the system's font family at a size in pixels, regular weight: set on the widget and
// inherited by the text of everything inside it.
typedef struct _GtkWidget GtkWidget;

namespace Preferences {

void useSystemFont(GtkWidget* widget, int pixelSize);

}  // namespace Preferences
