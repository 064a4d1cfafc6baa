/*
 * Turns window frames into their saved text form and back, and places saved frames on the monitors
 * there are now. frameDescriptor writes eight space-separated integers. parseFrameDescriptor
 * accepts four or eight bounded integers and returns the first four. placeSavedFrame picks the
 * work area with the largest overlap and clamps the origin into it.
 */
#include "Preferences/WindowFrame.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Preferences {
namespace {

// Far beyond any screen, and small enough that sums of two never overflow an int.
constexpr long kCoordinateLimit = 1'000'000;

long overlapArea(const Rect& a, const Rect& b) {
  // Computed in long; for example spans of 0 to 100 and 50 to 200 overlap by 50, and edge-to-edge
  // rectangles give 0.
  const long width = std::min<long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long height = std::min<long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return width > 0 && height > 0 ? width * height : 0;
}

int clampInto(int position, int length, int areaStart, int areaLength) {
  // A window longer than the area keeps its leading edge on the area's leading edge.
  return std::max(areaStart, std::min(position, areaStart + areaLength - length));
}

}  // namespace

std::string frameDescriptor(const Rect& frame, const Rect& screen) {
  std::string text;
  for (int value : {frame.x, frame.y, frame.width, frame.height, screen.x, screen.y, screen.width, screen.height}) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
  }
  return text;
}

std::optional<Rect> parseFrameDescriptor(std::string_view text) {
  std::vector<long> numbers;
  const char* position = text.data();
  const char* end = text.data() + text.size();
  while (position < end) {
    if (!numbers.empty()) {
      // Exactly one space must separate the numbers, so leading, trailing or doubled spaces are
      // rejected, and empty text gives no numbers.
      if (*position != ' ') return std::nullopt;
      ++position;
    }
    long value = 0;
    const auto [next, error] = std::from_chars(position, end, value);
    if (error != std::errc() || next == position) return std::nullopt;
    if (std::labs(value) > kCoordinateLimit) return std::nullopt;
    numbers.push_back(value);
    position = next;
  }
  if (numbers.size() != 4 && numbers.size() != 8) return std::nullopt;
  // Only the frame's size must be positive; the screen numbers are checked only against the limit.
  if (numbers[2] <= 0 || numbers[3] <= 0) return std::nullopt;
  return Rect{static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]),
              static_cast<int>(numbers[3])};
}

std::optional<Point> placeSavedFrame(const Rect& saved, const std::vector<Rect>& workAreas) {
  const Rect* best = nullptr;
  long bestOverlap = 0;
  for (const auto& area : workAreas) {
    const long overlap = overlapArea(saved, area);
    // The comparison is strictly greater, so a zero overlap is never chosen and a tie keeps the
    // earlier area.
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = &area;
    }
  }
  if (!best) return std::nullopt;
  return Point{clampInto(saved.x, saved.width, best->x, best->width),
               clampInto(saved.y, saved.height, best->y, best->height)};
}

Point centredOrigin(const Size& size, const Rect& area) {
  // For example, a size 800 wide centred on an area starting at 0 and 1920 wide gets x 560.
  return Point{static_cast<int>(std::lround(area.x + area.width * 0.5 - size.width * 0.5)),
               static_cast<int>(std::lround(area.y + area.height * 0.5 - size.height * 0.5))};
}

}  // namespace Preferences
