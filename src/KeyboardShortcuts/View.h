#pragma once
// The smallest form of a declarative view here: a copyable recipe that builds a fresh widget each time
// it is asked. Modifiers wrap a recipe into another that builds the same widget with something attached.
#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace KeyboardShortcuts {

using View = std::function<GtkWidget*()>;

}  // namespace KeyboardShortcuts
