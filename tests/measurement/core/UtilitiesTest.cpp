// Digests and query strings read back by python3 (hashlib, urllib.parse); decimal parsing and the UTF-32
// measures by table.
#include <gtest/gtest.h>

#include "measurement/storage/MSRDigest.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/core/MSRQueryString.h"
#include "support/ChildProcess.h"

namespace {

// Runs the program under python3 with the input on its standard input and returns what it prints.
// A non-zero exit is recorded as a failed expectation, but the output is still returned, so the
// caller's comparison fails as well instead of the test stopping.
std::string python(const std::string& program, const std::string& input) {
  testsupport::ProcessOptions options;
  options.stdinData = input;
  auto result = testsupport::runProcess({"python3", "-c", program}, options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  return result.out;
}

// The inputs cover the empty string, non-ASCII bytes, a long run of one byte and an embedded NUL.
// The NUL case is built with an explicit length of 10, because the plain C-string constructor
// would stop at the NUL.
const std::vector<std::string> kDigestInputs = {"", "a", "hello world", "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80",
                                                std::string(1000, 'x'), std::string("nul\0inside", 10)};

}  // namespace

TEST(MSRDigest, MatchesPythonHashlib) {
  for (const auto& input : kDigestInputs) {
    // Prints the hex digest, then bytes 8..15 and the last eight bytes, each read as a signed
    // big-endian 64-bit number. For a 16-byte MD5 digest these two slices are the same bytes, so
    // both numbers must agree.
    const std::string expected = python(
        "import sys,hashlib\n"
        "d=hashlib.md5(sys.stdin.buffer.read()).digest()\n"
        "print(d.hex(), int.from_bytes(d[8:16],'big',signed=True), int.from_bytes(d[-8:],'big',signed=True))",
        input);
    const auto digest = msr_MD5Data(input);
    // The raw digest is copied into a string so msr_64LeastSignificantBits is checked on its own,
    // apart from msr_64LSBMD5, which hashes the input itself.
    std::string asText(reinterpret_cast<const char*>(digest.data()), digest.size());
    // "-" takes the place of an empty result from msr_MD5String; it can never equal a hex digest,
    // so that failure shows up in the comparison.
    const std::string line = (msr_MD5String(input) ? *msr_MD5String(input) : std::string("-")) + " " +
                             std::to_string(msr_64LSBMD5(input)) + " " +
                             std::to_string(msr_64LeastSignificantBits(asText)) + "\n";
    EXPECT_EQ(expected, line) << "input of " << input.size() << " bytes";
  }
  // Fewer than eight bytes are read whole, big-endian.
  EXPECT_EQ(msr_64LeastSignificantBits(std::string("\x01\x02", 2)), 0x0102);
  // Eight 0xff bytes come back as -1, so the result is a signed two's-complement value, not an
  // unsigned one.
  EXPECT_EQ(msr_64LeastSignificantBits(std::string(8, '\xff')), -1);
  EXPECT_FALSE(msr_MD5String("\xC3"));  // not UTF-8
}

TEST(MSRQueryString, EncodingIsReadBackByUrllib) {
  // The decoded pairs below come back sorted by key, not in the order written here, so the query
  // follows the dictionary's key order.
  platform::Value::Dict arguments{{"k", "a b&c"},
                                  {"app_instance_id", ""},
                                  {"runtime_version", 0},
                                  {"zez_version", 90600},
                                  {"odd key=/?", "\xC3\xBC%+#\n"}};
  const std::string query = msr_queryString({{"k", "a b&c"}});
  // A space is written as %20, not "+".
  EXPECT_EQ(query, "k=a%20b&c");  // "&" stays, so the reader sees a second, empty-valued key
  const std::string full = msr_queryString(arguments);
  // keep_blank_values keeps the empty app_instance_id and the stray "c" key; without it parse_qsl
  // would drop both and the expected list would be shorter.
  const std::string decoded = python(
      "import sys,urllib.parse,json\n"
      "print(json.dumps(urllib.parse.parse_qsl(sys.stdin.read(),keep_blank_values=True)))",
      full);
  // "&", "=", "+", "/" and "?" stay as they are, so the reader splits at "&" and reads "+" as a blank.
  EXPECT_EQ(decoded,
            "[[\"app_instance_id\", \"\"], [\"k\", \"a b\"], [\"c\", \"\"], [\"odd key\", \"/?=\\u00fc% #\\n\"], "
            "[\"runtime_version\", \"0\"], [\"zez_version\", \"90600\"]]\n");

  // Arguments written by urllib are read back here.
  const std::string written = python(
      "import urllib.parse\n"
      "print(urllib.parse.urlencode([('c','x y!'),('u','\\u00fc\\u20ac'),('a','1'),('a','2')]),end='')",
      "");
  const auto read = msr_dictionaryWithHttpArgumentsString(written);
  // Of the two values for "a", only the first ("1") is kept.
  EXPECT_EQ(read, (std::map<std::string, std::string>{{"a", "1"}, {"c", "x y!"}, {"u", "\xC3\xBC\xE2\x82\xAC"}}));
}

TEST(MSRQueryString, ArgumentsAndUnescaping) {
  // Traced: "b" without "=" maps to ""; the empty segment from "&&" adds nothing; the invalid
  // escape "%zz" keeps the key "d" with an empty value; "=v" yields the empty key; the later a=2
  // loses to a=1.
  EXPECT_EQ(msr_dictionaryWithHttpArgumentsString("a=1&b&a=2&c=x+y%21&&d=%zz&=v"),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"d", ""}, {"", "v"}}));
  // "+" becomes a space, while "%2B" decodes to a "+" that stays a "+".
  EXPECT_EQ(msr_stringByUnescapingFromURLArgument("a+b%2B%20c"), "a b+ c");
  // Escapes cut short are refused rather than copied through.
  EXPECT_FALSE(msr_stringByUnescapingFromURLArgument("%"));
  EXPECT_FALSE(msr_stringByUnescapingFromURLArgument("%4"));
  EXPECT_FALSE(msr_stringByUnescapingFromURLArgument("%C3"));  // decodes to a broken UTF-8 sequence
}

