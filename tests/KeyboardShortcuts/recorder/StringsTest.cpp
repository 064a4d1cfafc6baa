// The package's strings: the table format, the choice of language, and the bundle as it is installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "KeyboardShortcuts/PackageStrings.h"
#include "KeyboardShortcuts/StringsFile.h"
#include "platform/foundation/Format.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace ks = KeyboardShortcuts;
namespace fs = std::filesystem;

// Covers quoted and bare keys and values, block and line comments, backslash escapes, \U escapes
// with four hex digits (a surrogate pair joins into one character), a key with no value that maps
// to itself, and percent signs kept as written.
TEST(StringsFileTest, EntriesCommentsAndEscapesReadAsWritten) {
  const auto table = ks::parseStringsFile(
      "\xEF\xBB\xBF/* a comment with \"quotes\" */\n"
      "\"plain\" = \"Record Shortcut\";\n"
      "// a line comment\n"
      "\"escapes\"=\"a \\\"b\\\" c\\\\d\\ne\\tf\";\n"
      "\"unicode\" = \"\\U00e4 \\UD83D\\UDE00 \\u2318\";\n"
      "bare.key-1 = bare_value;\n"
      "\"only key\";\n"
      "\"percent\" = \"100% of %@\";\n");
  ASSERT_TRUE(table);
  const ks::StringsTable expected = {
      {"plain", "Record Shortcut"},
      {"escapes", "a \"b\" c\\d\ne\tf"},
      {"unicode", "\u00e4 \U0001F600 \u2318"},
      {"bare.key-1", "bare_value"},
      {"only key", "only key"},
      {"percent", "100% of %@"},
  };
  EXPECT_EQ(*table, expected);
  // Empty text is an empty table, not a refusal.
  EXPECT_EQ(ks::parseStringsFile(""), ks::StringsTable{});
}

// Each text has a fault such as a missing semicolon or value, an unterminated string or comment, a
// short \U escape, a missing key or a trailing entry; any one of them refuses the whole parse with
// nullopt, with no partial table.
TEST(StringsFileTest, ADamagedTableIsRefusedWhole) {
  for (const char* text : {"\"a\" = \"b\"", "\"a\" = \"b", "\"a\" \"b\";", "\"a\" = ;", "/* open", "\"a\" = \"\\U12\";",
                           "= \"b\";", "\"a\" = \"b\"; \"c\"", "\"a\" =", "\"a\" = /* c */"}) {
    EXPECT_EQ(ks::parseStringsFile(text), std::nullopt) << text;
  }
}

class BundleTest : public testing::Test {
 protected:
  // A bundle under root/folder with the given languages, each a table of key → text.
  fs::path makeBundle(const std::string& folder, const std::map<std::string, std::string>& tables) {
    const fs::path bundle = fs::path(root.path()) / folder / ks::kResourceBundleName;
    for (const auto& [language, text] : tables) {
      fs::create_directories(bundle / (language + ".lproj"));
      // The temporary stream closes at the end of the statement, so the file is complete before
      // any lookup reads it.
      std::ofstream(bundle / (language + ".lproj") / "Localizable.strings") << text;
    }
    return bundle;
  }
  testsupport::TempDir root;
};

// Candidate folders are tried in order and the first that holds the bundle wins; when none holds
// it, an empty path included, the result is nullopt.
TEST_F(BundleTest, TheFirstFolderThatHoldsTheBundleIsTheOne) {
  const fs::path first = makeBundle("resources", {{"en", ""}});
  makeBundle("bin", {{"en", ""}});
  const fs::path base(root.path());
  EXPECT_EQ(ks::findResourceBundle({base / "resources", base / "bin"}), first);
  EXPECT_EQ(ks::findResourceBundle({base / "nowhere", base / "bin"}), base / "bin" / ks::kResourceBundleName);
  EXPECT_EQ(ks::findResourceBundle({base / "nowhere", fs::path()}), std::nullopt);
}

// Each language in the list is tried in turn; "pt_BR.UTF-8" alone reaching "pt-BR" shows the
// encoding is dropped and the underscore matched to a hyphen, while "pt_PT" finds no table and
// falls back to English.
TEST_F(BundleTest, TheUsersLanguageWinsThenEnglishThenTheKeyItself) {
  const fs::path bundle = makeBundle("b", {
      {"en", "\"record_shortcut\" = \"Record Shortcut\"; \"press_shortcut\" = \"Press Shortcut\";"},
      {"de", "\"record_shortcut\" = \"Kurzbefehl aufnehmen\";"},
      {"pt-BR", "\"record_shortcut\" = \"Gravar atalho\";"},
      {"fr", "\"record_shortcut\" = \"damaged"},
  });
  struct Case {
    std::vector<std::string> languages;
    const char* key;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"de_DE.UTF-8", "de_DE", "de", "C"}, "record_shortcut", "Kurzbefehl aufnehmen"},
      {{"eo", "de"}, "record_shortcut", "Kurzbefehl aufnehmen"},  // the first language the bundle has
      {{"pt_BR.UTF-8"}, "record_shortcut", "Gravar atalho"},
      {{"pt_PT"}, "record_shortcut", "Record Shortcut"},
      {{"de"}, "press_shortcut", "Press Shortcut"},      // missing in German: the English text
      {{"fr"}, "record_shortcut", "Record Shortcut"},    // a damaged table is not used
      {{"C"}, "record_shortcut", "Record Shortcut"},
      {{"de"}, "no_such_key", "no_such_key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ks::localizedInBundle(bundle, c.key, c.languages), c.expected) << c.languages.front() << " " << c.key;
  }
  // A bundle without English and a language it lacks leave only the key itself.
  const fs::path noEnglish = makeBundle("c", {{"de", "\"record_shortcut\" = \"Kurzbefehl aufnehmen\";"}});
  EXPECT_EQ(ks::localizedInBundle(noEnglish, "record_shortcut", {"ja"}), "record_shortcut");
}

