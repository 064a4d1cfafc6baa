/*
 * Builds report folders from literal record text and checks what DZRInternalReport derives from
 * them. These are the identifier, events, crash state, crash time, versions and metadata sections.
 * Record files are JSON lines, each line one object keyed by its section name. The cases show
 * which facts survive missing files, damaged lines and reordered sections. The second test loads
 * the shared fixture, then points the report at an empty folder to show which answers were read at
 * load.
 */
#include <gtest/gtest.h>

#include "ReportsTestSupport.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "support/TempDir.h"

using namespace reports_test;
namespace fs = std::filesystem;

namespace {

// Three metadata lines reused by the cases. Concatenated, they make a complete metadata file.
const char* kIdentity =
    "{\"identity\":{\"build_version\":\"9.6.0\",\"started_at\":1700000000,\"session_id\":\"feedfacefeedfacefeedfacefeedface\"}}\n";
const char* kHost = "{\"host\":{\"os_build_version\":\"6.1.0\",\"os_display_version\":\"12.0.0\",\"platform\":\"linux\"}}\n";
const char* kApplication = "{\"application\":{\"build_version\":\"42\",\"display_version\":\"1.0.0\"}}\n";

}  // namespace

TEST(InternalReport, FixtureFoldersAnswerTheirFacts) {
  // An identifier of nullopt means reportWithPath must give no report. The other fields are
  // compared only when a report exists.
  struct Case {
    const char* name;
    const char* folderName;
    std::vector<std::pair<const char*, std::string>> files;
    std::optional<std::string> identifier;  // nullopt: no report
    bool hasEvents = false;
    bool isCrash = false;
    std::optional<double> crashedOn;
    std::optional<std::string> bundleVersion;
  };
  const std::string good = std::string(kIdentity) + kHost + kApplication;
  // The identifier comes from identity's session_id when present. Without it, the identifier comes
  // from a folder named like a run, and "not-a-run" gives no report. With both signal and mach
  // exception files, the crash time is the mach one: 1700000060, not 1700000070. A crash file
  // without a time is still a crash, just with no date. An empty custom_fatal file makes a crash
  // without events.
  const std::vector<Case> cases = {
      {"complete", "feedfacefeedfacefeedfacefeedface",
       {{"metadata.dzrecord", good}, {"signal.dzrecord", "{\"signal\":{\"number\":11,\"time\":1700000050}}\n"}},
       "feedfacefeedfacefeedfacefeedface", true, true, 1700000050, "42"},
      {"no session_id, folder named by the run", "00112233445566778899aabbccddeeff",
       {{"metadata.dzrecord", std::string("{\"identity\":{\"started_at\":1}}\n") + kApplication}},
       "00112233445566778899aabbccddeeff", false, false, std::nullopt, "42"},
      {"no metadata at all, folder named by the run", "00112233445566778899aabbccddeeff", {},
       "00112233445566778899aabbccddeeff", false, false, std::nullopt, std::nullopt},
      {"no session_id, foreign folder name", "not-a-run", {{"metadata.dzrecord", kApplication}}, std::nullopt,
       false, false, std::nullopt, std::nullopt},
      {"invalid middle line keeps the facts after it", "x",
       {{"metadata.dzrecord", std::string(kIdentity) + "{\"host\":{\"broken\n" + kApplication}},
       "feedfacefeedfacefeedfacefeedface", false, false, std::nullopt, "42"},
      {"metadata lines in another order", "x",
       {{"metadata.dzrecord", std::string(kApplication) + kHost + kIdentity}},
       "feedfacefeedfacefeedfacefeedface", false, false, std::nullopt, "42"},
      {"only errors_a: events, no crash", "x",
       {{"metadata.dzrecord", good}, {"errors_a.dzrecord", "{\"error\":{}}\n"}},
       "feedfacefeedfacefeedfacefeedface", true, false, std::nullopt, "42"},
      {"signal and mach exception: the mach time", "x",
       {{"metadata.dzrecord", good},
        {"signal.dzrecord", "{\"signal\":{\"time\":1700000070}}\n"},
        {"mach_exception.dzrecord", "{\"mach_exception\":{\"time\":1700000060}}\n"}},
       "feedfacefeedfacefeedfacefeedface", true, true, 1700000060, "42"},
      {"damaged crash file without a time", "x",
       {{"metadata.dzrecord", good}, {"signal.dzrecord", "garbage\n{\"threads\":[]}\n"}},
       "feedfacefeedfacefeedfacefeedface", true, true, std::nullopt, "42"},
      {"custom fatal marker is a crash", "x",
       {{"metadata.dzrecord", good}, {"custom_fatal.dzrecord", ""}},
       "feedfacefeedfacefeedfacefeedface", false, true, std::nullopt, "42"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Each case gets a fresh directory, so files from one case cannot appear in the next.
    const fs::path folder = fs::path(dir.path()) / c.folderName;
    fs::create_directories(folder);
    // The files are written before the report is loaded, because reportWithPath reads the metadata
    // at load.
    for (const auto& [name, text] : c.files) writeText(folder / name, text);
    auto report = DZRInternalReport::reportWithPath(folder);
    if (!c.identifier) {
      EXPECT_FALSE(report) << c.name;
      continue;
    }
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->identifier(), *c.identifier) << c.name;
    EXPECT_EQ(report->hasAnyEvents(), c.hasEvents) << c.name;
    EXPECT_EQ(report->isCrash(), c.isCrash) << c.name;
    EXPECT_EQ(report->crashedOnDate(), c.crashedOn) << c.name;
    EXPECT_EQ(report->bundleVersion(), c.bundleVersion) << c.name;
  }
}

