// The wire coder's edge cases and error texts, as one table of inputs and expected outcomes per direction.
#include "TestMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace pbtest {
namespace {

// Holds one member for each kind of field the coder handles; the arrays, inline string and bytes
// have four slots, so a fifth element or character is what runs into the overflow errors.
struct Edge {
  int32_t i32;
  int8_t tiny;
  int64_t i64;
  char text[4];
  pb_inline_bytes<4> raw;
  // Set by the decoder to the number of `list` elements read so far; packed and unpacked entries
  // both add to it, and a fifth element gives "array overflow".
  uint32_t list_count;
  int32_t list[4];
  // Has no count member, so its two elements must both arrive: one element gives "wrong size for
  // fixed count field" and three give "array overflow".
  int32_t pair[2];
  // Fixed-length bytes of exactly four: another non-zero length is refused, and an empty value
  // zeroes all four bytes.
  uint8_t digest[4];
  uint32_t ids_count;
  uint32_t* ids;
  pb_bytes_block* blob;
  // Selector for the union below; after decoding it holds the field number of the member that
  // arrived last, e.g. 12 when `choice_b` came after `choice_a`.
  uint32_t which;
  // Both members share storage, so only the one that `which` names holds a value.
  union {
    int32_t choice_a;
    int64_t choice_b;
  };
  // The decode and encode functions in this slot are set by individual cases; with no function
  // set, decoding passes the field over.
  pb_callback_slot callback;
  uint32_t u32;
  uint16_t small;
  Inner inner;
};
// Descriptor order matters: `broken` picks descriptors by position, so index 0 must stay `i32`,
// index 8 `ids` and index 15 `inner`.
constexpr auto Edge_fields = pb_table<Edge>({
    PB_FIELD(Edge, i32, 1, pb_type::optional | pb_type::varint),
    PB_FIELD(Edge, tiny, 2, pb_type::optional | pb_type::varint),
    PB_FIELD(Edge, i64, 3, pb_type::optional | pb_type::varint),
    PB_FIELD(Edge, text, 4, pb_type::optional | pb_type::string),
    PB_FIELD(Edge, raw, 5, pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(Edge, list, list_count, 6, pb_type::repeated | pb_type::varint),
    PB_FIELD(Edge, pair, 7, pb_type::repeated | pb_type::varint),
    PB_FIELD(Edge, digest, 8, pb_type::optional | pb_type::fixed_length_bytes),
    PB_FIELD_WITH(Edge, ids, ids_count, 9, heap | pb_type::repeated | pb_type::uvarint),
    PB_FIELD(Edge, blob, 10, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(Edge, choice_a, which, 11, pb_type::oneof | pb_type::varint),
    PB_FIELD_WITH(Edge, choice_b, which, 12, pb_type::oneof | pb_type::varint),
    PB_FIELD(Edge, callback, 13, by_callback | pb_type::optional | pb_type::string),
    PB_FIELD(Edge, u32, 14, pb_type::optional | pb_type::uvarint),
    PB_FIELD(Edge, small, 15, pb_type::optional | pb_type::uvarint),
    PB_FIELD(Edge, inner, 16, pb_type::optional | pb_type::submessage, Inner_fields.data()),
});

// `unused` has no descriptor, so decoding skips every field and encoding writes nothing, even when
// `unused` is 5.
struct Empty {
  int32_t unused;
};
constexpr auto Empty_fields = pb_empty_table<Empty>();

// A copy of a table with one descriptor changed, for descriptors no table builder would produce.
template <size_t N>
pb_message_table<N> broken(pb_message_table<N> table, size_t index, std::function<void(pb_field_descriptor&)> change) {
  // The table arrives by value, so the constexpr original stays intact and only the returned copy
  // carries the change.
  change(table.fields[index]);
  return table;
}
// Changes the first descriptor, `i32`; both directions expect "invalid field type" from it.
const auto invalid_allocation = broken(Edge_fields, 0, [](auto& f) { f.type |= pb_type::invalid_allocation; });
// A table with a single integer field, so changing descriptor 0 reaches the only field that is
// decoded or encoded.
struct Single {
  int32_t value;
};
constexpr auto Single_fields = pb_table<Single>({PB_FIELD(Single, value, 1, pb_type::optional | pb_type::varint)});
// No integer width is three bytes, so any read or write of `value` stops with "invalid data_size".
const auto invalid_data_size = broken(Single_fields, 0, [](auto& f) { f.data_size = 3; });
// Index 15 is the `inner` submessage; without its table the decoder reports "invalid field
// descriptor".
const auto missing_sub_table = broken(Edge_fields, 15, [](auto& f) { f.pointer = nullptr; });
// The encoding case that sets `has_inner` expects "invalid field descriptor" from this table.
const auto missing_flagged_sub_table = broken(Flagged_fields, 6, [](auto& f) { f.pointer = nullptr; });
// Index 8 is the heap array `ids`; an element size of 0 makes decoding it fail with "invalid
// size".
const auto zero_element_size = broken(Edge_fields, 8, [](auto& f) { f.data_size = 0; });

// Decode callback that fails every time, so the decoder reports "callback failed".
bool refuse(pb_input_stream*, const pb_field_descriptor*, void**) { return false; }

// Lets the case lambdas, which receive `void*`, reach `Edge` members without a cast in each
// lambda.
Edge& edge(void* message) { return *static_cast<Edge*>(message); }
const Edge& edge(const void* message) { return *static_cast<const Edge*>(message); }

// One decoding case: a name for the trace, the table to decode with, the input as spaced hex, and
// the expected error text; `check` runs only when decoding succeeds.
struct DecodeCase {
  const char* what;
  const pb_field_descriptor* table;
  const char* input;
  const char* error; // "" for success
  std::function<void(const void*)> check = {};
  std::function<void(void*)> prepare = {};  // runs on the zeroed structure; then decoding keeps it as it is
};

TEST(ProtobufEdgeCases, Decoding) {
  const DecodeCase cases[] = {
      {"an empty table skips whatever it reads", Empty_fields, "08 01 12 02 4142 1d 01020304", ""},
      {"an empty table still needs valid wire types", Empty_fields, "0b", "invalid wire_type"},
      {"unknown fields of wire types 0, 1, 2 and 5 are skipped", Edge_fields,
       "f801 05  f901 0102030405060708  fa01 02 aabb  fd01 01020304  08 07", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, 7); }},
      {"wire type 3 is refused", Edge_fields, "fb01", "invalid wire_type"},
      {"wire type 4 is refused", Edge_fields, "fc01", "invalid wire_type"},
      {"a key of 0 ends the message", Edge_fields, "08 01 00 08 02", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, 1); }},
      {"the stream may end before a key", Edge_fields, "08 01", ""},
      {"the stream may not end inside a key", Edge_fields, "08 01 88", "end-of-stream"},
      {"the stream may not end inside a varint", Edge_fields, "08 ff", "end-of-stream"},
      {"the stream may not end inside a string", Edge_fields, "22 02 41", "end-of-stream"},
      {"-1 as five bytes into an int32", Edge_fields, "08 ffffffff0f", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, -1); }},
      {"-1 as ten bytes into an int32", Edge_fields, "08 ffffffffffffffffff01", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, -1); }},
      {"bits above 31 are dropped from an int32", Edge_fields, "08 8580808010", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, 5); }},
      {"300 does not fit a one-byte field", Edge_fields, "10 ac02", "integer too large"},
      {"2^32 does not fit a uint32", Edge_fields, "70 8080808010", "integer too large"},
      {"65536 does not fit a uint16", Edge_fields, "78 808004", "integer too large"},
      {"an int64 takes at most ten bytes", Edge_fields, "18 ffffffffffffffffffff01", "varint overflow"},
      {"a 32-bit varint keeps no payload past its fifth byte", Edge_fields, "8080808080 01", "varint overflow"},
      {"a five-byte 32-bit varint uses four bits of its last byte", Edge_fields, "22 ffffffff1f",
       "varint overflow"},
      {"a packed array", Edge_fields, "32 03 010203", "",
       [](const void* m) {
         EXPECT_EQ(edge(m).list_count, 3u);
         EXPECT_EQ(edge(m).list[2], 3);
       }},
      {"the same array unpacked, and both forms mixed", Edge_fields, "30 01  32 02 0203", "",
       [](const void* m) {
         EXPECT_EQ(edge(m).list_count, 3u);
         EXPECT_EQ(edge(m).list[2], 3);
       }},
      {"a packed array beyond its capacity", Edge_fields, "32 05 0102030405", "array overflow"},
      {"an unpacked array beyond its capacity", Edge_fields, "30 01 30 02 30 03 30 04 30 05", "array overflow"},
      {"a fixed-count array, packed and unpacked", Edge_fields, "3a 01 05  08 09  38 06", "",
       [](const void* m) {
         EXPECT_EQ(edge(m).pair[0], 5);
         EXPECT_EQ(edge(m).pair[1], 6);
       }},
      {"a fixed-count array one short", Edge_fields, "3a 01 05", "wrong size for fixed count field"},
      {"a fixed-count array one over", Edge_fields, "38 01 38 02 38 03", "array overflow"},
      {"an inline string takes data size - 1 characters", Edge_fields, "22 03 616263", "",
       [](const void* m) { EXPECT_STREQ(edge(m).text, "abc"); }},
      {"an inline string of data size characters", Edge_fields, "22 04 61626364", "string overflow"},
      {"a string length of 2^32 - 1", Edge_fields, "22 ffffffff0f", "size too large"},
      {"inline bytes up to their capacity", Edge_fields, "2a 04 01020304", "",
       [](const void* m) { EXPECT_EQ(edge(m).raw.length, 4u); }},
      {"inline bytes beyond their capacity", Edge_fields, "2a 05 0102030405", "bytes overflow"},
      {"fixed-length bytes", Edge_fields, "42 04 0a0b0c0d", "",
       [](const void* m) { EXPECT_EQ(edge(m).digest[3], 0x0d); }},
      {"fixed-length bytes given empty are zeroed", Edge_fields, "42 04 0a0b0c0d 42 00", "",
       [](const void* m) { EXPECT_EQ(edge(m).digest[3], 0); }},
      {"fixed-length bytes of another length", Edge_fields, "42 03 0a0b0c", "incorrect fixed length bytes size"},
      {"allocated bytes longer than the input", Edge_fields, "52 05 0102", "end-of-stream"},
      {"a submessage longer than its parent", Edge_fields, "8201 05 0801", "parent stream too short"},
      {"a value of another wire type is passed over", Edge_fields, "0d 01020304 08 05", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, 5); }},
      {"oneof: the last member wins", Edge_fields, "58 01 60 02", "",
       [](const void* m) {
         EXPECT_EQ(edge(m).which, 12u);
         EXPECT_EQ(edge(m).choice_b, 2);
       }},
      {"oneof: a selector naming no member", Edge_fields, "58 01", "invalid union tag", {},
       [](void* m) { edge(m).which = 99; }},
      {"allocated array at its largest count", Edge_fields, "48 01", "too many array entries", {},
       [](void* m) { edge(m).ids_count = std::numeric_limits<uint32_t>::max(); }},
      {"a callback that fails", Edge_fields, "6a 01 41", "callback failed", {},
       [](void* m) { edge(m).callback.function.decode = refuse; }},
      {"a callback field without a callback is skipped", Edge_fields, "6a 01 41 08 03", "",
       [](const void* m) { EXPECT_EQ(edge(m).i32, 3); }},
      {"required fields all present", Required_fields, "08 01 12 00", ""},
      {"a required field missing", Required_fields, "08 01", "missing required field"},
      {"allocation bits 3", invalid_allocation, "08 01", "invalid field type"},
      {"an integer of three bytes", invalid_data_size, "08 01", "invalid data_size"},
      {"a submessage without its table", missing_sub_table, "8201 00", "invalid field descriptor"},
      {"allocated elements of size 0", zero_element_size, "48 01", "invalid size"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh zeroed buffer for each case, aligned for any member and big enough for every
    // structure the tables describe, so values from one case cannot leak into the next.
    alignas(std::max_align_t) unsigned char message[512] = {};
    pb_input_stream stream{};
    std::vector<uint8_t> input = from_hex(c.input);
    stream = pb_input_stream_for_buffer(input.data(), input.size());
    bool ok;
    // Prepared cases first get defaults, then their changes, then a decode that does not
    // reinitialise, so values such as `which = 99` or a full `ids_count` reach the decoder.
    if (c.prepare) {
      pb_set_message_defaults(c.table, message);
      c.prepare(message);
      ok = pb_decode_message_fields(&stream, c.table, message);
    } else {
      ok = pb_decode_message(&stream, c.table, message);
    }
    // A success compares "" with the expected text, so a case that should fail but passes shows up
    // as a mismatch rather than being skipped.
    EXPECT_EQ(ok ? "" : pb_error_text(&stream), std::string(c.error));
    if (ok && c.check) {
      c.check(message);
    }
    // Runs after every case, failed ones included, so heap fields such as `ids` and `blob` are
    // released either way.
    pb_free_message(c.table, message);
  }
}

