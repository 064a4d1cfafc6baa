// The report line writer and reader, checked against python3's json module.
#include "crash-reporter/capture/DZRFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "crash-reporter/capture/CaptureTestSupport.h"
#include "support/TempDir.h"

namespace {

using capture_test::readLinesWithPython;
using capture_test::readWholeFile;

// Lowercase hex of every byte, high nibble first; "A\x01" gives "4101", matching the format of the
// hex fields the python reader compares against.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Opens the path with both mode flags false, runs body against the file, closes it and returns the
// raw bytes, so layout tests can compare the exact text.
std::string writeLines(const std::string& path, void (*body)(DZRFile*)) {
  DZRFile file;
  EXPECT_TRUE(DZRFileInitWithPathMode(&file, path.c_str(), false, false));
  body(&file);
  EXPECT_TRUE(DZRFileClose(&file));
  return readWholeFile(path);
}

TEST(DZRFileTest, HostileStringsStayValidJsonThroughEveryStringWriter) {
  std::string control;
  // Every control character from 1 to 0x1f plus DEL; NUL is left out because the C-string writers
  // would stop at it.
  for (int c = 1; c < 0x20; ++c) control += static_cast<char>(c);
  control += '\x7f';
  // Every case goes through all five string writers, and the C-string ones see the text only up to
  // an embedded NUL, which is why the reader check below compares against cases[i].c_str().
  const std::vector<std::string> cases = {
      "",
      "plain ascii",
      "a \"quoted\" word",
      "back\\slash and \\\" both",
      "line\nfeed\r\ttab",
      control,
      std::string("embedded\0nul", 12),
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80",        // valid 2-, 3- and 4-byte UTF-8
      "latin1 \xe9t\xe9 \xff\xfe",                                   // not UTF-8
      "cut \xe2\x82 short and \xf0\x9f lone \x80 continuation",      // truncated sequences
      "overlong \xc0\xaf \xe0\x80\xaf surrogate \xed\xa0\x80 big \xf4\x90\x80\x80",
      std::string(10000, 'x').append("\"").append(10000, '\xe9'),  // huge, past every buffer
  };
  testsupport::TempDir dir;
  const std::string path = dir.file("cases.dzrecord");
  DZRFile file;
  ASSERT_TRUE(DZRFileInitWithPathMode(&file, path.c_str(), false, false));
  // One hex line per case, in case order, lets the python reader check that each hex field encodes
  // exactly the original bytes.
  std::ofstream expectations(dir.file("cases.hex"));
  for (const auto& text : cases) {
    DZRFileWriteSectionStart(&file, "case");
    DZRFileWriteHashStart(&file);
    DZRFileWriteHashEntryNSString(&file, "plain", text);
    DZRFileWriteHashEntryString(&file, "cstring", text.c_str());
    DZRFileWriteHashEntryHexEncodedString(&file, "hex", text.c_str());
    DZRFileWriteHashKey(&file, "array");
    DZRFileWriteArrayStart(&file);
    DZRFileWriteArrayEntryString(&file, text.c_str());
    DZRFileWriteArrayEntryHexEncodedString(&file, text.c_str());
    DZRFileWriteArrayEnd(&file);
    DZRFileWriteHashEnd(&file);
    DZRFileWriteSectionEnd(&file);
    expectations << hexOf(text) << "\n";
  }
  expectations.close();
  ASSERT_TRUE(DZRFileClose(&file));
  // The expectations file is passed as a second argument so the python side can check the hex
  // fields; the count must still be one line per case.
  auto lines = readLinesWithPython(path, dir.file("cases.hex"));
  EXPECT_EQ(lines.size(), cases.size());

  // Our own reader agrees and decodes the hex fields.
  auto sections = DZRFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto* hex = (*sections)[i].find("case")->find("hex");
    ASSERT_TRUE(hex && hex->string());
    // Decoding a hex field must return the case's bytes up to its first NUL.
    EXPECT_EQ(*DZRFileHexDecodeString(hex->string()->c_str()), std::string(cases[i].c_str()));
  }
}

