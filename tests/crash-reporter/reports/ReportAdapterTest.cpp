// The crash report payload against libprotobuf classes generated from report_mirror.proto, and against
// protoc's own reading of the bytes by the same mirror.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ReportsTestSupport.h"
#include "crash-reporter/reports/DZRReportAdapter.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "report_mirror.pb.h"
#include "support/ProtobufSchema.h"
#include "support/TempDir.h"

using namespace reports_test;
namespace fs = std::filesystem;

namespace {

// Copies the payload's bytes into a string, so they can be compared with protobuf's serialized
// string.
std::string bytesOf(const platform::Value::Data& data) { return std::string(data.begin(), data.end()); }

// Copies the fixture into a folder named like a run, so a test can add files without touching the
// shared fixture.
fs::path copyOfFixture(const testsupport::TempDir& dir) {
  const fs::path folder = fs::path(dir.path()) / "0123456789abcdef0123456789abcdef";
  fs::copy(fixtureReport(), folder);
  return folder;
}

}  // namespace

TEST(ReportAdapter, PayloadOfAReportFolderEqualsLibprotobufByteForByte) {
  testsupport::TempDir dir;
  const fs::path folder = copyOfFixture(dir);
  // Besides the fixture's records, the folder gets a symbolicated companion, an upper-case record
  // name with binary contents, a plain text file and a dot file. The expected order below shows
  // which of these are carried.
  writeText(folder / "signal.dzrecord.symbolicated", "{\"threads\":[[{\"symbol\":\"main\",\"offset\":4,\"library\":\"mirelon-x\"}]]}\n");
  writeText(folder / "B.DZRECORD", std::string("\x00\xff binary", 9));
  writeText(folder / "notes.txt", "not a record");
  writeText(folder / ".lock", "");

  // The app ID and installation UUID are given here and copied into their own fields of the
  // message.
  DZRReportAdapter adapter(folder, "1:123456789:linux:abcdef", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const std::string ours = bytesOf(adapter.transportBytes());

  reportmirror::Report expected;
  expected.set_sdk_version("9.6.0");
  expected.set_zez_app_id("1:123456789:linux:abcdef");
  expected.set_installation_uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  expected.set_build_version("42");
  expected.set_display_version("1.0.0");
  // Files appear in byte-wise name order, so the upper-case name comes first. Only .dzrecord
  // names, in either case, and .dzrecord.symbolicated names are included. notes.txt and .lock are
  // left out.
  const std::vector<std::string> order = {"B.DZRECORD", "binary_images.dzrecord", "log_a.dzrecord",
                                          "metadata.dzrecord", "signal.dzrecord", "signal.dzrecord.symbolicated",
                                          "user_incremental_kv.dzrecord"};
  for (const auto& name : order) {
    auto* file = expected.mutable_apple_payload()->add_files();
    file->set_filename(name);
    file->set_contents(readText(folder / name));
  }
  // Comparing bytes with SerializeAsString checks field order and encoding as well as the field
  // values.
  EXPECT_EQ(ours, expected.SerializeAsString());

  reportmirror::Report parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  ASSERT_EQ(parsed.apple_payload().files_size(), static_cast<int>(order.size()));
  for (int i = 0; i < parsed.apple_payload().files_size(); ++i) {
    EXPECT_EQ(parsed.apple_payload().files(i).filename(), order[i]);
    EXPECT_EQ(parsed.apple_payload().files(i).contents(), readText(folder / order[i])) << order[i];
  }

  // protoc, another reader of the mirror, sees the same fields: no platform number for this platform.
  const auto decoded = testsupport::decodeMessage(ours, testsupport::schema::kCrashReport);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(testsupport::stringFields(*decoded, "sdk_version"), std::vector<std::string>{"9.6.0"}) << *decoded;
  EXPECT_EQ(testsupport::stringFields(*decoded, "installation_uuid"),
            std::vector<std::string>{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"});
  EXPECT_EQ(decoded->find("platform: "), std::string::npos) << *decoded;
  // The file list sits in a top-level apple_payload block, and its filename and contents fields
  // follow the same order.
  EXPECT_NE(decoded->find("\napple_payload {\n"), std::string::npos) << *decoded;
  EXPECT_EQ(testsupport::stringFields(*decoded, "filename"), order);
  std::vector<std::string> contents;
  for (const auto& name : order) contents.push_back(readText(folder / name));
  EXPECT_EQ(testsupport::stringFields(*decoded, "contents"), contents);
}

TEST(ReportAdapter, MetadataFactsAndPlatformNumbers) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string sdkVersion;
    std::string buildVersion;
    std::uint32_t platform;
    bool nullLogged;
  };
  const std::string identity = "{\"identity\":{\"build_version\":\"9.6.0\"}}\n";
  const std::string application = "{\"application\":{\"build_version\":\"7\",\"display_version\":\"1.2\"}}\n";
  // Platform names match in any case: "Mac" gives 5, "TVOS" 2 and "ios" 1. Linux, or a host line
  // that does not parse, gives 0. A null build_version gives an empty sdk_version and exactly one
  // logged error.
  const std::vector<Case> cases = {
      {"invalid middle line", identity + "{\"host\":{\"platform\":\"mac\"\n" + application, "9.6.0", "7", 0, false},
      {"Mac", identity + "{\"host\":{\"platform\":\"Mac\"}}\n" + application, "9.6.0", "7", 5, false},
      {"ios", "{\"host\":{\"platform\":\"ios\"}}\n", "", "", 1, false},
      {"TVOS", "{\"host\":{\"platform\":\"TVOS\"}}\n", "", "", 2, false},
      {"linux has no number", "{\"host\":{\"platform\":\"linux\"}}\n", "", "", 0, false},
      {"null build version", "{\"identity\":{\"build_version\":null}}\n" + application, "", "7", 0, true},
      {"no metadata file", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    // Logging to standard error is set up for each case, so that case's capture sees the
    // null-value error.
    DUULoggerAddStandardErrorOutput();
    StandardErrorCapture capture;
    testsupport::TempDir dir;
    // An empty metadata string means no file is written, so the payload then carries no files.
    if (!c.metadata.empty()) writeText(fs::path(dir.path()) / "metadata.dzrecord", c.metadata);
    DZRReportAdapter adapter(dir.path(), "app", "uuid");
    reportmirror::Report parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytesOf(adapter.transportBytes()))) << c.name;
    EXPECT_TRUE(parsed.has_sdk_version()) << c.name;  // empty rather than absent
    EXPECT_EQ(parsed.sdk_version(), c.sdkVersion) << c.name;
    EXPECT_EQ(parsed.build_version(), c.buildVersion) << c.name;
    EXPECT_EQ(parsed.platform(), c.platform) << c.name;
    // A written metadata file is the folder's only record, so the payload then holds exactly one
    // file.
    EXPECT_EQ(parsed.apple_payload().files_size(), c.metadata.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(countContaining(capture.lines(), "Expected encodable string, but found NSNull instead."),
              c.nullLogged ? 1 : 0)
        << c.name;
  }
}

TEST(ReportAdapter, FoldersWithoutRecordsCarryNoFilesPayload) {
  testsupport::TempDir dir;
  // The empty folder holds only a non-record file. Like the missing folder, it yields no
  // apple_payload, while the app ID is still set.
  writeText(dir.file("empty/notes.txt"), "x");
  for (const fs::path& folder : {fs::path(dir.file("missing")), fs::path(dir.file("empty"))}) {
    DZRReportAdapter adapter(folder, "app", "uuid");
    reportmirror::Report parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytesOf(adapter.transportBytes())));
    EXPECT_FALSE(parsed.has_apple_payload()) << folder;
    EXPECT_EQ(parsed.zez_app_id(), "app");
  }
}

