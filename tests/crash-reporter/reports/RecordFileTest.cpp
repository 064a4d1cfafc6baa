/*
 * Tests the record-file helpers. Hex encoding, decoding and SHA-256 are compared with od and
 * sha256sum run as child processes. Parsing goes line by line, skipping and counting damaged
 * lines. Reading logs one line per damaged file, and appending is done from many threads at once.
 * parseRecordText returns the kept sections, the number of skipped lines, and the 1-based number
 * of the first skipped line.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ReportsTestSupport.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace reports_test;

TEST(RecordFile, HexAndSha256AgreeWithIndependentTools) {
  testsupport::TempDir dir;
  // The sizes straddle a 64-byte SHA-256 block. 55 bytes is the longest input whose padding fits
  // in one block, and 56 already needs a second.
  for (std::size_t size : {0u, 3u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
    std::string bytes;
    // A fixed byte pattern, so every run hashes the same input for a given size.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    EXPECT_EQ(DZRHexDecode(DZRNSDataToNSString(bytes)), bytes);
    writeText(dir.file("input"), bytes);
    // od prints each byte as two lowercase hex digits, and tr strips the spaces and line feeds to
    // leave one continuous string.
    auto od = testsupport::runProcess({"sh", "-c", "od -An -v -tx1 \"$0\" | tr -d ' \\n'", dir.file("input")});
    const std::string expectedHex = od.out;
    EXPECT_EQ(DZRNSDataToNSString(bytes), expectedHex) << size;
    auto sum = testsupport::runProcess({"sha256sum", dir.file("input")});
    EXPECT_EQ(DZR256HashNSData(bytes), sum.out.substr(0, 64)) << "input of " << size << " bytes";
  }
  // Decoding stops at the first character that is not a digit and ignores a lone last digit.
  EXPECT_EQ(DZRHexDecode("4142zz43"), "AB");
  // "4A" and "4b" decode to J and K, since either case is accepted, and the trailing lone 4 is
  // dropped.
  EXPECT_EQ(DZRHexDecode("4A4b4"), "JK");
}

TEST(RecordFile, DamagedLinesAreSkippedOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t sections;
    std::size_t skipped;
    std::size_t firstSkipped;
  };
  const std::vector<Case> cases = {
      {"clean, trailing line feed", "{\"a\":{}}\n{\"b\":{\"x\":1}}\n", 2, 0, 0},
      {"no final line feed", "{\"a\":{}}\n{\"b\":{}}", 2, 0, 0},
      {"empty lines", "\n\n{\"a\":{}}\n\n", 1, 0, 0},
      {"invalid middle line", "{\"a\":{}}\n{\"b\":{\"x\":\"unterminated}}\n{\"c\":{}}\n", 2, 1, 2},
      {"a value that is not an object", "42\n[1]\n{\"a\":{}}\n\"text\"\n", 1, 3, 1},
      {"invalid UTF-8 costs only its line", "{\"a\":{\"s\":\"\xff\xfe\"}}\n{\"b\":{}}\n", 1, 1, 1},
      {"binary junk", std::string("\x00\x01\x02\n\x7f" "ELF\n{\"a\":{}}", 17), 1, 2, 1},
      {"a line cut by a full disk", "{\"a\":{}}\n{\"b\":{\"x\":1", 1, 1, 2},
  };
  for (const auto& c : cases) {
    auto outcome = dzr::parseRecordText(c.text);
    EXPECT_EQ(outcome.sections.size(), c.sections) << c.name;
    EXPECT_EQ(outcome.skippedLines, c.skipped) << c.name;
    EXPECT_EQ(outcome.firstSkippedLine, c.firstSkipped) << c.name;
  }
}

TEST(RecordFile, UnreadableFilesGiveNothingAndOneClearError) {
  testsupport::TempDir dir;
  // Logger output goes to standard error, where the capture collects it for the message checks
  // below.
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  writeText(dir.file("damaged.dzrecord"), "{\"a\":{}}\nnot json\nalso not json\n{\"b\":{}}\n");
  auto sections = dzr::readRecordSections(dir.file("damaged.dzrecord"));
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 2u);
  // A missing file and a directory both give no sections. Only the directory produces a log line.
  EXPECT_FALSE(dzr::readRecordSections(dir.file("missing.dzrecord")));
  std::filesystem::create_directory(dir.file("folder.dzrecord"));
  EXPECT_FALSE(dzr::readRecordSections(dir.file("folder.dzrecord")));
  auto log = capture.lines();
  EXPECT_EQ(countContaining(log, "Skipped 2 unreadable line(s) of " + dir.file("damaged.dzrecord") + "; the first is line 2"), 1);
  EXPECT_EQ(countContaining(log, "missing.dzrecord"), 0);  // a missing file is no error
  EXPECT_EQ(countContaining(log, "folder.dzrecord"), 1);
  // Nothing is deleted unless asked: the damaged file is still there for the payload.
  EXPECT_TRUE(std::filesystem::exists(dir.file("damaged.dzrecord")));
}

TEST(RecordFile, ConcurrentAppendersNeverTearALine) {
  testsupport::TempDir dir;
  const std::filesystem::path path = dir.file("lines.dzrecord");
  // Eight threads writing lines of 300 to 650 padding bytes at the same time would show up as
  // unparseable lines if writes interleaved.
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string padding(300 + t * 50, 'x');
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(dzr::appendRecordLine(
            path, "{\"t\":{\"i\":" + std::to_string(t * kLines + i) + ",\"p\":\"" + padding + "\"}}"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto outcome = dzr::parseRecordText(readText(path));
  EXPECT_EQ(outcome.skippedLines, 0u);
  ASSERT_EQ(outcome.sections.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<bool> seen(kThreads * kLines);
  // Each line carries the unique number t*400+i. With 3200 sections parsed and all 3200 indices
  // seen, no line was lost or repeated.
  for (const auto& section : outcome.sections) seen.at(section.at("t").find("i")->integerValue()) = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kLines);
  // The file created by appending is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