// Leak checking (the sanitizer build) shows that the member left behind is freed.
TEST(ProtobufEdgeCases, OneofSwitchFreesTheMemberItLeaves) {
  Allocated message{};
  // The text member is decoded first, then the submessage member, so `pick` must name the member
  // that arrived last.
  ASSERT_EQ(decode(Allocated_fields, &message, from_hex("4a 02 6869  52 02 0801")), "");
  ASSERT_EQ(message.pick, 10u);
  EXPECT_EQ(message.pick_inner->a, 1);
  // Freed between the two decodes, so the second starts with no member allocated.
  pb_free_message(Allocated_fields, &message);
  // Same members in the opposite order; now the text member is the one left selected.
  ASSERT_EQ(decode(Allocated_fields, &message, from_hex("52 02 0801  4a 02 6869")), "");
  EXPECT_STREQ(message.pick_text, "hi");
  pb_free_message(Allocated_fields, &message);
  // Freeing is expected to reset the pointer as well as release it.
  EXPECT_EQ(message.pick_text, nullptr);
}

// Checks that a failed decode leaves every heap member empty: pointers null and counts zero, even
// for members decoded before the break.
TEST(ProtobufEdgeCases, FailedDecodeLeavesNoHeapData) {
  Allocated message{};
  // Bytes, an array, a string and a submessage decode before the input breaks off.
  EXPECT_EQ(decode(Allocated_fields, &message, from_hex("0a 01 ff  12 02 0102  22 01 61  3a 02 0801  2a 05 41")),
            "end-of-stream");
  EXPECT_EQ(message.blob, nullptr);
  EXPECT_EQ(message.ids, nullptr);
  EXPECT_EQ(message.ids_count, 0u);
  EXPECT_EQ(message.name, nullptr);
  EXPECT_EQ(message.single, nullptr);
}