TEST(MSRNumericUtil, DecimalNumbers) {
  struct Case {
    const char* text;
    const char* description;  // nullptr: refused
  };
  // Accepted forms are normalised: leading zeros, a "+" sign, trailing fractional zeros and a bare
  // trailing point are dropped, and "-.5" gains its leading zero. Exponents, commas, surrounding
  // spaces and a lone sign or point are refused. The last two cases show that 38 significant
  // digits are the most accepted.
  const Case cases[] = {{"1.50", "1.5"}, {"-.5", "-0.5"}, {"+.5", "0.5"}, {"007", "7"}, {"100.", "100"},
                        {"0.0", "0"},    {"-12", "-12"},  {"1e5", nullptr}, {"1,5", nullptr}, {"", nullptr},
                        {" 1", nullptr}, {".", nullptr},  {"+", nullptr},
                        {"123456789012345678901234567890123456789", nullptr},  // 39 significant digits
                        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"}};
  for (const auto& c : cases) {
    const auto number = MSRDecimalNumberFromString(c.text);
    if (!c.description) {
      EXPECT_FALSE(number) << c.text;
    } else {
      ASSERT_TRUE(number) << c.text;
      EXPECT_EQ(number->description(), c.description);
    }
  }
  EXPECT_DOUBLE_EQ(MSRDecimalNumberFromString("-0.25")->doubleValue(), -0.25);
  // The table must hold exactly 54 names, so adding or removing one means changing this count.
  EXPECT_EQ(MSRPublicToInternalParameterNames().size(), 54u);
  EXPECT_EQ(MSRPublicToInternalParameterNames().at("za_screen_class"), "_sc");
  // Two draws must differ; an equal pair by chance would fail the test.
  EXPECT_NE(MSRNumericUtil::randomInt64(), MSRNumericUtil::randomInt64());
}

TEST(MSRQueryString, UTF32Measures) {
  const std::string text = "a\xC3\xBC\xF0\x9F\x98\x80";  // a, ü, 😀
  // The length counts characters, not bytes: these 7 bytes give 3.
  EXPECT_EQ(msr_UTF32Length(text), 3u);
  EXPECT_EQ(msr_UTF32Length(""), 0u);
  std::uint8_t buffer[16] = {};
  // A limit of 11 bytes fits two 4-byte characters but not a third, so only 8 bytes are written.
  EXPECT_EQ(msr_getUTF32Bytes(text, buffer, 11), 8u);  // whole characters only
  EXPECT_EQ(buffer[0], 'a');
  // Each character is written low byte first, so buffer[4] holds the low byte of the second
  // character.
  EXPECT_EQ(buffer[4], 0xFC);
  // 12 bytes fit all three characters, and bytes 8..10 hold the third, low byte first.
  EXPECT_EQ(msr_getUTF32Bytes(text, buffer, 12), 12u);
  EXPECT_EQ(buffer[8], 0x00);
  EXPECT_EQ(buffer[9], 0xF6);
  EXPECT_EQ(buffer[10], 0x01);
}
