// The US and German (QWERTZ) layouts as an X server with the evdev rules has them, by key code: the
// unshifted text of every key that prints something. Dead keys print their spacing accent.
#include <map>

#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace platform::keyboard {
namespace {

using Table = std::map<std::int64_t, std::string>;

Table usTable() {
  return {
      {0, "a"},   {11, "b"}, {8, "c"},   {2, "d"},   {14, "e"},  {3, "f"},   {5, "g"},   {4, "h"},  {34, "i"},
      {38, "j"},  {40, "k"}, {37, "l"},  {46, "m"},  {45, "n"},  {31, "o"},  {35, "p"},  {12, "q"}, {15, "r"},
      {1, "s"},   {17, "t"}, {32, "u"},  {9, "v"},   {13, "w"},  {7, "x"},   {16, "y"},  {6, "z"},  {29, "0"},
      {18, "1"},  {19, "2"}, {20, "3"},  {21, "4"},  {23, "5"},  {22, "6"},  {26, "7"},  {28, "8"}, {25, "9"},
      {42, "\\"}, {50, "`"}, {43, ","},  {24, "="},  {27, "-"},  {47, "."},  {39, "'"},  {41, ";"}, {44, "/"},
      {33, "["},  {30, "]"}, {10, "<"},  {82, "0"},  {83, "1"},  {84, "2"},  {85, "3"},  {86, "4"}, {87, "5"},
      {88, "6"},  {89, "7"}, {91, "8"},  {92, "9"},  {65, "."},  {75, "/"},  {81, "="},  {78, "-"}, {67, "*"},
      {69, "+"},  {49, " "},
  };
}

Table germanTable() {
  Table t = usTable();
  t[16] = "z";   // the Y position
  t[6] = "y";    // the Z position
  t[27] = "ß";
  t[24] = "´";   // dead acute
  t[33] = "ü";
  t[30] = "+";
  t[41] = "ö";
  t[39] = "ä";
  t[42] = "#";
  t[50] = "^";   // dead circumflex
  t[44] = "-";
  t[65] = ",";   // the keypad's decimal key
  return t;
}

class FixedKeyboardLayout : public KeyboardLayout {
 public:
  explicit FixedKeyboardLayout(Table table) : table_(std::move(table)) {}
  std::optional<std::string> keyText(std::int64_t keyCode) override {
    if (auto it = table_.find(keyCode); it != table_.end()) return it->second;
    // Keys of the layout that print nothing (modifiers, media keys).
    if (xKeycodeForKeyCode(keyCode)) return std::string();
    return std::nullopt;
  }

 private:
  const Table table_;
};

}  // namespace

std::shared_ptr<KeyboardLayout> makeFixedLayout(FixedLayout layout) {
  return std::make_shared<FixedKeyboardLayout>(layout == FixedLayout::US ? usTable() : germanTable());
}

}  // namespace platform::keyboard