// A submessage whose one field's callback writes as many bytes as its script says for each call: the
// message's counting pass, then the submessage's counting and writing passes.
struct Script {
  int calls;
  size_t sizes[3];
};
struct Growing {
  pb_callback_slot data;
};
constexpr auto Growing_fields =
    pb_table<Growing>({PB_FIELD(Growing, data, 1, by_callback | pb_type::optional | pb_type::bytes)});
// `has_growing` is the presence flag, so the empty-looking submessage is still written.
struct Outer {
  bool has_growing;
  Growing growing;
};
constexpr auto Outer_fields = pb_table<Outer>({
    PB_FIELD_WITH(Outer, growing, has_growing, 1, pb_type::optional | pb_type::submessage, Growing_fields.data()),
});
// With {3, 3, 4} the calls write 3 bytes (outer counting), 3 (submessage counting), then 4
// (submessage writing); the last differs from the measured 3, giving "submsg size changed".
bool write_scripted(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  auto* script = static_cast<Script*>(*arg);
  std::vector<uint8_t> bytes(script->sizes[script->calls++ % 3], 0xab);
  return pb_write_field_tag(stream, field) && pb_write_length_delimited(stream, bytes.data(), bytes.size());
}
// Fails before writing any byte, so the encoder reports "callback error".
bool write_nothing_and_fail(pb_output_stream*, const pb_field_descriptor*, void* const*) { return false; }
// Write function for an output stream that fails on every call; used to produce "io error".
bool fail_to_write(pb_output_stream*, const uint8_t*, size_t) { return false; }