TEST(DZRFileTest, LineLayoutNumbersNullsAndNesting) {
  testsupport::TempDir dir;
  // The expected text below shows no whitespace and commas between entries at every nesting level,
  // including after a nested array closes.
  auto text = writeLines(dir.file("layout.dzrecord"), [](DZRFile* f) {
    DZRFileWriteSectionStart(f, "empty");
    DZRFileWriteHashStart(f);
    DZRFileWriteHashEnd(f);
    DZRFileWriteSectionEnd(f);

    DZRFileWriteSectionStart(f, "values");
    DZRFileWriteHashStart(f);
    DZRFileWriteHashEntryUint64(f, "max", UINT64_MAX);
    DZRFileWriteHashEntryInt64(f, "min", INT64_MIN);
    DZRFileWriteHashEntryInt64(f, "zero", 0);
    DZRFileWriteHashEntryBoolean(f, "yes", true);
    // Null pointers and nullopt are written as JSON null, while the UnlessNilOrEmpty writer leaves
    // the key out entirely for both an empty and an absent string.
    DZRFileWriteHashEntryString(f, "none", nullptr);
    DZRFileWriteHashEntryHexEncodedString(f, "nohex", nullptr);
    DZRFileWriteHashEntryNSString(f, "absent", std::nullopt);
    DZRFileWriteHashEntryNSStringUnlessNilOrEmpty(f, "skipped", std::string());
    DZRFileWriteHashEntryNSStringUnlessNilOrEmpty(f, "skipped2", std::nullopt);
    DZRFileWriteHashKey(f, "list");
    DZRFileWriteArrayStart(f);
    DZRFileWriteHashStart(f);
    DZRFileWriteHashEntryUint64(f, "pc", 1);
    DZRFileWriteHashEnd(f);
    DZRFileWriteHashStart(f);
    DZRFileWriteHashEnd(f);
    DZRFileWriteArrayEntryUint64(f, 7);
    DZRFileWriteArrayStart(f);
    DZRFileWriteArrayEnd(f);
    DZRFileWriteArrayEnd(f);
    DZRFileWriteHashEntryHexEncodedString(f, "after", "A\x01");
    DZRFileWriteHashEnd(f);
    DZRFileWriteSectionEnd(f);
  });
  // UINT64_MAX and INT64_MIN must come out in full as JSON integers, with no floating-point
  // rounding.
  EXPECT_EQ(text,
            "{\"empty\":{}}\n"
            "{\"values\":{\"max\":18446744073709551615,\"min\":-9223372036854775808,\"zero\":0,\"yes\":true,"
            "\"none\":null,\"nohex\":null,\"absent\":null,\"list\":[{\"pc\":1},{},7,[]],\"after\":\"4101\"}}\n");
  EXPECT_EQ(readLinesWithPython(dir.file("layout.dzrecord")).size(), 2u);
}

TEST(DZRFileTest, BufferKeepsOneByteToSpareAndCountsBytes) {
  testsupport::TempDir dir;
  const std::string path = dir.file("buffered");
  {
    std::ofstream existing(path);
    existing << "12345";
  }
  DZRFile file;
  // Opened in append mode over five existing bytes, so the byte count starts at 5 and the close
  // offset includes them.
  ASSERT_TRUE(DZRFileInitWithPath(&file, path.c_str(), true));
  EXPECT_EQ(file.bytesWritten, 5u);  // append mode starts at the file's size

  const std::string piece999(999, 'a');
  DZRFileWriteArrayEntryString(&file, nullptr);  // 4 bytes: "null"
  EXPECT_EQ(file.writeBufferLength, 4u);
  // Flushing moves the buffer into the file and adds its length to the count: 5 + 4 = 9.
  DZRFileFlushWriteBuffer(&file);
  EXPECT_EQ(file.writeBufferLength, 0u);
  EXPECT_EQ(file.bytesWritten, 9u);

  // 997 characters plus two quotes: 999 bytes stay in the buffer.
  DZRFileWriteArrayStart(&file);  // needComma is set: "," then "[" → 2 bytes
  DZRFileFlushWriteBuffer(&file);
  DZRFileWriteArrayEntryString(&file, piece999.substr(0, 997).c_str());
  EXPECT_EQ(file.writeBufferLength, 999u);
  DZRFileFlushWriteBuffer(&file);
  // A 1000-byte piece flushes 999 bytes and keeps 1.
  DZRFileWriteArrayEntryString(&file, piece999.substr(0, 997).c_str());  // "," + 999 bytes
  EXPECT_EQ(file.writeBufferLength, 1u);

  // Close flushes the last buffered byte and reports the total: 5 existing, 4 for null, 2 for
  // ",[", 999 for the first string and 1000 for the second.
  std::uint64_t offset = 0;
  ASSERT_TRUE(DZRFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(offset, readWholeFile(path).size());
  EXPECT_EQ(offset, 5u + 4u + 2u + 999u + 1000u);
  EXPECT_FALSE(DZRFileIsOpen(&file));
}

TEST(DZRFileTest, FullDiskIsNeitherHungOnNorCounted) {
  // /dev/full refuses every write with ENOSPC, as a full disk would.
  DZRFile file;
  ASSERT_TRUE(DZRFileInitWithPathMode(&file, "/dev/full", false, false));
  DZRFileWriteSectionStart(&file, "signal");
  DZRFileWriteHashStart(&file);
  DZRFileWriteHashEntryString(&file, "name", std::string(100000, 'x').c_str());
  DZRFileWriteHashEnd(&file);
  DZRFileWriteSectionEnd(&file);
  // Failed writes are never added to the byte count, the 100000-byte name does not leave the
  // writer retrying forever, and close still succeeds.
  EXPECT_EQ(file.bytesWritten, 0u);
  EXPECT_TRUE(DZRFileClose(&file));
}

TEST(DZRFileTest, ADiskFillingMidLineKeepsTheCompleteLines) {
  // A file size limit stands in for a disk that fills up: the write that reaches it is cut short and
  // every later one fails.
  testsupport::TempDir dir;
  const std::string path = dir.file("limited.dzrecord");
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {5000, 5000};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  DZRFile file;
  ASSERT_TRUE(DZRFileInitWithPath(&file, path.c_str(), false));
  const std::string text(80, 'x');
  for (int i = 0; i < 100; ++i) {
    DZRFileWriteSectionStart(&file, "log");
    DZRFileWriteHashStart(&file);
    DZRFileWriteHashEntryNSString(&file, "msg", text);
    DZRFileWriteHashEntryUint64(&file, "time", 1000 + i);
    DZRFileWriteHashEnd(&file);
    DZRFileWriteSectionEnd(&file);
  }
  std::uint64_t written = 0;
  ASSERT_TRUE(DZRFileCloseWithOffset(&file, &written));
  EXPECT_LE(written, 5000u);
  // The file holds exactly 5000 bytes, because the write that reaches the limit is cut short
  // rather than dropped.
  EXPECT_EQ(readWholeFile(path).size(), 5000u);
  auto sections = DZRFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections);
  // Each line is 31 bytes of JSON plus the 80 x's, 111 in all, and every time has four digits;
  // 5000 / 111 gives 45 complete lines with times 1000 to 1044, and the 5 trailing bytes form a
  // cut line the reader skips.
  const std::size_t lineSize = std::string("{\"log\":{\"msg\":\"\",\"time\":1000}}\n").size() + text.size();
  EXPECT_EQ(sections->size(), 5000u / lineSize);
  EXPECT_EQ(sections->back().find("log")->find("time")->integerValue(), 1000 + int(5000u / lineSize) - 1);
}

