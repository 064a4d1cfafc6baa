#pragma once
// Window geometry in root-window coordinates (y grows downwards) and the saved form of a window frame.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Preferences {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;

  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  bool operator==(const Rect&) const = default;
};

// The saved form of a frame: "x y width height" of the window, then the same four of the work area of
// the monitor it was on, separated by single spaces.
std::string frameDescriptor(const Rect& frame, const Rect& screenVisibleFrame);
// The window frame of a saved form; empty when the text is not one (anything but four or eight
// integers, a size that is not positive, or numbers no screen could have).
std::optional<Rect> parseFrameDescriptor(std::string_view text);

// Where a saved frame goes on the monitors there are now: moved inside the work area it overlaps most,
// so that a frame partly off screen comes back whole; empty when it overlaps no work area at all (its
// monitor is gone), so the caller keeps its own placement.
std::optional<Point> placeSavedFrame(const Rect& saved, const std::vector<Rect>& workAreas);

// The origin that centres a frame of the size on the area.
Point centredOrigin(const Size& size, const Rect& area);

}  // namespace Preferences