// A required heap string left null, so encoding reports "missing required field".
struct RequiredName {
  char* name;
};
constexpr auto RequiredName_fields = pb_table<RequiredName>({
    PB_FIELD(RequiredName, name, 1, heap | pb_type::required | pb_type::string),
});

TEST(ProtobufEdgeCases, Encoding) {
  struct EncodeCase {
    const char* what;
    const pb_field_descriptor* table;
    std::function<void(void*)> fill;
    const char* output; // expected bytes, when `error` is ""
    const char* error;
  };
  // Each script is captured by reference by exactly one case, and its `calls` advances during that
  // case's encode.
  Script growing{0, {3, 3, 4}};
  Script shrinking{0, {3, 3, 2}};
  const EncodeCase cases[] = {
      {"an empty table writes nothing", Empty_fields, [](void* m) { static_cast<Empty*>(m)->unused = 5; }, "", ""},
      {"zero values without presence flags are not written", Implicit_fields, [](void*) {}, "", ""},
      {"an all-zero submessage without presence flag is not written", Implicit_fields,
       [](void* m) { static_cast<Implicit*>(m)->inner.a = 0; }, "", ""},
      {"zero values with presence flags are written", Flagged_fields,
       [](void* m) { static_cast<Flagged*>(m)->has_i32 = static_cast<Flagged*>(m)->has_inner = true; },
       "1000 3a00", ""},
      {"a negative int32 takes ten bytes", Implicit_fields, [](void* m) { static_cast<Implicit*>(m)->i32 = -1; },
       "10 ffffffffffffffffff01", ""},
      {"sint64 is zigzag-encoded", Implicit_fields, [](void* m) { static_cast<Implicit*>(m)->s64 = -18000; },
       "38 9f9902", ""},
      {"a default is a value like any other", Required_fields,
       [](void* m) {
         // Defaults are set first and then the flag, so the default values themselves get written.
         pb_set_message_defaults(Required_fields, m);
         static_cast<Required*>(m)->has_network_type = true;
       },
       "0800 1200 18 ffffffffffffffffff01", ""},
      {"an unterminated inline string is written whole", Edge_fields,
       [](void* m) { std::memcpy(edge(m).text, "abcd", 4); }, "22 04 61626364  3a 02 0000  42 04 00000000", ""},
      {"arrays of packable values are packed", Arrays_fields,
       [](void* m) {
         auto& a = *static_cast<Arrays*>(m);
         // 300 is a two-byte varint (0xac, 0x02), so the packed `i32` payload is 3 bytes: one for
         // 1 and two for 300.
         a.i32_count = 2, a.i32[0] = 1, a.i32[1] = 300, a.f32_count = 1, a.f32[0] = 7;
       },
       "0a 03 01ac02  1a 04 07000000", ""},
      {"the second pass writes more than the first measured", Outer_fields,
       [&growing](void* m) {
         auto* o = static_cast<Outer*>(m);
         o->has_growing = true, o->growing.data.function.encode = write_scripted, o->growing.data.arg = &growing;
       },
       "", "submsg size changed"},
      {"the second pass writes less than the first measured", Outer_fields,
       [&shrinking](void* m) {
         auto* o = static_cast<Outer*>(m);
         o->has_growing = true, o->growing.data.function.encode = write_scripted, o->growing.data.arg = &shrinking;
       },
       "", "submsg size changed"},
      {"a callback that fails", Edge_fields,
       [](void* m) { edge(m).callback.function.encode = write_nothing_and_fail; }, "", "callback error"},
      {"an inline array count above its capacity", Arrays_fields,
       [](void* m) { static_cast<Arrays*>(m)->i32_count = 5; }, "", "array max size exceeded"},
      {"inline bytes whose length exceeds their buffer", Implicit_fields,
       [](void* m) { static_cast<Implicit*>(m)->raw.length = 17; }, "", "bytes size exceeded"},
      {"a required allocated value missing", RequiredName_fields, [](void*) {}, "", "missing required field"},
      {"allocation bits 3", invalid_allocation, [](void*) {}, "", "invalid field type"},
      {"an integer of three bytes", invalid_data_size, [](void* m) { static_cast<Single*>(m)->value = 1; }, "",
       "invalid data_size"},
      {"a submessage without its table", missing_flagged_sub_table,
       [](void* m) { static_cast<Flagged*>(m)->has_inner = true; }, "", "invalid field descriptor"},
  };
  // Each case fills a zeroed buffer; `encode` returns the bytes and leaves any error text in
  // `error`.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(std::max_align_t) unsigned char message[512] = {};
    c.fill(message);
    std::string error;
    std::vector<uint8_t> bytes = encode(c.table, message, &error);
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      // Both sides go through hex text so a mismatch prints readable bytes; `from_hex` then
      // `to_hex` also drops the spacing of the expected string.
      EXPECT_EQ(to_hex(bytes), to_hex(from_hex(c.output)));
    }
  }
}

