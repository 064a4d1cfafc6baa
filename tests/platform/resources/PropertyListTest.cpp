/*
 * Tests reading property lists, XML and binary, with parsePropertyList and readPropertyListFile,
 * and writing them with xmlPropertyList and writePropertyListFile. Lists written by Python's
 * plistlib check that the reader agrees with another writer. binaryList, arrayOf and chain build
 * binary lists byte by byte to reach the nesting, size, reference and type limits, and each
 * failure must come back as the expected code in kPropertyListErrorDomain. Writing is checked by
 * reading the file back with both the reader and plistlib. Values the reader could not return
 * unchanged must be refused, leaving an existing file untouched.
 */
#include "platform/resources/PropertyList.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/Plistlib.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::Value;
using namespace platform::resources;

namespace {

// Python's plistlib writes the same document as XML and as a binary list; both must read back alike.
TEST(PropertyList, ReadsXmlAndBinaryListsThatAnotherWriterWrote) {
  // mkdtemp rewrites the X's in place, so the pattern must be a mutable string.
  std::string pattern = (fs::temp_directory_path() / "plist-test-XXXXXX").string();
  fs::path folder = ::mkdtemp(pattern.data());
  const char* script = R"(
import datetime, plistlib, sys
doc = {
    "string": "Grüße <&>", "empty": "", "true": True, "false": False,
    "negative": -3, "large": 2**40, "min": -2**63, "max": 2**63 - 1, "real": -0.5,
    "date": datetime.datetime(2020, 5, 6, 7, 8, 9), "data": b"\x00\xff\x10",
    "array": [1, [2, [3, {}]], []], "dict": {"inner": {"k": "v"}},
}
for fmt, name in ((plistlib.FMT_XML, "doc.xml.plist"), (plistlib.FMT_BINARY, "doc.bin.plist")):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        plistlib.dump(doc, f, fmt=fmt)
)";
  std::ofstream(folder / "write.py") << script;
  // The script writes both files into the folder given as its argument; a non-zero exit means
  // python3 or the script failed.
  ASSERT_EQ(std::system(("python3 " + (folder / "write.py").string() + " " + folder.string()).c_str()), 0);