// Each shipped language's menu-item message gets a title full of %, %@, %d and %s; the title must
// appear unchanged in the result, so its sequences are not taken as placeholders.
TEST(PackageStringsTest, TheMenuItemTextTakesTheTitleVerbatimInEveryShippedLanguage) {
  for (const char* language : {"en", "de", "es", "fr", "it", "ja", "nl", "pt-BR", "ru"}) {
    const std::string format =
        ks::localizedInBundle(ks::resourceBundle(), "keyboard_shortcut_used_by_menu_item", {language});
    ASSERT_NE(format, "keyboard_shortcut_used_by_menu_item") << language;
    const std::string text = platform::format(format, "100% & Co %@ %d %s");
    EXPECT_NE(text.find("100% & Co %@ %d %s"), std::string::npos) << language << ": " << text;
    // Every other text the recorder shows must resolve to something other than its key in every
    // shipped language.
    for (const char* key : {"record_shortcut", "press_shortcut", "keyboard_shortcut_used_by_system",
                            "keyboard_shortcuts_can_be_changed"}) {
      EXPECT_NE(ks::localizedInBundle(ks::resourceBundle(), key, {language}), key) << language;
    }
  }
}

// The program as installed: the resources' install rules into a fresh prefix, and a program in its bin
// folder that prints the package's texts.
class InstalledBundleTest : public testing::Test {
 protected:
  // Lays out the prefix's bin and share folders and copies the built probe into bin, returning its
  // path.
  fs::path installProgram(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "mirelon-x");
    fs::copy_file(STRINGS_PROBE_PATH, prefix / "bin" / "strings-probe");
    return prefix / "bin" / "strings-probe";
  }
  testsupport::ProcessResult run(const fs::path& program, const std::string& language) {
    testsupport::ProcessOptions options;
    // LANGUAGE picks the translation while LC_ALL is held at C.UTF-8, so only LANGUAGE varies
    // between runs.
    options.env = {{"LANGUAGE", language}, {"LC_ALL", "C.UTF-8"}};
    // Asks for two keys, so a good run prints exactly two lines.
    return testsupport::runProcess({program.string(), "record_shortcut", "keyboard_shortcuts_can_be_changed"}, options);
  }
  testsupport::TempDir root;
};

TEST_F(InstalledBundleTest, AnInstalledProgramFindsTheBundleItsInstallRulesPutBesideIt) {
  const fs::path prefix = fs::path(root.path()) / "installed";
  // Runs the resources' generated install script with the fresh prefix, placing the bundle where a
  // real install would.
  const auto install = testsupport::runProcess(
      {CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix.string(), "-P",
       std::string(TEST_BINARY_DIR) + "/resources/cmake_install.cmake"});
  ASSERT_TRUE(install.exitedWith(0)) << install.describe();
  const fs::path program = installProgram(prefix);

  const auto german = run(program, "de");
  ASSERT_TRUE(german.exitedWith(0)) << german.describe();
  EXPECT_EQ(german.out,
            "Kurzbefehl aufnehmen\n"
            "Systemkurzbefehle lassen sich meist in den Tastatureinstellungen Ihrer Arbeitsumgebung ändern.\n");
  // No table exists for "eo", so both texts come out in English.
  const auto fallback = run(program, "eo");
  EXPECT_EQ(fallback.out,
            "Record Shortcut\nSystem shortcuts can usually be changed in the keyboard settings of your desktop.\n");
}

// No install step runs, so no bundle exists; the probe aborts on its first lookup before printing
// anything, and stderr names the bundle it could not find.
TEST_F(InstalledBundleTest, WithoutTheBundleTheProgramStopsAtTheFirstText) {
  const fs::path program = installProgram(fs::path(root.path()) / "broken");
  const auto result = run(program, "en");
  EXPECT_EQ(result.signal, SIGABRT) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Fatal error: unable to find bundle named KeyboardShortcuts_KeyboardShortcuts"),
            std::string::npos)
      << result.err;
}

}  // namespace
