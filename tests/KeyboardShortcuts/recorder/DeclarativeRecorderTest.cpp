// The recorder as a declarative view: what it builds, and how a later value reaches the built control.
#include "KeyboardShortcuts/Recorder.h"
#include "RecorderTestSupport.h"
#include "support/Wait.h"

namespace recordertest {
namespace {

TEST_F(RecorderWindowTest, ALaterValueKeepsTheControlAndItsCallbackAndShowsTheNewName) {
  const ks::Name second("second");
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltJ, second));
  std::vector<std::string> calls;
  const ks::Recorder first(name, [&](const std::optional<ks::Shortcut>&) { calls.push_back("first"); });
  GtkWidget* body = first.body();
  ASSERT_NE(ks::RecorderCocoa::fromWidget(body), nullptr) << "without a label the view is the control itself";

  openWindow();
  gtk_box_pack_start(GTK_BOX(gtk_widget_get_parent(recorder->widget())), body, FALSE, FALSE, 0);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return gtk_widget_get_can_focus(body) && gtk_widget_get_allocated_width(body) >= ks::RecorderCocoa::kMinimumWidth;
  }));

  const ks::Recorder later(second, [&](const std::optional<ks::Shortcut>&) { calls.push_back("later"); });
  later.update(body);
  EXPECT_EQ(ks::RecorderCocoa::fromWidget(body)->shortcutName().rawValue, "second");
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(body))), "⌃⌥J");

  clickCentre(body);
  ASSERT_TRUE(testsupport::waitUntil([&] { return ks::RecorderCocoa::fromWidget(body)->isRecording(); }));
  press("ctrl+alt+k");
  EXPECT_EQ(ks::getShortcut(second), kCtrlAltK);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(DeclarativeRecorderTest, LabelsShowTheirTextAsWrittenBeforeTheControl) {
  testsupport::TempXdg xdg;
  const ks::Name name("openWindow");
  GtkWidget* titled = ks::Recorder("record_shortcut", name).body();
  int built = 0;
  const ks::Recorder custom(name, nullptr, [&] {
    ++built;
    return ks::View([] { return gtk_label_new("Open the window:"); });
  });
  GtkWidget* row = custom.body();
  GtkWidget* again = custom.body();
  EXPECT_EQ(built, 1) << "the label builder runs once";

  for (GtkWidget* body : {titled, row, again}) {
    ASSERT_TRUE(GTK_IS_BOX(body));
    GList* children = gtk_container_get_children(GTK_CONTAINER(body));
    ASSERT_EQ(g_list_length(children), 2u);
    ASSERT_TRUE(GTK_IS_LABEL(children->data));
    EXPECT_NE(ks::RecorderCocoa::fromWidget(GTK_WIDGET(children->next->data)), nullptr);
    const std::string label = gtk_label_get_text(GTK_LABEL(children->data));
    EXPECT_EQ(label, body == titled ? "record_shortcut" : "Open the window:");
    g_list_free(children);
    g_object_ref_sink(body);
    g_object_unref(body);
  }
}

}  // namespace
}  // namespace recordertest