// Messages beyond the fixed limits of the encoder's fast path (nesting deeper than its own stack, tables with
// more fields than its arena holds) are written by the general path, to the same bytes.
TEST(ProtobufEdgeCases, DeepAndWideMessagesEncodeLikeAnyOther) {
  constexpr size_t depth = 60; // a chain of nodes, each the only child of the one above
  std::vector<Node> nodes(depth + 1);
  for (size_t i = 0; i < depth; ++i) {
    // Values run from -30 upward, so the first thirty nodes carry negative numbers and the chain
    // mixes value sizes.
    nodes[i] = {static_cast<int32_t>(i) - 30, 1, &nodes[i + 1]};
  }
  // The leaf has no children, which ends both the encoded chain and the walk below.
  nodes[depth] = {7, 0, nullptr};
  std::vector<uint8_t> bytes = encode(Node_fields, nodes.data());
  ASSERT_FALSE(bytes.empty());
  // Two further encoders must produce exactly the same bytes as `encode`.
  EXPECT_EQ(to_hex(encode_through_writer(Node_fields, nodes.data())), to_hex(bytes));
  EXPECT_EQ(to_hex(encode_with_room(Node_fields, nodes.data(), 5)), to_hex(bytes));
  Node decoded{};
  ASSERT_EQ(decode(Node_fields, &decoded, bytes), "");
  const Node* node = &decoded;
  // Follows `children` down the decoded chain, checking each node's value and that it has exactly
  // one child.
  for (size_t i = 0; i < depth; ++i, node = node->children) {
    ASSERT_EQ(node->value, nodes[i].value);
    ASSERT_EQ(node->children_count, 1u);
  }
  EXPECT_EQ(node->value, 7);
  // Frees the decoded chain.
  pb_free_message(Node_fields, &decoded);

  constexpr uint32_t width = 300; // optional uint32 fields 1 to 300, side by side
  std::vector<pb_field_descriptor> wide;
  for (uint32_t i = 0; i < width; ++i) {
    // Every descriptor is an optional uint32 of four bytes; field numbers run from 1 to 300, and
    // numbers above 15 need two key bytes.
    wide.push_back({i + 1, pb_type::optional | pb_type::uvarint, 0, 0, sizeof(uint32_t), 0, nullptr});
  }
  // A zeroed descriptor ends the table.
  wide.push_back({});
  std::vector<uint32_t> values(width);
  std::vector<uint8_t> expected;
  // Little-endian base 128: seven bits per byte, high bit set on every byte but the last; 300
  // becomes 0xac (44 | 0x80), then 0x02.
  auto put_varint = [&expected](uint64_t value) {
    for (; value >= 0x80; value >>= 7) {
      expected.push_back(static_cast<uint8_t>(value | 0x80));
    }
    expected.push_back(static_cast<uint8_t>(value));
  };
  for (uint32_t i = 0; i < width; ++i) {
    // Every third value is zero and leaves no bytes; e.g. i = 1 is field 2 with 1000, written as
    // key 0x10 and then 0xe8 0x07.
    values[i] = i % 3 == 0 ? 0 : i * 1000; // zeros are not written
    if (values[i] != 0) {
      // Wire type 0 sits in the low three bits; field 300 gives key 2400, written as 0xe0 0x12.
      put_varint((i + 1) << 3);
      put_varint(values[i]);
    }
  }
  EXPECT_EQ(to_hex(encode(wide.data(), values.data())), to_hex(expected));
  EXPECT_EQ(to_hex(encode_through_writer(wide.data(), values.data())), to_hex(expected));
}

