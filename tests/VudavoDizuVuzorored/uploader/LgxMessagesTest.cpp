// The upload messages without libprotobuf: table layouts, answer decoding of hostile bodies, the events'
// uploader extras and gzip against the gzip tool.
#include "LogCapture.h"
#include "VudavoDizuVuzorored/protobuf/TableLayoutCheck.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXBatchRequestBuilder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXEventExtras.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMetricsReport.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXServerAnswerDecoder.h"
#include "platform/http/UrlErrors.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Spaces are dropped first, then each pair of digits becomes one byte, so "1f 8b" gives {0x1f,
// 0x8b}. A lone trailing digit is ignored, because the loop needs two digits left.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string textOf(const VDZLGXCustomBytes& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// Every message table of the request, the answer and the metrics report is checked the same way; a
// nonzero result fails for that table.
TEST(LgxMessageTables, EveryTableResolvesEachFieldToItsMember) {
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXNetworkInfo_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXEventEntry_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXMobileClientInfo_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXDesktopClientInfo_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXClientInfo_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXSourceRequest_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXBatchRequest_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXTierSetting_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXTierOverrides_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXServerAnswer_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXTimeWindow_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXDroppedEvents_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXSourceMetrics_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXStorageMetrics_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXGlobalMetrics_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(VDZLGXMetricsReport_fields), 0u);
}

TEST(LgxServerAnswer, DecodesWaitAndOverridesAndRefusesHostileBodies) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<int64_t> wait; // expected when it decodes
    const char* error;           // expected wire coder error, or nullptr
  };
  // "08 c0 a9 07" is field 1 as a varint: 64 + 41 × 128 + 7 × 16384 = 120000. Unknown fields of
  // wire types 0, 1, 2 and 5 (tags 0x10, 0x21, 0x2a, 0x35) must be skipped before the wait of 10
  // is read. Tag 0x0b is field 1 with the group wire type, which is refused. Ten bytes of
  // continuation bits make an overflowing varint.
  const Case cases[] = {
      {"empty body", "", std::nullopt, nullptr},
      {"wait", "08 c0 a9 07", 120000, nullptr},
      {"negative wait as sent", "08 ff ff ff ff ff ff ff ff ff 01", -1, nullptr},
      {"unknown fields of wire types 0 1 2 5", "10 05 21 0102030405060708 2a 02 aabb 35 01020304 08 0a", 10, nullptr},
      {"overrides with settings and fingerprint", "08 01 1a 0a 0a 04 10 02 18 7b 0a 00 10 07", 1, nullptr},
      {"truncated varint", "08 c0 a9", std::nullopt, "end-of-stream"},
      {"length beyond the body", "1a 05 0a 01", std::nullopt, "parent stream too short"},
      {"group wire type", "0b", std::nullopt, "invalid wire_type"},
      {"eleven-byte varint", "08 ff ff ff ff ff ff ff ff ff ff 01", std::nullopt, "varint overflow"},
      {"setting truncated inside overrides", "1a 05 0a 03 10 02 18", std::nullopt, "end-of-stream"},
      {"fingerprint cut short", "1a 02 10 ff", std::nullopt, "end-of-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = VDZLGXDecodeServerAnswer(fromHex(c.hex));
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.ok()) << answer.error().description();
      EXPECT_EQ(answer->nextRequestWaitMillis, c.wait);
    } else {
      // Each refusal is a URL-domain error with code -1, and the wire coder's message sits under
      // kVDZLGXWirepbErrorKey.
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().domain, platform::http::kURLErrorDomain);
      EXPECT_EQ(answer.error().code, -1);
      auto text = answer.error().userInfo.find(kVDZLGXWirepbErrorKey);
      ASSERT_NE(text, answer.error().userInfo.end());
      EXPECT_EQ(text->second.stringValue(), c.error);
    }
  }

  // Inside the overrides, "0a 04 10 02 18 7b" is a setting with qos tier 2 and log source 123. "0a
  // 00" is an empty setting, and "10 07" is the fingerprint 7.
  auto answer = VDZLGXDecodeServerAnswer(fromHex("08 01 1a 0a 0a 04 10 02 18 7b 0a 00 10 07"));
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->tierOverrides.size(), 2u);
  EXPECT_EQ(answer->tierOverrides[0].qosTier, 2);
  EXPECT_EQ(answer->tierOverrides[0].logSource, 123);
  EXPECT_FALSE(answer->tierOverrides[1].qosTier.has_value());
  EXPECT_EQ(answer->tierOverridesFingerprint, 7);
}

