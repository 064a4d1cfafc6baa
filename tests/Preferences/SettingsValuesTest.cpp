// The settings window's value types and pure rules: pane identifiers, styles, the title word, the
// application name, the saved frame and the segment metrics.
#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "Preferences/Localization.h"
#include "Preferences/SegmentedControlStyleViewController.h"
#include "Preferences/Settings.h"
#include "Preferences/SettingsTabViewController.h"
#include "Preferences/WindowFrame.h"
#include "platform/foundation/ValueJson.h"
#include "support/TempDir.h"

using namespace Preferences;
using Settings::PaneIdentifier;

// A pane identifier must survive a round trip through its toolbar item identifier unchanged, in
// equality and in hash. Comparison is case-sensitive. In JSON it is a bare string, and a
// dictionary with a rawValue key is refused.
TEST(PaneIdentifier, ComparesHashesAndCodesAsItsRawValue) {
  const PaneIdentifier fromRaw("general");
  const PaneIdentifier fromToolbarItem(fromRaw.toolbarItemIdentifier());
  EXPECT_EQ(fromRaw, fromToolbarItem);
  EXPECT_EQ(std::hash<PaneIdentifier>()(fromRaw), std::hash<PaneIdentifier>()(fromToolbarItem));
  EXPECT_NE(fromRaw, PaneIdentifier("General"));

  const auto json = platform::writeJson(fromRaw.encode());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, "\"general\"");
  const auto decoded = PaneIdentifier::decode(*platform::parseJson(*json));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, fromRaw);
  EXPECT_FALSE(PaneIdentifier::decode(platform::Value::dictionary({{"rawValue", "general"}})).ok());
}

TEST(SettingsStyle, TheTwoStylesDiffer) {
  EXPECT_NE(Settings::Style::toolbarItems, Settings::Style::segmentedControl);
  EXPECT_NE(std::hash<Settings::Style>()(Settings::Style::toolbarItems),
            std::hash<Settings::Style>()(Settings::Style::segmentedControl));
}

// The languages are tried in order. Entries such as "C" and "POSIX" are skipped, as the French
// case shows. The current locale is used only when the list is empty. Only Chinese looks at the
// region: zh_TW, zh-Hant-TW and zh_HK pick traditional words, while zh-Hant without a region falls
// back to the zh-CN word.
TEST(Localization, TheFirstLanguageWithACodeChoosesTheWord) {
  using Localization::Identifier;
  struct Case {
    std::vector<std::string> languages;
    std::string currentLocale;
    Identifier identifier;
    std::string word;
  };
  const Case cases[] = {
      {{"de_DE.UTF-8", "de", "C"}, "C", Identifier::preferences, "Einstellungen"},
      {{"de"}, "C", Identifier::settings, "Einstellungen"},
      {{"zh_TW.UTF-8"}, "C", Identifier::preferences, "偏好設定"},
      {{"zh-Hant-TW"}, "C", Identifier::preferences, "偏好設定"},
      {{"zh_HK"}, "C", Identifier::settings, "設定"},
      {{"zh-Hans-CN"}, "C", Identifier::preferences, "偏好设置"},
      {{"zh-Hant"}, "C", Identifier::preferences, "偏好设置"},  // no region: the zh-CN word
      {{"en_GB.UTF-8"}, "C", Identifier::settings, "Settings"},
      {{"pt_PT"}, "C", Identifier::settings, "Ajustes"},  // only Chinese looks at the region
      {{"eo"}, "C", Identifier::preferences, "Preferences"},
      {{"C", "POSIX", "fr_FR.UTF-8"}, "C", Identifier::preferences, "Préférences"},
      {{}, "ja_JP.UTF-8", Identifier::settings, "設定"},  // no preferred language: the current locale
      {{"C"}, "C", Identifier::settings, "Settings"},
  };
  for (const auto& c : cases) {
    // Labels each failure with its case's first language, or "(none)" for the empty list.
    SCOPED_TRACE(c.languages.empty() ? "(none)" : c.languages.front());
    EXPECT_EQ(Localization::word(c.identifier, c.languages, c.currentLocale), c.word);
  }
}

