#pragma once
// Rows of a label and a control for settings-like forms. In a form made of such rows every control
// starts at one vertical line and each label stands to its left, against its control, whatever the
// labels' widths; the widest label sets where that line is.
#include <vector>

#include "KeyboardShortcuts/View.h"

namespace KeyboardShortcuts {

// The label, then the control, on one text baseline.
View formRow(View control, View label);

// A column of views, top to bottom. The rows made by formRow line up on the leading edge of their
// controls; any other view stands on its own line at the column's leading edge.
View form(std::vector<View> rows);

}  // namespace KeyboardShortcuts
