// The feedback mail: its body for the bundle's version, and the URL that the report command hands to
// the desktop's mail handler (a stand-in registered for "mailto" in a temporary XDG folder).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "Mirelon_X/FeedbackMail.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace {

using testsupport::TempDir;

// The stream is a temporary, so it closes and flushes at the end of the statement, before any
// reader opens the file.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps the given entries in a minimal plist dict.
std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// glib answers null for text it cannot decode. A fixed marker then makes the comparison fail with
// a readable value.
std::string unescaped(const std::string& text) {
  char* plain = g_uri_unescape_string(text.c_str(), nullptr);
  std::string result = plain ? plain : "<undecodable>";
  g_free(plain);
  return result;
}

TEST(FeedbackMail, BodyEndsWithVersionBuildAndSystem) {
  struct Case {
    const char* info;  // the Info.plist's entries; nullptr: no Info.plist
    const char* version;
    const char* build;
  };
  // A missing key, a non-string value, an empty dict and no Info.plist at all all read as
  // "Unknown".
  const Case cases[] = {
      {"<key>CFBundleShortVersionString</key><string>1.2</string><key>CFBundleVersion</key><string>7</string>", "1.2", "7"},
      {"<key>CFBundleShortVersionString</key><string>1.2</string>", "1.2", "Unknown"},
      {"<key>CFBundleVersion</key><string>7</string>", "Unknown", "7"},
      {"<key>CFBundleShortVersionString</key><integer>3</integer><key>CFBundleVersion</key><true/>", "Unknown", "Unknown"},
      {"", "Unknown", "Unknown"},
      {nullptr, "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info ? c.info : "no Info.plist");
    // A fresh folder for each case, so no case sees an earlier case's Info.plist.
    TempDir folder("bundle");
    if (c.info) writeFile(folder.file("Info.plist"), infoPlist(c.info));
    const platform::resources::Bundle bundle(folder.path());
    const std::string version = Mirelon_X::bundleInfoString(bundle, "CFBundleShortVersionString");
    const std::string build = Mirelon_X::bundleInfoString(bundle, "CFBundleVersion");
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(build, c.build);
    // For version 1.2 and build 7, the body ends in "Version: 1.2(7)" with no space before the
    // build, then "System: Linux 6".
    EXPECT_EQ(Mirelon_X::feedbackMailBody(version, build, "Linux 6"),
              std::string("\n\n\n=================\nVersion: ") + c.version + "(" + c.build + ")\nSystem: Linux 6");
  }
  // With an empty address, feedbackMailUrl answers nothing.
  EXPECT_FALSE(Mirelon_X::feedbackMailUrl("", "s", "b")) << "no address, no mail";
  EXPECT_FALSE(Mirelon_X::feedbackMailUrl("not an address//\x01", "s", "b"));
}

TEST(FeedbackMail, ReportCommandHandsTheMailHandlerTheExactMessage) {
  testsupport::TempXdg xdg;
  TempDir work("mail");
  // A mail program that writes down the link it was asked to open.
  const std::string received = work.file("received-url");
  const std::string program = work.file("fake-mail");
  // Writes the link to a .part file, then renames it. The wait below sees the file only once it is
  // complete.
  writeFile(program, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received + ".part' && mv '" + received + ".part' '" + received + "'\n");
  chmod(program.c_str(), 0755);
  // "%u" hands the link to the program as $1. The mimeapps.list below makes this entry the default
  // handler for mailto.
  writeFile(xdg.dataHome() + "/applications/fake-mail.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=" + program +
                " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n");
  writeFile(xdg.configHome() + "/mimeapps.list", "[Default Applications]\nx-scheme-handler/mailto=fake-mail.desktop\n");

  TempDir folder("bundle");
  // The version carries &, +, #, =, spaces, % and a non-ASCII letter, which must all come out
  // escaped in the URL. The plist writes & as &amp;.
  const std::string version = "1.2&beta+3#4 = 50% ü?";
  writeFile(folder.file("Info.plist"),
            infoPlist("<key>CFBundleShortVersionString</key><string>1.2&amp;beta+3#4 = 50% ü?</string>"
                      "<key>CFBundleVersion</key><string>7</string>"));
  const platform::resources::Bundle bundle(folder.path());

  // Registered before the action is sent to the delegate.
  Mirelon_X::registerShellClasses();
  auto delegate = std::make_shared<Mirelon_X::AppDelegate>(
      Mirelon_X::Deployment{"http://127.0.0.1:9/chat", "feedback@example.com", &bundle});
  platform::runtime::send<Mirelon_X::MenuActionSignature>(*delegate, Mirelon_X::kReportBugMenuItemActionSelector,
                                                          DUUApplicationRef());

  ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(received); }))
      << "the mail handler was never started";
  const std::string url = readFile(received);
  const std::string prefix = "mailto:feedback@example.com?subject=";
  // rfind with position 0 answers 0 only when the URL starts with the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::size_t bodyAt = url.find("&body=");
  ASSERT_NE(bodyAt, std::string::npos) << url;
  // 6 is the length of "&body=". After it, none of these characters may appear unescaped.
  EXPECT_EQ(url.find_first_of("#+ &=", bodyAt + 6), std::string::npos) << "unescaped characters in " << url;
  // The first such character after the prefix must be the & of "&body=", so the subject has none
  // left unescaped.
  EXPECT_EQ(url.find_first_of("#+ &=", prefix.size()), bodyAt) << "unescaped characters in the subject of " << url;

  EXPECT_EQ(unescaped(url.substr(prefix.size(), bodyAt - prefix.size())), "Feedback of Mirelon X");
  // The decoded body ends with the version exactly as written in the plist and the build 7.
  EXPECT_EQ(unescaped(url.substr(bodyAt + 6)),
            "\n\n\n=================\nVersion: " + version + "(7)\nSystem: " + Mirelon_X::operatingSystemVersionString());
}

}  // namespace
