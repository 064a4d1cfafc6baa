/*
 * Checks format's printf-style rendering, where %@ prints Values, Errors, strings and any type
 * with a description() member, also through a shared_ptr.
 */
#include "platform/foundation/Format.h"

#include <gtest/gtest.h>

#include <memory>

using platform::format;
using platform::Value;

namespace {
struct Named {
  std::string description() const { return "<Named>"; }
};
}  // namespace

TEST(Format, RendersEachSpecifierWithItsArgument) {
  EXPECT_EQ(format("%@ - %@[%@] %@", "time", "sdk", "I-COR000023", "msg"), "time - sdk[I-COR000023] msg");
  EXPECT_EQ(format("I-NET%06ld", 42L), "I-NET000042");
  EXPECT_EQ(format("%d items, %lu bytes, %lld", 3, 10ul, -5LL), "3 items, 10 bytes, -5");
  EXPECT_EQ(format("%.2f|%5s|%-4d|%x|%%", 3.14159, "ab", 7, 255), "3.14|   ab|7   |ff|%");
  EXPECT_EQ(format("%@ and %@", Value(1.5), Value::array({1})), "1.5 and (\n    1\n)");
  EXPECT_EQ(format("%@", Named{}), "<Named>");
  EXPECT_EQ(format("%@", std::make_shared<Named>()), "<Named>");
  EXPECT_EQ(format("%@", std::shared_ptr<Named>()), "(null)");
  EXPECT_EQ(format("%@", platform::Error("D", 3)),
            "Error Domain=D Code=3 \"The operation couldn\u2019t be completed. (D error 3.)\"");
}

// Each argument is printed according to its own type, not the specifier: a string under %d prints
// as text, and 2.9 under %d is cut to 2. A missing argument prints "(null)", a lone trailing %
// stays, and an unknown specifier such as %y is copied as it is without using up an argument.
TEST(Format, MismatchesAndMissingArgumentsAreNeverUndefined) {
  EXPECT_EQ(format("%d", "text"), "text");
  EXPECT_EQ(format("%s", 12), "12");
  EXPECT_EQ(format("%@ %@", "one"), "one (null)");
  EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format("100%"), "100%");
  EXPECT_EQ(format("%y %d", 1), "%y 1");
  EXPECT_EQ(format("%d", 2.9), "2");
}
