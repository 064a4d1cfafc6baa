#pragma once
// The small value types of the settings window: how a pane is named, which toolbar style a window
// uses, and the image a pane shows in the toolbar.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace Preferences {

namespace Settings {

// Names a pane; toolbar items of the pane carry the same string as their identifier.
class PaneIdentifier {
 public:
  explicit PaneIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  const std::string& rawValue() const { return rawValue_; }
  // The identifier of the pane's toolbar item: the raw value itself.
  const std::string& toolbarItemIdentifier() const { return rawValue_; }

  // Encoded as the raw value alone: the JSON form of "general" is the bare string "general".
  platform::Value encode() const { return platform::Value(rawValue_); }
  static platform::Result<PaneIdentifier> decode(const platform::Value& value);

  bool operator==(const PaneIdentifier&) const = default;

 private:
  std::string rawValue_;
};

enum class Style {
  toolbarItems = 0,      // one toolbar item per pane
  segmentedControl = 1,  // one segmented control in the middle of the toolbar
};

}  // namespace Settings

// A toolbar item's image: an icon of the icon theme and what it says to assistive technologies. An
// image without a name draws nothing and takes no room.
struct Image {
  std::string iconName;
  std::string accessibilityDescription;

  bool isEmpty() const { return iconName.empty(); }
  bool operator==(const Image&) const = default;
};

}  // namespace Preferences

template <>
struct std::hash<Preferences::Settings::PaneIdentifier> {
  std::size_t operator()(const Preferences::Settings::PaneIdentifier& identifier) const noexcept {
    return std::hash<std::string>()(identifier.rawValue());
  }
};
