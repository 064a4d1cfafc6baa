// The sdk.log formatter against the C library's snprintf.
#include "crash-reporter/capture/DZRSDKLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Formats through the SDK formatter with a trailing DZRLogArgument(0) after the real arguments, so
// even a call with none still has a non-empty array; the count passed covers only the real
// arguments.
template <class... Args>
std::string ours(const char* format, const Args&... args) {
  char buffer[256];
  const DZRLogArgument list[] = {DZRLogArgument(args)..., DZRLogArgument(0)};
  DZRFormatLogMessage(buffer, sizeof buffer, format, list, sizeof...(Args));
  return buffer;
}

template <class... Args>
std::string libc(const char* format, const Args&... args) {
  char buffer[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(buffer, sizeof buffer, format, args...);
#pragma GCC diagnostic pop
  return buffer;
}

TEST(DZRSDKLogTest, FormatsLikeSnprintf) {
  EXPECT_EQ(ours("Signal: %d", 11), libc("Signal: %d", 11));
  EXPECT_EQ(ours("%d %d", INT_MIN, INT_MAX), libc("%d %d", INT_MIN, INT_MAX));
  EXPECT_EQ(ours("%u %x %X", UINT_MAX, 0xbeefu, 0xbeefu), libc("%u %x %X", UINT_MAX, 0xbeefu, 0xbeefu));
  EXPECT_EQ(ours("%x", -1), libc("%x", -1));
  EXPECT_EQ(ours("%llu %lld", ULLONG_MAX, LLONG_MIN), libc("%llu %lld", ULLONG_MAX, LLONG_MIN));
  EXPECT_EQ(ours("%zu K", std::size_t{565352}), libc("%zu K", std::size_t{565352}));
  EXPECT_EQ(ours("%ld %lx", -5L, 0xffffffffffL), libc("%ld %lx", -5L, 0xffffffffffL));
  // Width and zero padding, including negative numbers, where the sign comes before the zero
  // padding.
  EXPECT_EQ(ours("%02x%08X|%5d|%05d", 7u, 0xabu, -42, -42), libc("%02x%08X|%5d|%05d", 7u, 0xabu, -42, -42));
  EXPECT_EQ(ours("[%s] %c %%", "text", 'z'), libc("[%s] %c %%", "text", 'z'));
  const void* pointer = reinterpret_cast<const void*>(0x7fff1234abcdULL);
  EXPECT_EQ(ours("%p", pointer), libc("%p", pointer));
}

TEST(DZRSDKLogTest, UnknownConversionsNullsAndMissingArguments) {
  EXPECT_EQ(ours("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(ours("%p", nullptr), "0x0");
  EXPECT_EQ(ours("%q%v then %d", 3), "%q%v then 3");  // no argument taken by what is not understood
  // A conversion left without an argument prints "(missing)" instead of reading past the array.
  EXPECT_EQ(ours("%d and %d", 1), "1 and (missing)");
  // %s given an integer prints "(not a string)" rather than treating the number as a pointer.
  EXPECT_EQ(ours("%s", 5), "(not a string)");
  EXPECT_EQ(ours("trailing %"), "trailing %");
}

TEST(DZRSDKLogTest, LinePrefixAndCut) {
  char buffer[64];
  const DZRLogArgument argument[] = {DZRLogArgument(3)};
  // A line is a five-character level name plus a space, the function and line number in brackets,
  // the message and one newline.
  DZRFormatLogLine(buffer, sizeof buffer, DZRLogLevelWarning, "fn", 12, "n=%d", argument, 1);
  EXPECT_STREQ(buffer, "WARN  [fn:12] n=3\n");
  // A message that already ends in a newline gets no second one.
  DZRFormatLogLine(buffer, sizeof buffer, DZRLogLevelInfo, "fn", 1, "done\n", nullptr, 0);
  EXPECT_STREQ(buffer, "INFO  [fn:1] done\n");

  const std::string longText(500, 'x');
  const DZRLogArgument text[] = {DZRLogArgument(longText.c_str())};
  // A message too long for the buffer is cut so the length is one less than the buffer size, and
  // the last character is still the newline.
  std::size_t length = DZRFormatLogLine(buffer, sizeof buffer, DZRLogLevelError, "fn", 1, "%s", text, 1);
  EXPECT_EQ(length, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer).substr(0, 14), "ERROR [fn:1] x");
  EXPECT_EQ(buffer[length - 1], '\n');
}

}  // namespace