  Value expected = Value::dictionary({
      {"string", "Grüße <&>"},
      {"empty", ""},
      {"true", true},
      {"false", false},
      {"negative", -3},
      {"large", std::int64_t{1} << 40},
      {"min", INT64_MIN},
      {"max", INT64_MAX},
      {"real", -0.5},
      {"date", Value::fromDate(1588748889)},
      {"data", Value::Data{0x00, 0xff, 0x10}},
      {"array", Value::array({1, Value::array({2, Value::array({3, Value::Dict{}})}), Value::Array{}})},
      {"dict", Value::dictionary({{"inner", Value::dictionary({{"k", "v"}})}})},
  });
  for (const char* name : {"doc.xml.plist", "doc.bin.plist"}) {
    auto read = readPropertyListFile(folder / name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().description();
    EXPECT_EQ(*read, expected) << name << ":\n" << read->description();
    // Types are checked apart from equality, so false must stay a bool and real must stay a
    // double.
    EXPECT_TRUE(read->find("false")->isBool()) << name;
    EXPECT_TRUE(read->find("real")->isDouble()) << name;
  }
  fs::remove_all(folder);
}

// ---- hand-made binary lists ------------------------------------------------------------------------

std::string bigEndian(std::uint64_t value, int size) {
  // Writes the low size bytes of value, most significant first; bigEndian(258, 2) gives the bytes
  // 0x01 0x02.
  std::string out;
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string arrayOf(const std::vector<std::uint64_t>& refs, int refSize = 4) {
  std::string out;
  // Under 15 references, the count sits in the marker's low four bits; 15 or more use the marker
  // 0xAF, the byte 0x13 and the count in eight bytes, and then each reference follows in refSize
  // bytes.
  if (refs.size() < 15) {
    out += static_cast<char>(0xA0 | refs.size());
  } else {
    out += static_cast<char>(0xAF);
    out += static_cast<char>(0x13);
    out += bigEndian(refs.size(), 8);
  }
  for (auto ref : refs) out += bigEndian(ref, refSize);
  return out;
}

std::string binaryList(const std::vector<std::string>& objects, std::uint64_t top = 0, int offsetSize = 4,
                       int refSize = 4) {
  // Lays out the header, the objects, the offset table and a 32-byte trailer: six zero bytes, the
  // offset size, the reference size, then the object count, the top object and the table start,
  // eight bytes each.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  std::uint64_t table = out.size();
  for (auto offset : offsets) out += bigEndian(offset, offsetSize);
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  out += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
  return out;
}

// Object i is an array holding object i+1 (twice when doubled); the last is the integer 1.
std::string chain(std::size_t length, bool doubled) {
  // For length 3, objects 0 and 1 are arrays pointing at 1 and 2, and object 2 is the integer.
  // When doubled, each array names the next one twice, so the expanded tree holds 2^length - 1
  // values: 4095 for 12.
  std::vector<std::string> objects;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    objects.push_back(doubled ? arrayOf({i + 1, i + 1}) : arrayOf({i + 1}));
  }
  objects.push_back(std::string("\x10\x01", 2));
  return binaryList(objects);
}

// Builds depth empty arrays nested inside a plist element.
std::string xmlNesting(std::size_t depth) {
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < depth; ++i) text += "<array>";
  for (std::size_t i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

TEST(PropertyList, ChainsWithinTheLimitsAreRead) {
  // These sizes sit just under the failing cases below; for XML, 64 nested arrays pass and 65
  // fail.
  auto binary = parsePropertyList(chain(64, false));
  ASSERT_TRUE(binary.ok()) << binary.error().description();
  EXPECT_TRUE(binary->isArray());
  EXPECT_TRUE(parsePropertyList(chain(12, true)).ok());  // shared references, 4095 values in all
  EXPECT_TRUE(parsePropertyList(xmlNesting(64)).ok());
  // Array tags inside an XML comment must not count toward nesting.
  EXPECT_TRUE(parsePropertyList("<plist><dict><!-- <array><array> --><key>a</key><array/></dict></plist>").ok());
}

TEST(PropertyList, BadInputGetsAnErrorNeverACrash) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  // valid is an array holding one integer; the truncated and bad-trailer cases are cut from it.
  std::string valid = binaryList({arrayOf({1}), std::string("\x10\x05", 2)});
  std::string badTrailer = valid;
  // The trailer is the last 32 bytes and the offset size is its seventh byte, so it sits at size -
  // 32 + 6 = size - 26.
  badTrailer[badTrailer.size() - 26] = 0;  // offset size 0
  // The array claims 2^62 references, but the file has room for only one.
  std::string hugeCount = binaryList({std::string("\xAF\x13", 2) + bigEndian(1ull << 62, 8) + bigEndian(0, 4)});
  // A cycle between two arrays is a syntax error, and the 100000-deep and 66-deep chains exceed
  // the depth limit. A 48-long doubled chain expands to 2^48 - 1 values and exceeds the value
  // limit even though the file is small.
  const Case cases[] = {
      {"empty", "", kPropertyListSyntax},
      {"not a list", "hello", kPropertyListSyntax},
      {"unterminated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>",
       kPropertyListSyntax},
      {"truncated binary", valid.substr(0, valid.size() - 5), kPropertyListSyntax},
      {"bad trailer", badTrailer, kPropertyListSyntax},
      {"reference to a missing object", binaryList({arrayOf({7})}), kPropertyListSyntax},
      {"count past the end", hugeCount, kPropertyListSyntax},
      {"reference cycle", binaryList({arrayOf({1}), arrayOf({0})}), kPropertyListSyntax},
      {"deep binary", chain(100000, false), kPropertyListTooDeep},
      {"just too deep binary", chain(66, false), kPropertyListTooDeep},
      {"shared-reference bomb", chain(48, true), kPropertyListTooLarge},
      {"deep XML", xmlNesting(100000), kPropertyListTooDeep},
      {"just too deep XML", xmlNesting(65), kPropertyListTooDeep},
      // The library asserts (and aborts) on strings with zero characters.
      {"zero character in a key",
       binaryList({"\xD1" + bigEndian(1, 4) + bigEndian(2, 4), std::string("\x53" "a\0b", 4),
                   std::string("\x10\x01", 2)}),
       kPropertyListSyntax},
      {"zero character in a UTF-16 string", binaryList({std::string("\x61\x00\x00", 3)}), kPropertyListSyntax},
      {"keyed-archive UID", binaryList({std::string("\x80\x01", 2)}), kPropertyListUnsupportedValue},
      // 2100-01-01 in seconds from 2001 does not fit the library's 32-bit dates.
      {"date out of range", binaryList({std::string("\x33", 1) + bigEndian(0x41E746D1D0000000ull, 8)}),
       kPropertyListUnsupportedValue},
  };
  for (const auto& c : cases) {
    auto read = parsePropertyList(c.bytes);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().domain, kPropertyListErrorDomain) << c.what;
    EXPECT_EQ(read.error().code, c.code) << c.what << ": " << read.error().description();
  }

