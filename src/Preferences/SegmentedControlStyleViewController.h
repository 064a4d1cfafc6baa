#pragma once
// The segmented style: the toolbar shows one segmented control (a row of linked buttons, one per pane,
// labelled with the pane's title) in its middle, between two flexible spaces. With this style the
// window keeps its horizontal centre when it is resized for a pane, and no toolbar item is selectable.
// When the toolbar has no room for the control, its overflow menu lists the panes instead.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Preferences/SettingsPane.h"
#include "Preferences/SettingsStyleController.h"
#include "Preferences/ViewController.h"
#include "Preferences/WindowFrame.h"

typedef struct _GtkMenuItem GtkMenuItem;

namespace Preferences {

// The control's widget name, and the identifier of the toolbar item that carries it.
inline constexpr const char* kSegmentedControlIdentifier = "toolbarSegmentedControl";
inline constexpr const char* kSegmentedControlItemIdentifier = "toolbarSegmentedControlItem";
// Menu entries of the overflow menu are named this followed by the pane's title.
inline constexpr const char* kSegmentItemIdentifierPrefix = "segment-";

class SegmentedControlStyleViewController : public ViewController,
                                            public SettingsStyleController,
                                            public std::enable_shared_from_this<SegmentedControlStyleViewController> {
 public:
  explicit SegmentedControlStyleViewController(std::vector<std::shared_ptr<SettingsPane>> panes);

  bool keepsWindowCentered() const override { return true; }
  std::vector<std::string> itemIdentifiers() const override;
  GtkToolItem* makeToolbarItem(const Settings::PaneIdentifier& identifier) override;
  void selectPane(std::size_t index) override;

  // What choosing a segment, or an entry of the overflow menu (its tag is the pane's position), does.
  void segmentedControlAction(std::size_t selectedSegment);
  void segmentedControlMenuAction(GtkMenuItem* item);

  // Every segment is as wide as the widest title plus 36 and as high as the highest plus 12 (36 by 12
  // without titles); the control is count × width + count + 1 wide and one segment high.
  static Size segmentSize(const std::vector<Size>& titleSizes);
  static Size controlSize(std::size_t count, Size segment);

 protected:
  GtkWidget* loadView() override;

 private:
  GtkWidget* makeMenuFormRepresentation();

  std::vector<std::shared_ptr<SettingsPane>> panes_;
  std::size_t selectedSegment_ = 0;
  bool updatingSelection_ = false;
};

}  // namespace Preferences
