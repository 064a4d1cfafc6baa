#pragma once
// A declarative view: a copyable recipe that builds a fresh widget, visible and ready to be placed,
// every time it is called. It is the same type as the shortcut package's views, so the views of either
// package go wherever the other's are expected.
#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace Preferences {

using View = std::function<GtkWidget*()>;

}  // namespace Preferences