  PropertyListLimits small;
  small.maxBytes = 16;
  // valid is 55 bytes (8 of header, 7 of objects, 8 of offsets and 32 of trailer), so a 16-byte
  // cap refuses it.
  EXPECT_EQ(parsePropertyList(valid, small).error().code, kPropertyListTooLarge);
  std::string pattern = (fs::temp_directory_path() / "plist-large-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // mkstemp only reserves the name; the file is then written with valid to test the size cap on
  // the file path.
  std::ofstream(pattern, std::ios::binary) << valid;
  EXPECT_EQ(readPropertyListFile(pattern, small).error().code, kPropertyListTooLarge);
  // With default limits, the same file reads.
  EXPECT_TRUE(readPropertyListFile(pattern).ok());
  fs::remove(pattern);
  // A path that cannot be opened counts as unreadable, not as a syntax error.
  EXPECT_EQ(readPropertyListFile("/nonexistent/Info.plist").error().code, kPropertyListUnreadable);
}

// ---- writing ------------------------------------------------------------------------------------------

// What the writer writes, Python's plistlib and the reader above both read back as it was.
TEST(PropertyList, WritesXmlThatPlistlibAndTheReaderReadBack) {
  testsupport::TempDir dir("plist-write");
  // The path lies in a subfolder of the temporary folder.
  const std::string path = dir.file("folder/doc.plist");
  // The values cover escaping in strings and keys, the integer extremes, the smallest subnormal
  // double, infinity, a whole-number real, empty data and dates on both sides of the epoch.
  const Value doc = Value::dictionary({
      {"text", "Grüße <&> \"x\" 'y'\r\n\tend "},
      {"empty", ""},
      {"true", true},
      {"false", false},
      {"min", INT64_MIN},
      {"max", INT64_MAX},
      {"real", -0.5},
      {"tiny", 5e-324},
      {"infinite", HUGE_VAL},
      {"whole real", 3.0},
      {"1950", Value::fromDate(-631152000)},
      {"2060", Value::fromDate(2840140800)},
      {"data", Value::Data{0x00, 0xff, 0x10}},
      {"no data", Value::Data{}},
      {"array", Value::array({1, Value::array({2, Value::Array{}}), Value::Dict{}})},
      {"dict", Value::dictionary({{"inner <key>", Value::dictionary({{"k", "v"}})}})},
  });
  ASSERT_TRUE(writePropertyListFile(path, doc).ok());

  auto read = readPropertyListFile(path);
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(*read, doc) << read->description();
  // The type checks make sure 3.0 stays a real, false stays a bool, and the extremes stay
  // integers.
  EXPECT_TRUE(read->find("false")->isBool());
  EXPECT_TRUE(read->find("whole real")->isDouble());
  EXPECT_TRUE(read->find("min")->isInteger());
  // The expected lines show plistlib reading the same types and text, with the keys in sorted
  // order.
  EXPECT_EQ(testsupport::plistlibDump(path),
            "1950 date:1950-01-01T00:00:00\n"
            "2060 date:2060-01-01T00:00:00\n"
            "array [int:1, [int:2, []], {}]\n"
            "data data:00ff10\n"
            "dict {inner <key>={k=str:'v'}}\n"
            "empty str:''\n"
            "false bool:False\n"
            "infinite real:inf\n"
            "max int:9223372036854775807\n"
            "min int:-9223372036854775808\n"
            "no data data:\n"
            "real real:-0.5\n"
            "text str:'Grüße <&> \"x\" \\'y\\'\\r\\n\\tend '\n"
            "tiny real:5e-324\n"
            "true bool:True\n"
            "whole real real:3.0\n");
}

// Whatever would not come back as it was is refused, and an existing file stays as it is.
TEST(PropertyList, RefusesToWriteWhatWouldNotReadBack) {
  Value deep = Value::Array{};
  // deep ends as 65 nested arrays: one empty array wrapped 64 times.
  for (int i = 0; i < 64; ++i) deep = Value::array({deep});
  struct Case {
    const char* name;
    Value value;
    PropertyListErrorCode code;
    // As the last two cases show, the second limit caps bytes and the third caps values.
    PropertyListLimits limits = {};
  };
  // Text must be valid UTF-8 without control characters or U+FFFE, in keys as well as values, and
  // a null has no plist form anywhere in the tree.
  const std::vector<Case> cases = {
      {"null", Value(), kPropertyListUnsupportedValue},
      {"null in a dictionary", Value::dictionary({{"a", Value::array({Value()})}}), kPropertyListUnsupportedValue},
      {"control character", Value("a\x01"), kPropertyListUnsupportedValue},
      {"control character in a key", Value::dictionary({{"\x1f", 1}}), kPropertyListUnsupportedValue},
      {"not UTF-8", Value("\xc3("), kPropertyListUnsupportedValue},
      {"U+FFFE", Value("\xEF\xBF\xBE"), kPropertyListUnsupportedValue},
      {"date before December 1932", Value::fromDate(-1169177000.0), kPropertyListUnsupportedValue},
      {"date after January 2069", Value::fromDate(3126000000.0), kPropertyListUnsupportedValue},
      {"date that is not a number", Value::fromDate(NAN), kPropertyListUnsupportedValue},
      {"nested deeper than the reader reads", deep, kPropertyListTooDeep},
      {"more values than the limit", Value::array({1, 2, 3}), kPropertyListTooLarge, {64, 1u << 20, 3}},
      {"more bytes than the limit", Value(std::string(200, 'x')), kPropertyListTooLarge, {64, 200, 1u << 20}},
  };
  testsupport::TempDir dir("plist-refused");
  const std::string path = dir.file("doc.plist");
  // This file is written first, so each refused write can be shown to leave it unchanged.
  ASSERT_TRUE(writePropertyListFile(path, Value::dictionary({{"kept", 1}})).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // xmlPropertyList refuses the value on its own, before any file is involved.
    auto text = xmlPropertyList(c.value, c.limits);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().is(kPropertyListErrorDomain, c.code)) << text.error().description();
    EXPECT_FALSE(writePropertyListFile(path, c.value, {}, c.limits).ok());
    // The earlier content survives every refused write.
    EXPECT_EQ(readPropertyListFile(path).value(), Value::dictionary({{"kept", 1}}));
  }
  // Just within the limits is written.
  EXPECT_TRUE(xmlPropertyList(deep.array()->front()).ok());
  // The inner array of deep is 64 levels and is accepted, and this date lies just inside the
  // earliest one the writer allows.
  EXPECT_TRUE(xmlPropertyList(Value::fromDate(-1169000000.0)).ok());
}

}  // namespace
