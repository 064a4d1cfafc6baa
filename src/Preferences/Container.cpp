/*
 * Turns a Container's sections into a GtkGrid, one row per section: the label built into column 0
 * and the stacked contents into column 1, both with the section's vertical alignment. A divider
 * row follows any section that asks for one, except the last. Views are factories called at build
 * time, and the section builder is called anew on each body(), so each call yields fresh widgets.
 * Missing or empty views become empty boxes, so every cell holds a widget.
 */
#include "Preferences/Container.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "Preferences/SystemFont.h"

namespace Preferences::Settings {
namespace {

constexpr int kSpacing = 8;  // between a label and its content, between rows, between stacked contents
constexpr int kDividerHeight = 20;
constexpr int kVerticalMargin = 20;
constexpr int kHorizontalMargin = 30;
constexpr int kLabelFontSize = 13;

// Both baseline cases map to GTK_ALIGN_BASELINE, so rows asking for the first and the last text
// baseline lay out the same; the final return is reached only for values outside the enum.
GtkAlign rowAlignment(VerticalAlignment alignment) {
  switch (alignment) {
    case VerticalAlignment::top:
      return GTK_ALIGN_START;
    case VerticalAlignment::center:
      return GTK_ALIGN_CENTER;
    case VerticalAlignment::bottom:
      return GTK_ALIGN_END;
    case VerticalAlignment::firstTextBaseline:
    case VerticalAlignment::lastTextBaseline:
      return GTK_ALIGN_BASELINE;
  }
  return GTK_ALIGN_CENTER;
}

// Rounds to the nearest pixel and clamps negatives to zero: 12.5 gives 13, -4 gives 0.
int pixels(double length) { return static_cast<int>(std::lround(std::max(0.0, length))); }

// A null View, or one that returns nullptr, gives an empty vertical box, so callers can always
// align and attach the result.
GtkWidget* built(const View& view) {
  GtkWidget* widget = view ? view() : nullptr;
  if (!widget) widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_show(widget);
  return widget;
}

// The content is moved into the returned factory, which builds new widgets on each call; an empty
// list gives an empty box, because the loop never runs.
View stacked(std::vector<View> content) {
  return [content = std::move(content)]() -> GtkWidget* {
    // A single view stands alone, so that it keeps its own baseline for the row.
    if (content.size() == 1) {
      GtkWidget* only = built(content.front());
      gtk_widget_set_halign(only, GTK_ALIGN_START);
      return only;
    }
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    for (const auto& view : content) {
      GtkWidget* child = built(view);
      gtk_widget_set_halign(child, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(stack), child, FALSE, FALSE, 0);
    }
    gtk_widget_show(stack);
    return stack;
  };
}

// The separator is centred in a strip 20 pixels tall and contentWidth wide, which gives the
// divider its space above and below.
GtkWidget* divider(int contentWidth) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(row, contentWidth, kDividerHeight);
  gtk_widget_set_halign(row, GTK_ALIGN_START);
  gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
  GtkWidget* line = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_valign(line, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(row), line, TRUE, TRUE, 0);
  gtk_widget_show_all(row);
  return row;
}

}  // namespace

Section::Section(bool bottomDivider, VerticalAlignment verticalAlignment, View label, std::vector<View> content)
    : label_(std::move(label)),
      content_(stacked(std::move(content))),
      bottomDivider_(bottomDivider),
      verticalAlignment_(verticalAlignment) {}

Section::Section(std::string labelText, bool bottomDivider, VerticalAlignment verticalAlignment,
                 std::vector<View> content)
    : Section(bottomDivider, verticalAlignment,
              [text = std::move(labelText)]() -> GtkWidget* {
                GtkWidget* label = gtk_label_new(nullptr);
                gtk_label_set_text(GTK_LABEL(label), text.c_str());  // plain text: no markup, no mnemonic
                useSystemFont(label, kLabelFontSize);
                gtk_widget_show(label);
                return label;
              },
              std::move(content)) {}

Container::Container(double contentWidth, double minimumLabelWidth, SectionBuilder sectionBuilder)
    : sectionBuilder_(std::move(sectionBuilder)), contentWidth_(contentWidth), minimumLabelWidth_(minimumLabelWidth) {}

GtkWidget* Container::body() const {
  // Without a builder there are no sections, and the grid shows only its margins.
  const auto sections = sectionBuilder_ ? sectionBuilder_() : std::vector<Section>{};
  const int width = pixels(contentWidth_);

  // Column 0 holds the labels, right-aligned, so that its right edge is the common line; column 1 the
  // contents, which begin on it. The grid measures the widest label itself.
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), kSpacing);
  gtk_grid_set_row_spacing(GTK_GRID(grid), kSpacing);
  // Only the width is requested; -1 leaves the height to the rows.
  gtk_widget_set_size_request(grid, width, -1);
  gtk_widget_set_halign(grid, GTK_ALIGN_START);
  gtk_widget_set_valign(grid, GTK_ALIGN_START);
  gtk_widget_set_margin_top(grid, kVerticalMargin);
  gtk_widget_set_margin_bottom(grid, kVerticalMargin);
  gtk_widget_set_margin_start(grid, kHorizontalMargin);
  gtk_widget_set_margin_end(grid, kHorizontalMargin);

  int row = 0;
  // row advances once per section in the loop header and once more for each divider. For example,
  // three sections with a divider after the first take rows 0, 1 (the divider), 2 and 3.
  for (std::size_t i = 0; i < sections.size(); ++i, ++row) {
    const auto& section = sections[i];
    const GtkAlign alignment = rowAlignment(section.verticalAlignment());
    GtkWidget* label = built(section.label());
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_widget_set_valign(label, alignment);
    GtkWidget* content = built(section.content());
    gtk_widget_set_hexpand(content, TRUE);  // the rest of the row stays empty on the right
    gtk_widget_set_valign(content, alignment);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), content, 1, row, 1, 1);
    // A divider asked for by the last section is left out.
    if (section.bottomDivider() && i + 1 < sections.size()) {
      ++row;
      // The label column is at least minimumLabelWidth wide where dividers need it; the divider starts
      // at its left edge.
      GtkWidget* labelColumn = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      // This zero-height box only forces column 0 to at least minimumLabelWidth. The divider
      // shares its row and spans both columns, starting at the label column's left edge.
      gtk_widget_set_size_request(labelColumn, pixels(minimumLabelWidth_), 0);
      gtk_widget_show(labelColumn);
      gtk_grid_attach(GTK_GRID(grid), labelColumn, 0, row, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), divider(width), 0, row, 2, 1);
    }
  }
  gtk_widget_show(grid);
  return grid;
}

}  // namespace Preferences::Settings