// A missing folder and a null file pointer both fail, and closing a file that never opened answers
// false.
TEST(DZRFileTest, OpenFailuresAnswerFalse) {
  DZRFile file;
  EXPECT_FALSE(DZRFileInitWithPath(&file, "/nonexistent-folder/x.dzrecord", false));
  EXPECT_FALSE(DZRFileIsOpen(&file));
  EXPECT_FALSE(DZRFileInitWithPath(nullptr, "/tmp/x", false));
  EXPECT_FALSE(DZRFileClose(&file));
}

// The cut line, the raw 0xE9 line and the empty line are each dropped, while the lines around them
// survive.
TEST(DZRFileTest, ReaderSkipsBrokenLinesOnly) {
  testsupport::TempDir dir;
  const std::string path = dir.file("mixed.dzrecord");
  {
    std::ofstream out(path, std::ios::binary);
    out << "{\"a\":{\"n\":1}}\n"
        << "{\"cut\":{\"n\":\n"                      // a line a crash cut short
        << "{\"latin\":{\"p\":\"\xe9\"}}\n"          // raw invalid UTF-8 from an older writer
        << "\n"
        << "{\"b\":{\"n\":2}}\n";
  }
  auto sections = DZRFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_TRUE((*sections)[0].find("a"));
  EXPECT_TRUE((*sections)[1].find("b"));

  // The mapper sees every parsed line: returning nullopt drops it and a value replaces it, so only
  // b's inner dictionary remains.
  auto mapped = DZRFileReadSections(path.c_str(), false, [](platform::Value line) -> std::optional<platform::Value> {
    if (line.find("a")) return std::nullopt;
    return *line.find("b");
  });
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_EQ((*mapped)[0], platform::Value::dictionary({{"n", 2}}));

  // A missing file and a null path both give no result at all, rather than an empty list.
  EXPECT_FALSE(DZRFileReadSections(dir.file("missing").c_str(), true));
  EXPECT_FALSE(DZRFileReadSections(nullptr, false));
}

TEST(DZRFileTest, HexTextHelpers) {
  // Encoding reads up to the terminating NUL: 01, ab, 20 for the space, 5a for Z.
  EXPECT_EQ(*DZRFileHexEncodeString("\x01\xab Z"), "01ab205a");
  EXPECT_FALSE(DZRFileHexEncodeString(nullptr));
  EXPECT_EQ(*DZRFileHexDecodeString("41Ab20"), "A\xab ");
  EXPECT_EQ(*DZRFileHexDecodeString("4142x43"), "AB");  // stops at the first non-digit
  EXPECT_EQ(*DZRFileHexDecodeString("414"), "A");       // and at the last full pair
  EXPECT_FALSE(DZRFileHexDecodeString(nullptr));
}

TEST(DZRFileTest, UnlinkIfExists) {
  testsupport::TempDir dir;
  const std::string path = dir.file("gone");
  std::ofstream(path) << "x";
  EXPECT_TRUE(DZRUnlinkIfExists(path.c_str()));
  // Unlinking a path that no longer exists still counts as success.
  EXPECT_TRUE(DZRUnlinkIfExists(path.c_str()));
  EXPECT_FALSE(DZRUnlinkIfExists(dir.path().c_str()));  // a folder is not removed
}

}  // namespace