// The keys are looked up in order: display name, then name, then executable. A key whose value is
// not a string, such as the integer 3, is skipped. With no usable key the placeholder name is
// returned.
TEST(ApplicationName, ComesFromTheFirstNameKeyThatHoldsAString) {
  struct Case {
    std::string infoEntries;
    std::string name;
  };
  const Case cases[] = {
      {"<key>CFBundleDisplayName</key><string>Shown</string><key>CFBundleName</key><string>Short</string>", "Shown"},
      {"<key>CFBundleDisplayName</key><integer>3</integer><key>CFBundleName</key><string>Short</string>", "Short"},
      {"<key>CFBundleExecutable</key><string>program</string>", "program"},
      {"", "<Unknown App Name>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes into its own temporary bundle folder, so no plist is left over from the
    // case before.
    testsupport::TempDir folder("bundle");
    std::ofstream(folder.file("Info.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << c.infoEntries
        << "</dict></plist>\n";
    EXPECT_EQ(applicationName(platform::resources::Bundle(folder.path())), c.name);
  }
}

// Only exactly four integers, separated by single spaces, with nothing after them, are accepted.
// Width and height must be positive, and a number too large to read is refused. The rectangle
// given to frameDescriptor parses back unchanged.
TEST(SavedFrame, OnlyWellFormedFramesAreRead) {
  EXPECT_EQ(parseFrameDescriptor(frameDescriptor({10, -20, 480, 300}, {0, 0, 1600, 1000})), (Rect{10, -20, 480, 300}));
  EXPECT_EQ(parseFrameDescriptor("5 6 7 8"), (Rect{5, 6, 7, 8}));
  for (const char* bad : {"", "garbage", "1 2 3", "1 2 3 4 5", "1 2 0 4", "1 2 -3 4", "1  2 3 4", "1 2 3 4 ",
                          "1 2 3 4x", "99999999999 2 3 4", "1 2 3 4 5 6 7 8 9"}) {
    EXPECT_FALSE(parseFrameDescriptor(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(SavedFrame, ComesBackWholeOnAMonitorThatStillExists) {
  const std::vector<Rect> monitors = {{0, 0, 1600, 1000}, {1600, 200, 1280, 800}};
  struct Case {
    Rect saved;
    std::optional<Point> placed;
  };
  // Traced on monitor 0 (0..1600 by 0..1000): x 1500 is clamped to 1600-480 = 1120, and y -100 to
  // 0. On monitor 1 (x 1600..2880, y 200..1000): x 2700 is clamped to 2880-480 = 2400, and y 850
  // to 1000-300 = 700.
  const Case cases[] = {
      {{100, 120, 480, 300}, Point{100, 120}},       // inside: where it was
      {{1500, -100, 480, 300}, Point{1120, 0}},      // partly off the first monitor: moved inside it
      {{2700, 850, 480, 300}, Point{2400, 700}},     // mostly on the second monitor
      {{-300, -50, 480, 300}, Point{0, 0}},          // over the top-left corner
      {{5000, 5000, 480, 300}, std::nullopt},        // on no monitor there is now
      {{0, 1000, 480, 300}, std::nullopt},           // touching is not overlapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(frameDescriptor(c.saved, {}));
    EXPECT_EQ(placeSavedFrame(c.saved, monitors), c.placed);
  }
  // With no monitors there is nowhere to place the frame.
  EXPECT_EQ(placeSavedFrame({10, 10, 100, 100}, {}), std::nullopt);
  // Centred on the given area: (1600-480)/2 = 560 and (1000-300)/2 = 350.
  EXPECT_EQ(centredOrigin({480, 300}, {0, 0, 1600, 1000}), (Point{560, 350}));
}

TEST(SegmentedControl, SegmentsFitTheWidestTitle) {
  using Control = SegmentedControlStyleViewController;
  // Each segment fits the widest and the tallest title plus fixed padding: 70+36 = 106 wide and
  // 16+12 = 28 high. With no titles, the padding alone (36 by 12) is what remains.
  const Size segment = Control::segmentSize({{40, 16}, {70, 16}});
  EXPECT_EQ(segment, (Size{106, 28}));
  // The control is n segments plus one pixel for each of the n+1 borders: 2*106+3 = 215. In the
  // next line, 60+36 = 96 and 14+12 = 26 give 3*96+4 = 292.
  EXPECT_EQ(Control::controlSize(2, segment), (Size{215, 28}));
  EXPECT_EQ(Control::controlSize(3, Control::segmentSize({{60, 10}, {20, 14}, {1, 1}})), (Size{292, 26}));
  EXPECT_EQ(Control::segmentSize({}), (Size{36, 12}));
}