// A file too large for one transport event is sent empty, with an error line, instead of making the
// whole report one that can never be stored.
TEST(ReportAdapter, OversizedFilesAreLeftOutWithAnError) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  testsupport::TempDir dir;
  const fs::path folder = copyOfFixture(dir);
  {
    writeText(folder / "huge.dzrecord", "");
    // truncate extends the empty file to one byte past kMaxFileBytes without writing any data.
    ASSERT_EQ(::truncate((folder / "huge.dzrecord").c_str(), DZRReportAdapter::kMaxFileBytes + 1), 0);
  }
  DZRReportAdapter adapter(folder, "app", "uuid");
  const auto bytes = adapter.transportBytes();
  // The whole message stays under 1 MiB, so none of the oversized file's bytes were included.
  EXPECT_LT(bytes.size(), 1u << 20);
  reportmirror::Report parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytesOf(bytes)));
  // Six files: the fixture's five records plus the oversized one, which sorts second after
  // binary_images.
  ASSERT_EQ(parsed.apple_payload().files_size(), 6);
  EXPECT_EQ(parsed.apple_payload().files(1).filename(), "huge.dzrecord");
  EXPECT_TRUE(parsed.apple_payload().files(1).contents().empty());
  // The files after the oversized one keep their full contents, so the limit costs only that one
  // file.
  EXPECT_EQ(parsed.apple_payload().files(2).contents(), readText(folder / "log_a.dzrecord"));
  // Exactly one error line names the oversized file.
  EXPECT_EQ(countContaining(capture.lines(), "Failed to read from " + (folder / "huge.dzrecord").string()), 1);
}
