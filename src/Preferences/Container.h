#pragma once
// A settings form: rows of a label and its content. All labels of one container end on one vertical
// line where all contents begin; a section may be followed by a divider that starts at the left edge
// of the label column (as wide as the widest label, or minimumLabelWidth when that is more) and is
// contentWidth wide. The form is contentWidth wide, with margins of 20 above and below and 30 on
// either side. Lengths are in pixels.
#include <functional>
#include <string>
#include <vector>

#include "Preferences/View.h"

namespace Preferences::Settings {

enum class VerticalAlignment { top, center, bottom, firstTextBaseline, lastTextBaseline };

class Section {
 public:
  // The content views are stacked downwards, aligned on their left edges.
  Section(bool bottomDivider, VerticalAlignment verticalAlignment, View label, std::vector<View> content);
  // The label shows the text exactly as written (it is not looked up as a translation), in the system
  // font at 13 pixels, regular weight.
  Section(std::string labelText, bool bottomDivider, VerticalAlignment verticalAlignment, std::vector<View> content);

  const View& label() const { return label_; }
  const View& content() const { return content_; }
  bool bottomDivider() const { return bottomDivider_; }
  VerticalAlignment verticalAlignment() const { return verticalAlignment_; }

 private:
  View label_;
  View content_;
  bool bottomDivider_;
  VerticalAlignment verticalAlignment_;
};

// The sections of a container, in display order; asked anew every time the container is built.
using SectionBuilder = std::function<std::vector<Section>()>;

class Container {
 public:
  Container(double contentWidth, double minimumLabelWidth, SectionBuilder sectionBuilder);

  double contentWidth() const { return contentWidth_; }
  double minimumLabelWidth() const { return minimumLabelWidth_; }

  GtkWidget* body() const;
  operator View() const {
    return [container = *this] { return container.body(); };
  }

 private:
  SectionBuilder sectionBuilder_;
  double contentWidth_;
  double minimumLabelWidth_;
};

}  // namespace Preferences::Settings
