// Hostile input: nesting is bounded, and what decoding allocates stays in proportion to the input's length.
#include "TestMessages.h"

#include <gtest/gtest.h>

#include <malloc.h>

namespace pbtest {
namespace {

// A chain of `depth` nested nodes, each the only child of the one above: a key and a length per level.
std::vector<uint8_t> chain(size_t depth) {
  std::vector<size_t> sizes = {0}; // of the node at each level, innermost first
  for (size_t level = 1; level <= depth; ++level) {
    sizes.push_back(1 + pb_varint_size(sizes.back()) + sizes.back());
  }
  std::vector<uint8_t> bytes;
  for (size_t level = depth; level >= 1; --level) {
    bytes.push_back(0x12);
    for (size_t length = sizes[level - 1]; ; length >>= 7) {
      bytes.push_back(static_cast<uint8_t>(length < 0x80 ? length : (length & 0x7f) | 0x80));
      if (length < 0x80) break;
    }
  }
  return bytes;
}

size_t depth_of(const Node& node) {
  return node.children_count == 0 ? 0 : 1 + depth_of(node.children[0]);
}

TEST(ProtobufDecodeBounds, NestingIsBoundedInsteadOfExhaustingTheStack) {
  Node root{};
  ASSERT_EQ(decode(Node_fields, &root, chain(pb_max_nesting_depth)), "");
  EXPECT_EQ(depth_of(root), pb_max_nesting_depth);
  pb_free_message(Node_fields, &root);

  EXPECT_EQ(decode(Node_fields, &root, chain(pb_max_nesting_depth + 1)), "nesting too deep");
  EXPECT_EQ(decode(Node_fields, &root, chain(200000)), "nesting too deep");
  EXPECT_EQ(root.children, nullptr);
}

std::vector<uint8_t> repeat(const std::string& hex, size_t times) {
  std::vector<uint8_t> one = from_hex(hex), bytes;
  for (size_t i = 0; i < times; ++i) {
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// An allocated array holds at most twice what the elements decoded need.
TEST(ProtobufDecodeBounds, AllocatedArraysGrowWithinWhatTheInputHolds) {
  constexpr size_t n = 100000;
  struct Case {
    const char* what;
    std::string element;
  };
  for (const Case& c : {Case{"unpacked", "10 01"}, Case{"packed one at a time", "12 01 01"},
                        Case{"packed in one run", ""}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> input = c.element.empty() ? from_hex("12 a08d06") : repeat(c.element, n);
    if (c.element.empty()) {
      std::vector<uint8_t> run(n, 0x01);
      input.insert(input.end(), run.begin(), run.end());
    }
    Allocated message{};
    ASSERT_EQ(decode(Allocated_fields, &message, input), "");
    EXPECT_EQ(message.ids_count, n);
    EXPECT_LE(malloc_usable_size(message.ids), 2 * n * sizeof(uint32_t));
    pb_free_message(Allocated_fields, &message);
  }

  Allocated message{};
  ASSERT_EQ(decode(Allocated_fields, &message, repeat("1a 00", n)), "");
  EXPECT_EQ(message.items_count, n);
  EXPECT_LE(malloc_usable_size(message.items), 2 * n * sizeof(Inner));
  pb_free_message(Allocated_fields, &message);
}

TEST(ProtobufDecodeBounds, LengthsBeyondTheInputAllocateNothing) {
  Allocated message{};
  EXPECT_EQ(decode(Allocated_fields, &message, from_hex("0a ffffff7f 00")), "end-of-stream");  // bytes
  EXPECT_EQ(decode(Allocated_fields, &message, from_hex("22 ffffff7f 00")), "end-of-stream");  // string
  EXPECT_EQ(decode(Allocated_fields, &message, from_hex("12 ffffff7f 01")), "parent stream too short");
  EXPECT_EQ(decode(Allocated_fields, &message, from_hex("3a ffffff7f 08")), "parent stream too short");
  EXPECT_EQ(message.blob, nullptr);
  EXPECT_EQ(message.name, nullptr);
}

// A presence flag is one byte and may sit at any offset; freeing after a failed decode must not read it as a
// count (the sanitizer build reports such a read as misaligned). The callback field keeps the message off the
// fast paths, so the general free runs.
struct OddFlags {
  int32_t a;
  bool has_a;
  bool has_inner;
  Inner inner;
  pb_callback_slot note;
};
constexpr auto OddFlags_fields = pb_table<OddFlags>({
    PB_FIELD_WITH(OddFlags, a, has_a, 1, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(OddFlags, inner, has_inner, 2, pb_type::optional | pb_type::submessage, Inner_fields.data()),
    PB_FIELD(OddFlags, note, 3, pb_type::callback | pb_type::optional | pb_type::string),
});

TEST(ProtobufDecodeBounds, AFailedDecodeFreesThroughFlagsAtAnyOffset) {
  static_assert(offsetof(OddFlags, has_inner) % alignof(uint32_t) != 0);
  OddFlags message{};
  EXPECT_EQ(decode(OddFlags_fields, &message, from_hex("08 05 12 02 08 07 12 05 08")), "parent stream too short");
}

} // namespace
} // namespace pbtest