TEST(ProtobufEdgeCases, OutputStreamsFullOrFailing) {
  Implicit message{};
  message.i32 = -1;
  std::strcpy(message.str, "text");
  message.inner.a = 1;
  size_t size = 0;
  // Measures the exact encoded size, so each smaller capacity below is one byte or more short.
  ASSERT_TRUE(pb_encoded_message_size(&size, Implicit_fields, &message));
  std::vector<uint8_t> buffer(size);
  // Every capacity from 0 up to one byte short must fail with "stream full", never with a partial
  // success.
  for (size_t capacity = 0; capacity < size; ++capacity) {
    pb_output_stream stream = pb_output_stream_for_buffer(buffer.data(), capacity);
    EXPECT_FALSE(pb_encode_message(&stream, Implicit_fields, &message));
    EXPECT_STREQ(pb_error_text(&stream), "stream full") << capacity;
  }
  pb_output_stream exact = pb_output_stream_for_buffer(buffer.data(), size);
  EXPECT_TRUE(pb_encode_message(&exact, Implicit_fields, &message));
  // With exactly enough room the encode succeeds and fills the buffer completely.
  EXPECT_EQ(exact.bytes_written, size);

  pb_output_stream failing{};
  failing.write = fail_to_write;
  // `max_size` leaves room for the whole message, so it is the write function, not the size limit,
  // that stops the encode.
  failing.max_size = 100;
  EXPECT_FALSE(pb_encode_message(&failing, Implicit_fields, &message));
  EXPECT_STREQ(pb_error_text(&failing), "io error");
}