TEST(LgxEventExtras, CustomBytesKeepTheExtrasAsJson) {
  LogCapture log;
  VDZLGXCustomBytes bytes;
  EXPECT_FALSE(VDZLGXNeedsNetworkConnectionInfoPopulated(bytes));
  EXPECT_FALSE(VDZLGXEventCode(bytes).has_value());
  EXPECT_FALSE(VDZLGXNetworkConnectionInfoData(bytes).has_value());

  // Setting the flag to false on absent bytes must not create an empty JSON object.
  VDZLGXSetNeedsNetworkConnectionInfoPopulated(bytes, false); // nothing to keep: still none
  EXPECT_FALSE(bytes.has_value());
  VDZLGXSetNeedsNetworkConnectionInfoPopulated(bytes, true);
  EXPECT_EQ(textOf(bytes), R"({"needs_network_connection_info":true})");
  EXPECT_TRUE(VDZLGXNeedsNetworkConnectionInfoPopulated(bytes));

  // The stored form is four little-endian 32-bit words: a presence word then the value for the
  // type, and the same for the subtype. Here -2 appears as feffffff and 13 as 0d000000.
  auto stored = VDZLGXNetworkInfoStoredForm(-2, 13);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()),
            fromHex("01000000 feffffff 01000000 0d000000"));
  VDZLGXSetNetworkConnectionInfoData(bytes, stored);
  VDZLGXSetEventCode(bytes, 42);
  // Keys come out in alphabetical order. The event code is kept as a decimal string, and the 16
  // network bytes as base64.
  EXPECT_EQ(textOf(bytes), R"({"event_code_info":"42","needs_network_connection_info":true,)"
                           R"("network_connection_info":"AQAAAP7///8BAAAADQAAAA=="})");
  EXPECT_EQ(VDZLGXNetworkConnectionInfoData(bytes), std::vector<uint8_t>(stored.begin(), stored.end()));
  EXPECT_EQ(VDZLGXEventCode(bytes), 42);

  // Not needing the network any more keeps only the event code.
  VDZLGXSetNeedsNetworkConnectionInfoPopulated(bytes, false);
  EXPECT_EQ(textOf(bytes), R"({"event_code_info":"42"})");
  VDZLGXSetEventCode(bytes, std::nullopt);
  // Removing the last key leaves "{}", unlike the false on absent bytes above, which left nothing.
  EXPECT_EQ(textOf(bytes), "{}");
  EXPECT_TRUE(log.lines().empty());

  struct CodeCase {
    const char* json;
    std::optional<int64_t> code;
  };
  // "12.9" reads as 12 and an out-of-range number saturates at the int64 maximum. Trailing
  // letters, a JSON number instead of a string, and a missing key all give no code.
  for (CodeCase c : {CodeCase{R"({"event_code_info":"-7"})", -7}, CodeCase{R"({"event_code_info":"12.9"})", 12},
                     CodeCase{R"({"event_code_info":"99999999999999999999"})", std::numeric_limits<int64_t>::max()},
                     CodeCase{R"({"event_code_info":"12abc"})", std::nullopt},
                     CodeCase{R"({"event_code_info":12})", std::nullopt}, CodeCase{R"({})", std::nullopt}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(VDZLGXEventCode(bytesOf(c.json)), c.code);
  }
  // Text that is not base64, and a flag that is not a JSON boolean, read as absent and false.
  EXPECT_FALSE(VDZLGXNetworkConnectionInfoData(bytesOf(R"({"network_connection_info":"not base64!"})")));
  EXPECT_FALSE(VDZLGXNeedsNetworkConnectionInfoPopulated(bytesOf(R"({"needs_network_connection_info":"yes"})")));
}

TEST(LgxEventExtras, UnreadableCustomBytesAreLoggedAndAWriteClearsThem) {
  LogCapture log;
  // Each body is unreadable as a JSON object: empty, cut short, an array, or bytes that are not
  // UTF-8.
  for (const char* broken : {"", "{\"unterminated", "[1,2]", "\xff\xfe"}) {
    SCOPED_TRACE(broken);
    // The captured lines are cleared on each pass so the count of two reads belongs to this body
    // alone.
    log.lines().clear();
    VDZLGXCustomBytes bytes = bytesOf(broken);
    EXPECT_FALSE(VDZLGXEventCode(bytes).has_value());
    EXPECT_FALSE(VDZLGXNeedsNetworkConnectionInfoPopulated(bytes));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].code, 0);
    EXPECT_EQ(log.lines()[0].level, 1);
    EXPECT_EQ(log.lines()[0].message.rfind("Error when getting an event's event_code: ", 0), 0u);
    EXPECT_EQ(log.lines()[1].message.rfind("Error when checking the event for needs_network_connection_info: ", 0),
              0u);
    // Writing to an unreadable body logs an error and leaves the bytes absent rather than trying
    // to merge with them.
    VDZLGXSetEventCode(bytes, 5);
    EXPECT_FALSE(bytes.has_value());
    EXPECT_EQ(log.lines().back().message.rfind("Error when setting an event's event_code: ", 0), 0u);
  }
}

