// The shared helpers: digests against sha1sum and sha256sum, hexadecimal text, UUIDs, application facts.
#include "crash-reporter/capture/DZRSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <cctype>

#include "crash-reporter/capture/DZRApplication.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

// Feeds the bytes to the tool's standard input and keeps the first word of its output, which is
// the hex digest without the file-name column.
std::string digestWithTool(const char* tool, const std::string& bytes) {
  testsupport::ProcessOptions options;
  options.stdinData = bytes;
  auto result = testsupport::runProcess({tool}, options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  return result.out.substr(0, result.out.find(' '));
}

TEST(DZRSupportTest, DigestsAgreeWithTheCoreutils) {
  // Around the 55/56/64-byte block boundaries, plus empty and binary input.
  std::vector<std::string> inputs = {"", "abc", std::string(55, 'a'), std::string(56, 'b'), std::string(64, 'c'),
                                     std::string(1000, 'd'), std::string("\0\xff\x80 binary", 11)};
  // Both the SHA-1 and the SHA-256 helpers must produce the same lowercase hex as the tools.
  for (const auto& input : inputs) {
    EXPECT_EQ(DZRHashNSData(input), digestWithTool("sha1sum", input)) << input.size();
    EXPECT_EQ(DZR256HashNSData(input), digestWithTool("sha256sum", input)) << input.size();
  }
  // 40 and 64 hex characters, for 20-byte and 32-byte digests.
  EXPECT_EQ(DZRHashBytes("abc", 3).size(), 40u);
  EXPECT_EQ(DZR256HashBytes("abc", 3).size(), 64u);
}

TEST(DZRSupportTest, HexText) {
  char pair[2];
  DZRHexFromByte(0xa5, pair);
  EXPECT_EQ(std::string(pair, 2), "a5");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff};
  char out[9];
  // Filling the buffer with 'x' first shows that DZRSafeHexToString writes the terminating NUL
  // itself: 4 bytes give 8 digits plus NUL in the 9-byte buffer.
  std::memset(out, 'x', sizeof out);
  DZRSafeHexToString(bytes, 4, out);
  EXPECT_STREQ(out, "000ff0ff");
  DZRSafeHexToString(nullptr, 4, out);  // nothing happens
  EXPECT_STREQ(out, "000ff0ff");
  EXPECT_EQ(DZRNSDataToNSString(std::string("\x01\xfe", 2)), "01fe");
  // Sixteen bytes are read from the pointer, and each becomes two lowercase digits with no dashes.
  EXPECT_EQ(DZRUUIDToNSString(reinterpret_cast<const std::uint8_t*>("0123456789abcdef")),
            "30313233343536373839616263646566");
}

TEST(DZRSupportTest, UuidsAndNames) {
  // A pattern letter per character: 'X' an upper-case hex digit, 'x' a lower-case one, else itself.
  auto matches = [](const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      bool ok = pattern[i] == 'X'   ? std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)
                : pattern[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)
                                    : c == pattern[i];
      if (!ok) return false;
    }
    return true;
  };
  // A generated UUID uses upper-case digits, the dashed 8-4-4-4-12 layout and 4 as the version
  // digit.
  std::string uuid = DZRGenerateUUID();
  EXPECT_TRUE(matches(uuid, "XXXXXXXX-XXXX-4XXX-XXXX-XXXXXXXXXXXX")) << uuid;
  // Normalizing drops the dashes and lowers the case.
  EXPECT_EQ(DZRNormalizeUUID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "e621e1f8c36c495a93fc0c247a3e6e5f");
  EXPECT_TRUE(matches(DZRGenerateNormalizedUUID(), std::string(32, 'x')));
  EXPECT_NE(DZRGenerateUUID(), DZRGenerateUUID());

  EXPECT_EQ(DZRSDKGeneratorName(), "Dazuvazorir Linux SDK/9.6.0");
  EXPECT_EQ(DZRApplicationGetSDKBundleID(), "com.duzeva.dazozova.dazuvazorir.linux");
  // Slashes in a bundle identifier become underscores; the dots stay.
  EXPECT_EQ(DZRApplicationEscapeBundleIdentifier("com.example/odd/id"), "com.example_odd_id");
  EXPECT_EQ(DZRApplicationInstallationSourceIdentifier(), 1);
  EXPECT_FALSE(DZRApplicationIsExtension());
}

TEST(DZRSupportTest, DelayedWorkRuns) {
  std::promise<void> ran;
  // Each delay is 0.01 seconds; the 30-second wait only bounds a hang, and the promise is set from
  // the queue's thread.
  DZRDispatchAfter(0.01f, platform::dispatch::Queue::global(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto queue = std::make_shared<platform::dispatch::OperationQueue>("test.operations");
  std::promise<void> added;
  DZRAddOperationAfter(0.01f, queue, [&added] { added.set_value(); });
  EXPECT_EQ(added.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
