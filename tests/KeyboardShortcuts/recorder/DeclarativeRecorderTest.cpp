// The recorder as a declarative view: what it builds, and how a later value reaches the built control.
#include "KeyboardShortcuts/FormRow.h"
#include "KeyboardShortcuts/Recorder.h"
#include "RecorderTestSupport.h"
#include "support/Wait.h"

namespace recordertest {
namespace {

// The label of a row: the one child of the slot before the control.
GtkWidget* labelIn(GtkWidget* slot) {
  // The GList is new, but its entries are owned by the container, so only the list is freed. Any
  // slot without exactly one child yields null.
  GList* children = gtk_container_get_children(GTK_CONTAINER(slot));
  GtkWidget* label = g_list_length(children) == 1 ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return label;
}

// A later Recorder value applied with update retargets the built control to its own name, while
// the callback stays the first value's.
TEST_F(RecorderWindowTest, ALaterValueKeepsTheControlAndItsCallbackAndShowsTheNewName) {
  const ks::Name second("second");
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltJ, second));
  std::vector<std::string> calls;
  const ks::Recorder first(name, [&](const std::optional<ks::Shortcut>&) { calls.push_back("first"); });
  GtkWidget* body = first.body();
  // Built without a label, body() is the recorder control itself.
  ASSERT_NE(ks::RecorderCocoa::fromWidget(body), nullptr) << "without a label the view is the control itself";

  openWindow();
  // The control is packed beside the fixture's recorder so that it sits in the open window.
  gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(recorder->widget())), body, FALSE, FALSE, 0);
  // The click below needs the control to be focusable and allocated at least its minimum width.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return gtk_widget_get_can_focus(body) && gtk_widget_get_allocated_width(body) >= ks::RecorderCocoa::kMinimumWidth;
  }));

  const ks::Recorder later(second, [&](const std::optional<ks::Shortcut>&) { calls.push_back("later"); });
  // update changes the existing widget in place: it is the same widget, now bound to second and
  // showing its stored Ctrl+Alt+J.
  later.update(body);
  EXPECT_EQ(ks::RecorderCocoa::fromWidget(body)->shortcutName().rawValue, "second");
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(body))), "Ctrl+Alt+J");

  clickCentre(body);
  ASSERT_TRUE(testsupport::waitUntil([&] { return ks::RecorderCocoa::fromWidget(body)->isRecording(); }));
  // Recording stores the shortcut under second, but only the first value's callback runs.
  press("ctrl+alt+k");
  EXPECT_EQ(ks::getShortcut(second), kCtrlAltK);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(DeclarativeRecorderTest, LabelsShowTheirTextAsWrittenBeforeTheControl) {
  testsupport::TempXdg xdg;
  const ks::Name name("openWindow");
  // A title string builds its own label; the custom label builder gives the second form.
  GtkWidget* titled = ks::Recorder("record_shortcut", name).body();
  int built = 0;
  // Two body() calls build the label only once, yet each call still returns a box.
  const ks::Recorder custom(name, nullptr, [&] {
    ++built;
    return ks::View([] { return gtk_label_new("Open the window:"); });
  });
  GtkWidget* row = custom.body();
  GtkWidget* again = custom.body();
  EXPECT_EQ(built, 1) << "the label builder runs once";

  // Each body is a box of two children: a slot holding just the label, then the recorder control.
  for (GtkWidget* body : {titled, row, again}) {
    ASSERT_TRUE(GTK_IS_BOX(body));
    GList* children = gtk_container_get_children(GTK_CONTAINER(body));
    ASSERT_EQ(g_list_length(children), 2u);
    GtkWidget* labelWidget = labelIn(GTK_WIDGET(children->data));
    ASSERT_TRUE(GTK_IS_LABEL(labelWidget));
    EXPECT_NE(ks::RecorderCocoa::fromWidget(GTK_WIDGET(children->next->data)), nullptr);
    const std::string label = gtk_label_get_text(GTK_LABEL(labelWidget));
    EXPECT_EQ(label, body == titled ? "record_shortcut" : "Open the window:");
    g_list_free(children);
    // These bodies never join a window, so each floating reference is sunk and then dropped to
    // free it.
    g_object_ref_sink(body);
    g_object_unref(body);
  }
}

TEST(DeclarativeRecorderTest, InAFormTheControlsOfRowsWithLabelsOfAnyWidthStartAtOneLine) {
  testsupport::TempXdg xdg;
  const ks::Name name("openWindow");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The form holds two recorder rows with labels of very different length, plus a plain label that
  // is not a row.
  gtk_container_add(GTK_CONTAINER(window),
                    ks::form({ks::Recorder("Open:", name), ks::View([] { return gtk_label_new("a plain line"); }),
                              ks::Recorder("Open the chat window from anywhere:", name)})());
  gtk_widget_show_all(window);

  struct Row {
    GtkWidget* label = nullptr;
    GtkWidget* control = nullptr;
  };
  std::vector<Row> rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
  for (GList* child = children; child; child = child->next) {
    // Only boxes are rows, so the plain label is skipped.
    if (!GTK_IS_BOX(child->data)) continue;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child->data));
    rows.push_back({labelIn(GTK_WIDGET(parts->data)), GTK_WIDGET(parts->next->data)});
    g_list_free(parts);
  }
  g_list_free(children);
  ASSERT_EQ(rows.size(), 2u);
  // Positions mean nothing until the window is mapped and the second control has width.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(rows[1].control) > 0;
  }));

  auto leftIn = [&](GtkWidget* widget) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    return x;
  };
  // Where a label's text starts and ends (its widget takes the width of the form's widest label).
  auto textOf = [](GtkWidget* label) {
    int x = 0, y = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(label), &x, &y);
    PangoRectangle logical{};
    // The text edges are the layout offset plus Pango's logical extents, not the label widget's
    // edges.
    pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(label)), nullptr, &logical);
    return std::pair{x + logical.x, x + logical.x + logical.width};
  };
  const auto [shortLeft, shortRight] = textOf(rows[0].label);
  const auto [longLeft, longRight] = textOf(rows[1].label);
  // The short text must be under half the long text's width, so equal control edges show that the
  // form aligns them.
  ASSERT_LT(shortRight - shortLeft, (longRight - longLeft) / 2);
  EXPECT_EQ(leftIn(rows[0].control), leftIn(rows[1].control));
  for (const Row& row : rows) {
    const int textRight = textOf(row.label).second;
    // Each label's text ends at most 16 pixels before its control.
    EXPECT_LE(textRight, leftIn(row.control)) << "a label stands left of its control";
    EXPECT_GE(textRight + 16, leftIn(row.control)) << "and against it";
  }
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace recordertest
