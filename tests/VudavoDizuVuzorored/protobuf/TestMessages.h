// Test messages covering every field shape of the wire coder: implicit presence and presence flags, inline,
// allocated and callback fields, packed and unpacked arrays, fixed-count arrays, fixed-length bytes, oneofs,
// extensions, required fields, non-zero defaults and a recursive allocated message. mirror2.proto and
// mirror3.proto declare the same messages for libprotobuf.
#pragma once

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pbtest {

inline constexpr size_t text_capacity = 16;  // 15 characters and the terminator
// Byte capacity of every pb_inline_bytes member in these messages.
inline constexpr size_t bytes_capacity = 16;
// Capacity of every inline repeated member, each paired with a uint32_t count; allocated arrays
// have no such cap.
inline constexpr size_t array_capacity = 4;

// Small submessage reused by most other messages: inline, repeated, allocated, in a union and
// through callbacks.
struct Inner {
  int32_t a;
  char s[text_capacity];
};
// Each PB_FIELD entry ties a member to a field number and a type; with no companion member named,
// the field has neither a presence flag nor a count.
inline constexpr auto Inner_fields = pb_table<Inner>({
    PB_FIELD(Inner, a, 1, pb_type::optional | pb_type::varint),
    PB_FIELD(Inner, s, 2, pb_type::optional | pb_type::string),
});

// One member per scalar shape, none with a companion, so nothing beside the value records whether
// it was set.
struct Implicit {
  bool b;
  int32_t i32;
  int64_t i64;
  uint32_t u32;
  uint64_t u64;
  int32_t s32;
  int64_t s64;
  uint32_t f32;
  uint64_t f64;
  int32_t sf32;
  int64_t sf64;
  float fl;
  double db;
  char str[text_capacity];
  pb_inline_bytes<bytes_capacity> raw;
  Inner inner;
  uint32_t kind;
};
// sf32 and fl share f32's fixed32 type, as sf64 and db share f64's fixed64; only the member's C
// type differs.
inline constexpr auto Implicit_fields = pb_table<Implicit>({
    PB_FIELD(Implicit, b, 1, pb_type::optional | pb_type::boolean),
    PB_FIELD(Implicit, i32, 2, pb_type::optional | pb_type::varint),
    PB_FIELD(Implicit, i64, 3, pb_type::optional | pb_type::varint),
    PB_FIELD(Implicit, u32, 4, pb_type::optional | pb_type::uvarint),
    PB_FIELD(Implicit, u64, 5, pb_type::optional | pb_type::uvarint),
    PB_FIELD(Implicit, s32, 6, pb_type::optional | pb_type::svarint),
    PB_FIELD(Implicit, s64, 7, pb_type::optional | pb_type::svarint),
    PB_FIELD(Implicit, f32, 8, pb_type::optional | pb_type::fixed32),
    PB_FIELD(Implicit, f64, 9, pb_type::optional | pb_type::fixed64),
    PB_FIELD(Implicit, sf32, 10, pb_type::optional | pb_type::fixed32),
    PB_FIELD(Implicit, sf64, 11, pb_type::optional | pb_type::fixed64),
    PB_FIELD(Implicit, fl, 12, pb_type::optional | pb_type::fixed32),
    PB_FIELD(Implicit, db, 13, pb_type::optional | pb_type::fixed64),
    PB_FIELD(Implicit, str, 14, pb_type::optional | pb_type::string),
    PB_FIELD(Implicit, raw, 15, pb_type::optional | pb_type::bytes),
    PB_FIELD(Implicit, inner, 16, pb_type::optional | pb_type::submessage, Inner_fields.data()),
    PB_FIELD(Implicit, kind, 17, pb_type::optional | pb_type::uvarint),
});

// Each value follows its own bool flag, which PB_FIELD_WITH names as the field's companion.
struct Flagged {
  bool has_b;
  bool b;
  bool has_i32;
  int32_t i32;
  bool has_s64;
  int64_t s64;
  bool has_db;
  double db;
  bool has_str;
  char str[text_capacity];
  bool has_raw;
  pb_inline_bytes<bytes_capacity> raw;
  bool has_inner;
  Inner inner;
  bool has_u64;
  uint64_t u64;
  bool has_f32;
  uint32_t f32;
};
inline constexpr auto Flagged_fields = pb_table<Flagged>({
    PB_FIELD_WITH(Flagged, b, has_b, 1, pb_type::optional | pb_type::boolean),
    PB_FIELD_WITH(Flagged, i32, has_i32, 2, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(Flagged, s64, has_s64, 3, pb_type::optional | pb_type::svarint),
    PB_FIELD_WITH(Flagged, db, has_db, 4, pb_type::optional | pb_type::fixed64),
    PB_FIELD_WITH(Flagged, str, has_str, 5, pb_type::optional | pb_type::string),
    PB_FIELD_WITH(Flagged, raw, has_raw, 6, pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(Flagged, inner, has_inner, 7, pb_type::optional | pb_type::submessage, Inner_fields.data()),
    PB_FIELD_WITH(Flagged, u64, has_u64, 8, pb_type::optional | pb_type::uvarint),
    PB_FIELD_WITH(Flagged, f32, has_f32, 9, pb_type::optional | pb_type::fixed32),
});

// Each count sits just before its array of array_capacity elements; str is a two-dimensional char
// array with one text_capacity slot per string.
struct Arrays {
  uint32_t i32_count;
  int32_t i32[array_capacity];
  uint32_t s64_count;
  int64_t s64[array_capacity];
  uint32_t f32_count;
  uint32_t f32[array_capacity];
  uint32_t db_count;
  double db[array_capacity];
  uint32_t b_count;
  bool b[array_capacity];
  uint32_t str_count;
  char str[array_capacity][text_capacity];
  uint32_t raw_count;
  pb_inline_bytes<bytes_capacity> raw[array_capacity];
  uint32_t inner_count;
  Inner inner[array_capacity];
  uint32_t u64_count;
  uint64_t u64[array_capacity];
};
inline constexpr auto Arrays_fields = pb_table<Arrays>({
    PB_FIELD_WITH(Arrays, i32, i32_count, 1, pb_type::repeated | pb_type::varint),
    PB_FIELD_WITH(Arrays, s64, s64_count, 2, pb_type::repeated | pb_type::svarint),
    PB_FIELD_WITH(Arrays, f32, f32_count, 3, pb_type::repeated | pb_type::fixed32),
    PB_FIELD_WITH(Arrays, db, db_count, 4, pb_type::repeated | pb_type::fixed64),
    PB_FIELD_WITH(Arrays, b, b_count, 5, pb_type::repeated | pb_type::boolean),
    PB_FIELD_WITH(Arrays, str, str_count, 6, pb_type::repeated | pb_type::string),
    PB_FIELD_WITH(Arrays, raw, raw_count, 7, pb_type::repeated | pb_type::bytes),
    PB_FIELD_WITH(Arrays, inner, inner_count, 8, pb_type::repeated | pb_type::submessage, Inner_fields.data()),
    PB_FIELD_WITH(Arrays, u64, u64_count, 9, pb_type::repeated | pb_type::uvarint),
});

// values and zz are inline arrays as in Arrays; only wide is allocated, with its count placed
// before the pointer.
struct Loose {
  uint32_t values_count;
  int32_t values[array_capacity];
  uint32_t zz_count;
  int64_t zz[array_capacity];
  uint32_t wide_count;
  uint64_t* wide; // allocated array
};
inline constexpr auto Loose_fields = pb_table<Loose>({
    PB_FIELD_WITH(Loose, values, values_count, 1, pb_type::repeated | pb_type::varint),
    PB_FIELD_WITH(Loose, zz, zz_count, 2, pb_type::repeated | pb_type::svarint),
    PB_FIELD_WITH(Loose, wide, wide_count, 3, pb_type::repeated | pb_type::allocated | pb_type::fixed64),
});

// which is the single companion of all five union members and records which one holds a value;
// after lies outside the union and has no companion.
struct Choice {
  uint32_t which;
  union {
    int32_t number;
    char text[text_capacity];
    Inner inner;
    pb_inline_bytes<bytes_capacity> raw;
    int64_t zig;
  };
  int32_t after;
};
// The layout test expects fields[1].data_offset, the entry for text, to be
// pb_shares_previous_storage, since text shares number's storage.
inline constexpr auto Choice_fields = pb_table<Choice>({
    PB_FIELD_WITH(Choice, number, which, 1, pb_type::oneof | pb_type::varint),
    PB_FIELD_WITH(Choice, text, which, 2, pb_type::oneof | pb_type::string),
    PB_FIELD_WITH(Choice, inner, which, 3, pb_type::oneof | pb_type::submessage, Inner_fields.data()),
    PB_FIELD_WITH(Choice, raw, which, 4, pb_type::oneof | pb_type::bytes),
    PB_FIELD_WITH(Choice, zig, which, 5, pb_type::oneof | pb_type::svarint),
    PB_FIELD(Choice, after, 6, pb_type::optional | pb_type::varint),
});

// Every member is a pointer or the count for one, and each count precedes its pointer. Where
// pointers take 8 bytes, blob sits at 0, ids_count at 8 and ids at 16, which gives the size_offset
// of -8 that the layout test checks.
struct Allocated {
  pb_bytes_block* blob;
  uint32_t ids_count;
  uint32_t* ids;
  uint32_t items_count;
  Inner* items;
  char* name;
  uint32_t names_count;
  char** names;
  uint32_t blobs_count;
  pb_bytes_block** blobs;
  Inner* single;
  int64_t* number;
  uint32_t pick;
  union {
    char* pick_text;
    Inner* pick_inner;
  };
};
// Shorthand for pb_type::allocated, OR-ed into the type of every heap-stored field in this table
// and in the later ones.
inline constexpr uint8_t heap = pb_type::allocated;
// blob, name, single and number have no companion; pick is shared by pick_text and pick_inner as
// their union's selector.
inline constexpr auto Allocated_fields = pb_table<Allocated>({
    PB_FIELD(Allocated, blob, 1, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(Allocated, ids, ids_count, 2, heap | pb_type::repeated | pb_type::uvarint),
    PB_FIELD_WITH(Allocated, items, items_count, 3, heap | pb_type::repeated | pb_type::submessage,
                  Inner_fields.data()),
    PB_FIELD(Allocated, name, 4, heap | pb_type::optional | pb_type::string),
    PB_FIELD_WITH(Allocated, names, names_count, 5, heap | pb_type::repeated | pb_type::string),
    PB_FIELD_WITH(Allocated, blobs, blobs_count, 6, heap | pb_type::repeated | pb_type::bytes),
    PB_FIELD(Allocated, single, 7, heap | pb_type::optional | pb_type::submessage, Inner_fields.data()),
    PB_FIELD(Allocated, number, 8, heap | pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(Allocated, pick_text, pick, 9, heap | pb_type::oneof | pb_type::string),
    PB_FIELD_WITH(Allocated, pick_inner, pick, 10, heap | pb_type::oneof | pb_type::submessage, Inner_fields.data()),
});

// Every member is a pb_callback_slot; the values live in a CallbackContent that bind_for_decoding
// or bind_for_encoding attaches.
struct Callbacks {
  pb_callback_slot text;
  pb_callback_slot numbers;
  pb_callback_slot unsigned_numbers;
  pb_callback_slot texts;
  pb_callback_slot items;
};
// Shorthand for pb_type::callback, used for all five fields of Callbacks.
inline constexpr uint8_t by_callback = pb_type::callback;
inline constexpr auto Callbacks_fields = pb_table<Callbacks>({
    PB_FIELD(Callbacks, text, 1, by_callback | pb_type::optional | pb_type::string),
    PB_FIELD(Callbacks, numbers, 2, by_callback | pb_type::repeated | pb_type::varint),
    PB_FIELD(Callbacks, unsigned_numbers, 3, by_callback | pb_type::repeated | pb_type::uvarint),
    PB_FIELD(Callbacks, texts, 4, by_callback | pb_type::repeated | pb_type::string),
    PB_FIELD(Callbacks, items, 5, by_callback | pb_type::repeated | pb_type::submessage, Inner_fields.data()),
});

// What the Callbacks message's callbacks read from and write to.
struct CallbackContent {
  // Tells an absent text from an empty one: encode_text writes nothing while it is false, and
  // decode_text sets it when the field arrives.
  bool has_text = false;
  std::string text;
  // Filled by decode_numbers and read by encode_numbers as signed values.
  std::vector<int64_t> numbers;
  std::vector<uint64_t> unsigned_numbers;
  std::vector<std::string> texts;
  // Whole Inner messages, one per element of the items field.
  std::vector<Inner> items;
};
// Points every slot of `message` at `content` with the decode or the encode callbacks.
void bind_for_decoding(Callbacks* message, CallbackContent* content);
// content stays const for the caller, although each slot's arg holds it without const.
void bind_for_encoding(Callbacks* message, const CallbackContent* content);

// Default for network_type and for Reading's level, passed by address, so it needs a single
// object: inline constexpr gives every translation unit the same one.
inline constexpr int32_t minus_one = -1;

// id and name are required, network_type has a default of minus_one, and zz is an svarint array;
// the iterator test finds zz by tag 5 and then wraps round to id for tag 1.
struct Required {
  int32_t id;
  char name[text_capacity];
  bool has_network_type;
  int32_t network_type;
  bool has_subtype;
  uint32_t subtype;
  uint32_t zz_count;
  int32_t zz[array_capacity];
};
// Stepping once from id reaches name, for which the iterator test expects required_index 1.
inline constexpr auto Required_fields = pb_table<Required>({
    PB_FIELD(Required, id, 1, pb_type::required | pb_type::varint),
    PB_FIELD(Required, name, 2, pb_type::required | pb_type::string),
    PB_FIELD_WITH(Required, network_type, has_network_type, 3, pb_type::optional | pb_type::varint, &minus_one),
    PB_FIELD_WITH(Required, subtype, has_subtype, 4, pb_type::optional | pb_type::uvarint),
    PB_FIELD_WITH(Required, zz, zz_count, 5, pb_type::repeated | pb_type::svarint),
});

// base has a flag; extensions heads a chain of pb_extension_record, such as the one ExtensionList
// builds.
struct Extendable {
  bool has_base;
  int32_t base;
  pb_extension_record* extensions;
};
// PB_EXTENSIONS adds an entry for the extensions member with 100; the iterator test expects
// find_tag(100) to fail, so this entry is not a field of its own.
inline constexpr auto Extendable_fields = pb_table<Extendable>({
    PB_FIELD_WITH(Extendable, base, has_base, 1, pb_type::optional | pb_type::varint),
    PB_EXTENSIONS(Extendable, extensions, 100),
});

// Where the extensions of Extendable keep their values.
struct ExtensionValues {
  int32_t number;
  char text[text_capacity];
  uint32_t values_count;
  uint32_t values[array_capacity];
  pb_bytes_block* blob;
};
// Each table holds a single field, numbered 100 to 103 in turn.
inline constexpr auto ext_number_field =
    pb_extension_table({PB_FIELD(ExtensionValues, number, 100, pb_type::optional | pb_type::varint)});
inline constexpr auto ext_text_field =
    pb_extension_table({PB_FIELD(ExtensionValues, text, 101, pb_type::optional | pb_type::string)});
inline constexpr auto ext_values_field = pb_extension_table(
    {PB_FIELD_WITH(ExtensionValues, values, values_count, 102, pb_type::repeated | pb_type::fixed32)});
inline constexpr auto ext_blob_field =
    pb_extension_table({PB_FIELD(ExtensionValues, blob, 103, heap | pb_type::optional | pb_type::bytes)});
// Only the third member of each kind, the field table, is set; the first two stay null.
inline constexpr pb_extension_kind ext_number_kind{nullptr, nullptr, ext_number_field.data()};
inline constexpr pb_extension_kind ext_text_kind{nullptr, nullptr, ext_text_field.data()};
inline constexpr pb_extension_kind ext_values_kind{nullptr, nullptr, ext_values_field.data()};
inline constexpr pb_extension_kind ext_blob_kind{nullptr, nullptr, ext_blob_field.data()};

// The four extension records of Extendable, chained and pointed at `values`.
struct ExtensionList {
  ExtensionValues values{};
  pb_extension_record number{&ext_number_kind, &values.number, &text, false};
  pb_extension_record text{&ext_text_kind, values.text, &list, false};
  pb_extension_record list{&ext_values_kind, values.values, &blob, false};
  pb_extension_record blob{&ext_blob_kind, nullptr, nullptr, false};
  ExtensionList() = default;
  ExtensionList(const ExtensionList&) = delete;
  ExtensionList& operator=(const ExtensionList&) = delete;
};

// triple is a repeated field with a fixed count of three and no count member; digest is 8
// fixed-length bytes with a presence flag.
struct FixedShapes {
  int32_t triple[3];
  bool has_digest;
  uint8_t digest[8];
};
inline constexpr auto FixedShapes_fields = pb_table<FixedShapes>({
    PB_FIELD(FixedShapes, triple, 1, pb_type::repeated | pb_type::varint),
    PB_FIELD_WITH(FixedShapes, digest, has_digest, 2, pb_type::optional | pb_type::fixed_length_bytes),
});

// A tree whose children are allocated nodes of the same type.
struct Node {
  int32_t value;
  uint32_t children_count;
  // Allocated array of child nodes; its count precedes it.
  Node* children;
};
// The explicit pb_message_table<2> type is required because the table names itself in its own
// initializer, which a variable declared auto cannot do.
inline constexpr pb_message_table<2> Node_fields = pb_table<Node>({
    PB_FIELD(Node, value, 1, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(Node, children, children_count, 2, heap | pb_type::repeated | pb_type::submessage,
                  Node_fields.fields),
});

// Batches of samples, shaped like the uploads: an allocated array of messages with allocated bytes, presence
// flags and implicit presence, and an inline submessage whose field has a declared default.
struct Reading {
  // Both fields carry flags, and level's default is minus_one.
  bool has_level;
  int32_t level;
  bool has_unit;
  uint32_t unit;
};
inline constexpr auto Reading_fields = pb_table<Reading>({
    PB_FIELD_WITH(Reading, level, has_level, 1, pb_type::optional | pb_type::varint, &minus_one),
    PB_FIELD_WITH(Reading, unit, has_unit, 2, pb_type::optional | pb_type::uvarint),
});

// The field numbers jump to exercise key sizes. A key is the number shifted left three bits, so 1
// to 15 fit one varint byte (15<<3 is 120), 16 and 300 need two (300<<3 is 2400), and 5000 needs
// three (5000<<3 is 40000).
struct Sample {
  bool has_time;
  int64_t time;
  pb_bytes_block* payload;
  bool has_offset;
  int64_t offset;
  bool has_reading;
  Reading reading;
  // code and inner have no flag, unlike the other values.
  uint32_t code;
  bool has_ok;
  bool ok;
  Inner inner;
  bool has_ratio;
  double ratio;
  bool has_mark;
  uint32_t mark;
};
inline constexpr auto Sample_fields = pb_table<Sample>({
    PB_FIELD_WITH(Sample, time, has_time, 1, pb_type::optional | pb_type::varint),
    PB_FIELD(Sample, payload, 6, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(Sample, offset, has_offset, 15, pb_type::optional | pb_type::svarint),
    PB_FIELD_WITH(Sample, reading, has_reading, 16, pb_type::optional | pb_type::submessage, Reading_fields.data()),
    PB_FIELD(Sample, code, 17, pb_type::optional | pb_type::uvarint),
    PB_FIELD_WITH(Sample, ok, has_ok, 18, pb_type::optional | pb_type::boolean),
    PB_FIELD(Sample, inner, 19, pb_type::optional | pb_type::submessage, Inner_fields.data()),
    PB_FIELD_WITH(Sample, ratio, has_ratio, 300, pb_type::optional | pb_type::fixed64),
    PB_FIELD_WITH(Sample, mark, has_mark, 5000, pb_type::optional | pb_type::fixed32),
});

// samples is an allocated array of Sample, so each element nests an inline Reading and an
// allocated payload.
struct Samples {
  bool has_source;
  int32_t source;
  uint32_t samples_count;
  Sample* samples;
};
inline constexpr auto Samples_fields = pb_table<Samples>({
    PB_FIELD_WITH(Samples, source, has_source, 1, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(Samples, samples, samples_count, 2, heap | pb_type::repeated | pb_type::submessage,
                  Sample_fields.data()),
});

// Encodes in the usual two passes; empty on failure, with the error in `error`.
std::vector<uint8_t> encode(const pb_field_descriptor* table, const void* message, std::string* error = nullptr);
// Encodes through a stream with a write function of its own rather than a memory stream: the encoder's general
// path, which the fast path over memory streams must match byte for byte. `spare` extra bytes of room in the
// memory stream of encode_with_room leave the fast path free space to spare.
std::vector<uint8_t> encode_through_writer(const pb_field_descriptor* table, const void* message,
                                           std::string* error = nullptr);
// Returns empty when the size can't be computed or when the encoder writes a different count;
// otherwise the result holds exactly the encoded bytes.
std::vector<uint8_t> encode_with_room(const pb_field_descriptor* table, const void* message, size_t spare);
// pb_decode_message over the bytes; the error text on failure, else an empty string. `bytes_left`: what the
// stream left unread.
std::string decode(const pb_field_descriptor* table, void* message, const std::vector<uint8_t>& bytes,
                   uint64_t* bytes_left = nullptr);
// No bytes_left here; the string serves only as a byte container.
std::string decode(const pb_field_descriptor* table, void* message, const std::string& bytes);
// The same through a stream with a read function of its own rather than a memory stream: the decoder's general
// path, which the fast path over memory streams must match.
std::string decode_through_reader(const pb_field_descriptor* table, void* message, const std::vector<uint8_t>& bytes,
                                  uint64_t* bytes_left = nullptr);

// Lowercase, two digits per byte, no separators.
std::string to_hex(const std::vector<uint8_t>& bytes);
std::string to_hex(const std::string& bytes);
// Non-hex characters, such as spaces, are skipped.
std::vector<uint8_t> from_hex(const std::string& hex);

} // namespace pbtest