TEST(LgxEventExtras, StoredNetworkFormNeedsAllSixteenBytes) {
  // Network type absent, subtype 4: the type's presence word is 0, so the decoded info has no
  // network_type.
  auto stored = VDZLGXNetworkInfoStoredForm(std::nullopt, 4);
  auto info = VDZLGXNetworkInfoFromStoredForm(stored);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_network_type);
  EXPECT_TRUE(info->has_mobile_subtype);
  EXPECT_EQ(info->mobile_subtype, 4u);
  // One byte short of the 16-byte form is refused whole.
  EXPECT_FALSE(VDZLGXNetworkInfoFromStoredForm(std::span(stored).first(15)).has_value());
}

TEST(LgxMappingIDs, LogSourceIsTheLeadingNumberSaturated) {
  struct Case {
    const char* mappingID;
    int32_t logSource;
  };
  // Only leading digits count, so a leading space or minus sign gives 0; a value past the int32
  // maximum saturates.
  for (Case c : {Case{"1018", 1018}, Case{"137abc", 137}, Case{"abc", 0}, Case{"", 0}, Case{" 12", 0},
                 Case{"-5", 0}, Case{"99999999999999999999999", std::numeric_limits<int32_t>::max()}}) {
    EXPECT_EQ(VDZLGXLogSourceOfMappingID(c.mappingID), c.logSource) << c.mappingID;
  }
}

// The desktop client's versions are the distribution's, as the shell reads os-release (else the kernel's).
TEST(LgxClientInfo, DesktopVersionsComeFromTheSystem) {
  // The shell reads VERSION_ID from os-release, or falls back to uname -r. awk splits that on
  // non-digits and prints "major.minor major.minor.patch", with missing parts printed as 0. For
  // example, "22.04" gives "22.4 22.4.0" and "12" gives "12.0 12.0.0".
  testsupport::ProcessResult shell = testsupport::runProcess(
      {"sh", "-c",
       "if [ -r /etc/os-release ]; then . /etc/os-release; else . /usr/lib/os-release; fi; "
       "echo \"${VERSION_ID:-$(uname -r)}\" | awk -F'[^0-9]' '{printf \"%d.%d %d.%d.%d\", $1, $2, $1, $2, $3}'"});
  ASSERT_TRUE(shell.exitedWith(0)) << shell.describe();
  VDZLGXDesktopClientFacts facts = VDZLGXCurrentDesktopClientFacts();
  EXPECT_EQ(facts.osVersion + " " + facts.osFullVersion, shell.out);
}

