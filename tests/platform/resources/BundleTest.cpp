/*
 * Tests Bundle against a fixture folder: resource lookup, Info.plist values and an explicit
 * identity. It then checks the main bundle in the build tree, and an installed tree run as a
 * separate program. A non-empty identity field replaces the plist's identifier or version, and an
 * empty one leaves it in place. The install test copies the BUNDLE_PROBE program, runs it through
 * the shell and compares its three printed lines: resource path, identifier and CFBundleName.
 */
#include "platform/resources/Bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/BuildInfo.h"
#include "platform/resources/PropertyList.h"

namespace fs = std::filesystem;
using platform::Value;
using platform::resources::Bundle;

namespace {

const fs::path kFixtures = fs::path(TEST_SOURCE_DIR) / "platform/resources/fixtures";

// Returns all the command printed with newlines kept, because the probe's output is compared
// whole.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// mkdtemp fills in the X's in place, which is why the pattern is a writable string.
fs::path makeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "bundle-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

TEST(Bundle, FindsResourcesOfAFixtureBundle) {
  Bundle bundle(kFixtures);
  // The extension may be given with or without its dot, or left empty when the name already holds
  // it.
  EXPECT_EQ(bundle.pathForResource("Options", "plist"), kFixtures / "Options.plist");
  EXPECT_EQ(bundle.pathForResource("Options", ".plist"), kFixtures / "Options.plist");
  EXPECT_EQ(bundle.pathForResource("Options.plist", ""), kFixtures / "Options.plist");
  EXPECT_EQ(bundle.pathForResource("Strings", "bundle"), kFixtures / "Strings.bundle");
  // The third argument names a subfolder under the bundle root.
  EXPECT_EQ(bundle.pathForResource("Localizable", "strings", "Strings.bundle/en.lproj"),
            kFixtures / "Strings.bundle/en.lproj/Localizable.strings");
  EXPECT_EQ(bundle.pathForResource("Missing", "plist"), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("", ""), std::nullopt);
  // A name that climbs out through .. is refused even though it leads back to an existing file,
  // and so is an absolute subfolder.
  EXPECT_EQ(bundle.pathForResource("../resources/fixtures/Info", "plist"), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("Info", "plist", "/etc"), std::nullopt);

  auto options = bundle.propertyListResource("Options");
  ASSERT_TRUE(options.ok()) << options.error().description();
  EXPECT_EQ(*options->find("RETRIES"), Value(-3));
  // A missing file and a malformed one give different error codes.
  EXPECT_EQ(bundle.propertyListResource("Missing").error().code, platform::resources::kPropertyListUnreadable);
  EXPECT_EQ(bundle.propertyListResource("Malformed").error().code, platform::resources::kPropertyListSyntax);
}

TEST(Bundle, InfoValuesComeFromTheInfoPlistUnderTheIdentity) {
  Bundle plain(kFixtures);
  EXPECT_EQ(plain.infoError(), std::nullopt);
  EXPECT_EQ(plain.bundleIdentifier(), "com.example.fixture");
  EXPECT_EQ(plain.shortVersion(), "0.9");
  // An absent key gives an empty string, not an error.
  EXPECT_EQ(plain.buildVersion(), "");  // absent
  EXPECT_EQ(*plain.infoValue("DuzevaUtilitiesAppDelegateProxyEnabled"), Value(false));
  // Values keep their plist types: a boolean stays false, and the string "NO" stays a string.
  EXPECT_EQ(*plain.infoValue("DazozovaAppDelegateProxyEnabled"), Value("NO"));
  EXPECT_EQ(plain.infoValue("Missing"), nullptr);

  // The identity is identifier, short version and build version; the empty short version leaves
  // the plist's 0.9 in place.
  Bundle identified(kFixtures, {"com.example.identity", "", "42"});
  EXPECT_EQ(identified.bundleIdentifier(), "com.example.identity");
  EXPECT_EQ(identified.shortVersion(), "0.9");
  EXPECT_EQ(identified.buildVersion(), "42");
  // Keys outside the identity still come from the plist.
  EXPECT_EQ(*identified.infoValue("CFBundleName"), Value("Fixture"));

  // Without a readable Info.plist the identity still answers, and the reason is kept.
  auto empty = makeTempFolder();
  // With no Info.plist in the folder, infoError keeps the read error while the identity still
  // answers.
  Bundle bare(empty, {"com.example.bare", "1.0", "1"});
  EXPECT_EQ(bare.bundleIdentifier(), "com.example.bare");
  ASSERT_TRUE(bare.infoError());
  EXPECT_EQ(bare.infoError()->code, platform::resources::kPropertyListUnreadable);
  // A plist whose top level is an array counts as an error, yet infoDictionary still gives a
  // dictionary.
  std::ofstream(empty / "Info.plist") << "<plist><array/></plist>";
  Bundle notADictionary(empty);
  EXPECT_TRUE(notADictionary.infoError());
  EXPECT_TRUE(notADictionary.infoDictionary().isDictionary());
  fs::remove_all(empty);
}

TEST(Bundle, MainBundleIsTheBuildTreeWhenNotInstalled) {
  const auto& main = Bundle::main();
  // APP_BUILD_RESOURCES and the other macros come from the build, so the main bundle is checked
  // against the tree this test was built in.
  EXPECT_EQ(main.resourcePath(), fs::path(APP_BUILD_RESOURCES));
  EXPECT_EQ(main.bundleIdentifier(), APP_BUNDLE_ID);
  EXPECT_EQ(main.shortVersion(), APP_VERSION);
  EXPECT_EQ(main.buildVersion(), APP_BUILD_NUMBER);
  // The build copied the application's Info.plist with the identity filled in.
  EXPECT_EQ(main.infoError(), std::nullopt);
  EXPECT_EQ(*main.infoValue("CFBundleName"), Value("Mirelon X"));
  auto shipped = platform::resources::readPropertyListFile(fs::path(APP_BUILD_RESOURCES) / "Info.plist");
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(*shipped->find("CFBundleIdentifier"), Value(APP_BUNDLE_ID));
}

// An installed tree finds its resources beside its executable, wherever the tree was moved.
TEST(Bundle, InstalledTreeIsRelocatable) {
  auto root = makeTempFolder();
  auto install = [](const fs::path& prefix, const std::string& name) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/mirelon-x");
    // Each install places the probe in bin and an Info.plist with the given CFBundleName in
    // share/mirelon-x, the folder the probe finds beside its executable.
    fs::copy_file(BUNDLE_PROBE, prefix / "bin/bundle_probe");
    std::ofstream(prefix / "share/mirelon-x/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>" << name
        << "</string></dict></plist>";
  };
  install(root / "first", "First");
  EXPECT_EQ(shell((root / "first/bin/bundle_probe").string()),
            (root / "first/share/mirelon-x").string() + "\n" + APP_BUNDLE_ID + "\nFirst\n");
  // Renaming the prefix moves the whole tree; the probe must find the new place without any stored
  // path.
  fs::rename(root / "first", root / "moved");
  EXPECT_EQ(shell((root / "moved/bin/bundle_probe").string()),
            (root / "moved/share/mirelon-x").string() + "\n" + APP_BUNDLE_ID + "\nFirst\n");
  // Without a data folder beside it, the program falls back to the build tree.
  fs::remove_all(root / "moved/share");
  // The fallback reads the build tree's own plist, so the printed name changes too.
  EXPECT_EQ(shell((root / "moved/bin/bundle_probe").string()),
            std::string(APP_BUILD_RESOURCES) + "\n" + APP_BUNDLE_ID + "\nMirelon X\n");
  fs::remove_all(root);
}

}  // namespace