TEST(InternalReport, MetadataFactsAndPaths) {
  auto report = DZRInternalReport::reportWithPath(fixtureReport());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->directoryName(), "0123456789abcdef0123456789abcdef");
  // These values come from the fixture's metadata: creation time, display version, OS versions,
  // and no org ID.
  EXPECT_EQ(report->dateCreated(), 1765000000.0);
  EXPECT_EQ(report->bundleShortVersionString(), "1.0.0");
  EXPECT_EQ(report->OSVersion(), "12.0.0");
  EXPECT_EQ(report->OSBuildVersion(), "6.1.0-18-amd64");
  EXPECT_EQ(report->orgID(), std::nullopt);
  EXPECT_EQ(report->binaryImagePath(), fixtureReport() / "binary_images.dzrecord");
  EXPECT_EQ(report->crashedOnDate(), 1765000123.0);
  std::vector<std::string> visited;
  // The callback receives every name from crashFileNames in that order, whether or not the file
  // exists.
  report->enumerateSymbolicatableFilesInContent([&](const fs::path& path) { visited.push_back(path.filename()); });
  EXPECT_EQ(visited, DZRInternalReport::crashFileNames());  // present or not

  // The record wrappers each read one metadata section. A missing key gives nullopt, while an
  // explicit null keeps a null Value, as the two lines below show.
  DZRRecordIdentity identity(*report->metadata().at("identity").dict());
  DZRRecordHost host(*report->metadata().at("host").dict());
  DZRRecordApplication application(*report->metadata().at("application").dict());
  EXPECT_EQ(identity.build_version, platform::Value("9.6.0"));
  EXPECT_EQ(host.platform, platform::Value("linux"));
  EXPECT_EQ(application.display_version, platform::Value("1.0.0"));
  EXPECT_EQ(DZRRecordApplication(platform::Value::Dict{}).build_version, std::nullopt);
  EXPECT_EQ(DZRRecordIdentity({{"build_version", platform::Value()}}).build_version, platform::Value());

  // A moved report keeps the metadata it read; other reads follow the new path.
  testsupport::TempDir dir;
  // Pointed at an empty folder, the report still gives the bundle version read at load. isCrash
  // looks at the new path and finds no crash file.
  report->setPath(dir.path());
  EXPECT_EQ(report->bundleVersion(), "42");
  EXPECT_FALSE(report->isCrash());
  // An empty path or an empty identifier gives no report.
  EXPECT_FALSE(DZRInternalReport::reportWithPath("", "id"));
  EXPECT_FALSE(DZRInternalReport::reportWithPath(dir.path(), ""));
}