TEST(LgxMetricsReport, ReasonsAndDatesAsTheServiceReadsThem) {
  // Reasons 1 through 6 are sent unchanged; 7 and negative reasons become 0.
  EXPECT_EQ(VDZLGXDropReasonOnWire(1), 1u);
  EXPECT_EQ(VDZLGXDropReasonOnWire(6), 6u);
  EXPECT_EQ(VDZLGXDropReasonOnWire(7), 0u);
  EXPECT_EQ(VDZLGXDropReasonOnWire(-1), 0u);
  // Fractions are cut toward zero (-1.5 gives -1000 ms), NaN gives 0, and a huge value clamps to
  // the largest whole second that fits in int64 milliseconds.
  EXPECT_EQ(VDZLGXWholeSecondsMillis(1700000000.999), 1700000000000);
  EXPECT_EQ(VDZLGXWholeSecondsMillis(-1.5), -1000);
  EXPECT_EQ(VDZLGXWholeSecondsMillis(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(VDZLGXWholeSecondsMillis(1e300), std::numeric_limits<int64_t>::max() / 1000 * 1000);
  // Nothing to report is no bytes at all.
  EXPECT_TRUE(VDZLGXMetricsReportBytes(VDZLGXMetricsInput{}).empty());
}

TEST(LgxCompression, GzipToolReadsWhatWeCompress) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    // i × 7919 % 1000 stays below 1000, so the 5000 entries repeat short tokens and compress well.
    text += "event " + std::to_string(i * 7919 % 1000) + ";";
  }
  auto gzipped = VDZLGXCompressionHelper::gzippedData(bytesOf(text));
  ASSERT_TRUE(gzipped.has_value());
  EXPECT_TRUE(VDZLGXCompressionHelper::isGzipped(*gzipped));
  EXPECT_LT(gzipped->size(), text.size() / 4); // so the output grew past its starting buffer
  testsupport::ProcessOptions options;
  options.stdinData = std::string(gzipped->begin(), gzipped->end());
  testsupport::ProcessResult result = testsupport::runProcess({"gzip", "-dc"}, options);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, text);

  // Incompressible input needs more than one output step, and more room than its quarter.
  std::vector<uint8_t> noise(10000);
  // A linear congruential sequence; taking the bits from 16 upward gives bytes that barely
  // compress.
  uint32_t state = 1;
  for (uint8_t& byte : noise) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  gzipped = VDZLGXCompressionHelper::gzippedData(noise);
  ASSERT_TRUE(gzipped.has_value());

  // Fed in uneven pieces, the compressor gives the same bytes as over the whole input; a feed that does
  // not add up to the size it announced gives nothing.
  auto feedNoise = [&noise](std::size_t upTo) {
    return [&noise, upTo](const auto& write) {
      std::size_t at = 0;
      for (std::size_t step = 1; at < upTo; step = step * 3 + 1) {
        const std::size_t count = std::min(step, upTo - at);
        write(std::span<const uint8_t>(noise.data() + at, count));
        at += count;
      }
    };
  };
  EXPECT_EQ(VDZLGXCompressionHelper::gzippedPieces(noise.size(), feedNoise(noise.size())), gzipped);
  // A feed one byte short of its announced size gives nothing; an announced size of 0 also gives
  // nothing, just as empty input does.
  EXPECT_FALSE(VDZLGXCompressionHelper::gzippedPieces(noise.size(), feedNoise(noise.size() - 1)).has_value());
  EXPECT_FALSE(VDZLGXCompressionHelper::gzippedPieces(0, feedNoise(0)).has_value());
  options.stdinData = std::string(gzipped->begin(), gzipped->end());
  result = testsupport::runProcess({"gzip", "-dc"}, options);
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, std::string(noise.begin(), noise.end()));

  EXPECT_FALSE(VDZLGXCompressionHelper::gzippedData({}).has_value());
  // isGzipped needs the two bytes 1f 8b in that order at the start; a single 1f, or the two bytes
  // reversed, is refused.
  EXPECT_FALSE(VDZLGXCompressionHelper::isGzipped(fromHex("1f")));
  EXPECT_FALSE(VDZLGXCompressionHelper::isGzipped(fromHex("8b 1f 00")));
  EXPECT_TRUE(VDZLGXCompressionHelper::isGzipped(fromHex("1f 8b")));
}

} // namespace