TEST(ProtobufEdgeCases, LengthPrefixedAndZeroTerminatedForms) {
  Inner inner{7, "seven"};
  uint8_t buffer[32];
  pb_output_stream out = pb_output_stream_for_buffer(buffer, sizeof(buffer));
  // Writes a length prefix, then the message: 9 = 2 bytes for `a` plus 7 for the key, length and
  // five characters of `s`.
  ASSERT_TRUE(pb_write_submessage(&out, Inner_fields, &inner));
  // Writes the same message followed by a single 0 byte instead of a prefix.
  ASSERT_TRUE(pb_encode_message_zero_terminated(&out, Inner_fields, &inner));
  EXPECT_EQ(to_hex(std::vector<uint8_t>(buffer, buffer + out.bytes_written)),
            to_hex(from_hex("09 0807 1205736576656e  0807 1205736576656e 00")));

  pb_input_stream in = pb_input_stream_for_buffer(buffer, out.bytes_written);
  Inner first{}, second{};
  // Reads back in the order written: first the prefixed copy, then the zero-terminated one.
  ASSERT_TRUE(pb_decode_length_prefixed(&in, Inner_fields, &first));
  ASSERT_TRUE(pb_decode_message_zero_terminated(&in, Inner_fields, &second));
  EXPECT_EQ(first.a, 7);
  EXPECT_STREQ(second.s, "seven");
  // Both reads together must consume every byte written.
  EXPECT_EQ(in.bytes_left, 0u);
}

// A stream that is not a memory stream: reads one byte at a time from a string and cannot skip.
struct ByteByByte {
  // The whole input; `position` is the index of the next unread byte.
  std::vector<uint8_t> bytes;
  size_t position = 0;
};
bool read_byte_by_byte(pb_input_stream* stream, uint8_t* destination, size_t count) {
  auto* source = static_cast<ByteByByte*>(stream->state);
  // A null destination, the request to skip, is refused, as is a read past the end; so the decoder
  // has to skip unknown data by reading it into scratch space.
  if (destination == nullptr || source->position + count > source->bytes.size()) {
    return false;
  }
  std::memcpy(destination, source->bytes.data() + source->position, count);
  source->position += count;
  return true;
}

TEST(ProtobufEdgeCases, CustomInputStreamsSkipThroughScratchSpace) {
  // 40 unknown bytes are skipped 16 at a time; then a known field.
  ByteByByte source{from_hex("fa01 28 " + std::string(80, '0') + " 10 2a")};
  // The stream is told the source's full length, so the length check passes and any failure comes
  // from the read function.
  pb_input_stream stream{read_byte_by_byte, &source, source.bytes.size(), nullptr, 0};
  Implicit message{};
  ASSERT_TRUE(pb_decode_message(&stream, Implicit_fields, &message)) << pb_error_text(&stream);
  EXPECT_EQ(message.i32, 42);

  // A source that has fewer bytes than the stream was told: its read fails.
  ByteByByte short_source{from_hex("08")};
  // Told 2 bytes while the source holds 1; reading the second byte fails, which the decoder
  // reports as "io error".
  stream = pb_input_stream{read_byte_by_byte, &short_source, 2, nullptr, 0};
  EXPECT_FALSE(pb_decode_message(&stream, Implicit_fields, &message));
  EXPECT_STREQ(pb_error_text(&stream), "io error");
}

} // namespace
} // namespace pbtest
