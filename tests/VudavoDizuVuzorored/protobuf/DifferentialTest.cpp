// Cross-checks against libprotobuf on the mirror .proto files: for random content of every field shape, our
// bytes equal libprotobuf's, and each side decodes the other's bytes to the same content; protoc, reading by
// the same mirrors, sees what we wrote.
#include "TestMessages.h"
#include "mirror2.pb.h"
#include "mirror3.pb.h"
#include "support/ProtobufSchema.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace pbtest {
namespace {

namespace gp = google::protobuf;

// Fills any libprotobuf message with random content within the capacities of the inline test structures,
// favouring zero and boundary values.
class RandomContent {
 public:
  // The seed fixes the whole random sequence, so a failing round reproduces on the next run.
  explicit RandomContent(uint64_t seed) : rng_(seed) {}

  // Fills oneofs first, choosing one member or none, then every other field. A repeated field gets
  // 0 to array_capacity elements. A singular field is set when it is required or has no presence,
  // and otherwise half the time. depth limits recursion into submessages: at 0 a submessage is
  // created but left empty.
  void fill(gp::Message* message, int depth = 2) {
    const gp::Descriptor* descriptor = message->GetDescriptor();
    const gp::Reflection* reflection = message->GetReflection();
    for (int i = 0; i < descriptor->real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* oneof = descriptor->oneof_decl(i);
      // below(field_count + 1) has one outcome more than there are members; with 3 members a pick
      // of 3 leaves the oneof unset.
      int pick = static_cast<int>(below(oneof->field_count() + 1));
      if (pick < oneof->field_count()) {
        set(message, oneof->field(pick), depth);
      }
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const gp::FieldDescriptor* field = descriptor->field(i);
      // Oneof members were handled above, and setting another member here would replace the one
      // picked there.
      if (field->real_containing_oneof() != nullptr) {
        continue;
      }
      if (field->is_repeated()) {
        // array_capacity keeps counts within the inline arrays that to_ours copies into.
        size_t count = below(array_capacity + 1);
        for (size_t n = 0; n < count; ++n) {
          add(message, field, depth);
        }
      } else if (field->is_required() || !field->has_presence() || below(2) == 0) {
        set(message, field, depth);
      }
    }
    (void)reflection;
  }

  // Uniform over 0 to bound - 1 inclusive, so bound must be at least 1.
  uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_); }

  std::string text() {
    // Lengths run from 0 to text_capacity - 1, which leaves room for the terminating NUL in the
    // fixed char arrays that copy_text fills.
    std::string value(below(text_capacity), 'a');
    for (char& c : value) {
      c = static_cast<char>('a' + below(26));
    }
    return value;
  }

  std::string bytes() {
    // Byte strings may reach bytes_capacity itself, because inline byte blocks keep a length and
    // need no terminator; each byte may be any of 256 values, zero included.
    std::string value(below(bytes_capacity + 1), '\0');
    for (char& c : value) {
      c = static_cast<char>(below(256));
    }
    return value;
  }

 private:
  template <typename T>
  T pick(std::initializer_list<T> interesting) {
    // Two outcomes beyond the list give a raw 64-bit draw narrowed to T. With the 8 values of
    // int32s, 2 of the 10 outcomes are arbitrary.
    size_t choice = below(interesting.size() + 2);
    if (choice < interesting.size()) {
      return *(interesting.begin() + choice);
    }
    return static_cast<T>(rng_());
  }

  // Three of five draws are fixed values, and two of five are uniform between -1e6 and 1e6.
  double real() {
    switch (below(5)) {
    case 0: return 0.0;
    case 1: return -0.0; // not zero to implicit presence: its bytes are not all 0
    case 2: return -2.25;
    default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  // Sets one singular field by its C++ type. String and bytes share CPPTYPE_STRING, so the
  // declared type picks text or raw bytes.
  void set(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
    const gp::Reflection* r = message->GetReflection();
    using F = gp::FieldDescriptor;
    switch (field->cpp_type()) {
    case F::CPPTYPE_BOOL: r->SetBool(message, field, below(2) == 1); break;
    case F::CPPTYPE_INT32: r->SetInt32(message, field, int32s()); break;
    case F::CPPTYPE_INT64: r->SetInt64(message, field, int64s()); break;
    case F::CPPTYPE_UINT32: r->SetUInt32(message, field, uint32s()); break;
    case F::CPPTYPE_UINT64: r->SetUInt64(message, field, uint64s()); break;
    // real() is drawn as a double and narrowed; 0, -0.0 and -2.25 stay exact as floats.
    case F::CPPTYPE_FLOAT: r->SetFloat(message, field, static_cast<float>(real())); break;
    case F::CPPTYPE_DOUBLE: r->SetDouble(message, field, real()); break;
    case F::CPPTYPE_STRING:
      r->SetString(message, field, field->type() == F::TYPE_STRING ? text() : bytes());
      break;
    case F::CPPTYPE_MESSAGE: {
      // MutableMessage marks the submessage present even when depth is 0 and it stays empty, which
      // is why some shapes' normalise clears empty submessages.
      gp::Message* sub = r->MutableMessage(message, field);
      if (depth > 0) {
        fill(sub, depth - 1);
      }
      break;
    }
    // Enum fields would land here; FAIL returns from set at once and marks the current test
    // failed.
    default: FAIL() << "no enums in the mirrors";
    }
  }

  // Works like set for repeated fields, appending one element per call; fill calls it count times.
  void add(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
    const gp::Reflection* r = message->GetReflection();
    using F = gp::FieldDescriptor;
    switch (field->cpp_type()) {
    case F::CPPTYPE_BOOL: r->AddBool(message, field, below(2) == 1); break;
    case F::CPPTYPE_INT32: r->AddInt32(message, field, int32s()); break;
    case F::CPPTYPE_INT64: r->AddInt64(message, field, int64s()); break;
    case F::CPPTYPE_UINT32: r->AddUInt32(message, field, uint32s()); break;
    case F::CPPTYPE_UINT64: r->AddUInt64(message, field, uint64s()); break;
    case F::CPPTYPE_FLOAT: r->AddFloat(message, field, static_cast<float>(real())); break;
    case F::CPPTYPE_DOUBLE: r->AddDouble(message, field, real()); break;
    case F::CPPTYPE_STRING:
      r->AddString(message, field, field->type() == F::TYPE_STRING ? text() : bytes());
      break;
    case F::CPPTYPE_MESSAGE: {
      gp::Message* sub = r->AddMessage(message, field);
      if (depth > 0) {
        fill(sub, depth - 1);
      }
      break;
    }
    default: FAIL() << "no enums in the mirrors";
    }
  }

  // 127 and 128 straddle the one-byte varint limit, 300 needs two bytes, and the extremes give the
  // longest encodings.
  int32_t int32s() {
    return pick<int32_t>({0, 1, -1, 127, 128, 300, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()});
  }
  int64_t int64s() {
    return pick<int64_t>({0, 1, -1, 300, -18000, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()});
  }
  uint32_t uint32s() { return pick<uint32_t>({0, 1, 127, 128, std::numeric_limits<uint32_t>::max()}); }
  uint64_t uint64s() { return pick<uint64_t>({0, 1, 127, 128, std::numeric_limits<uint64_t>::max()}); }

  std::mt19937_64 rng_;
};

// ASSERT_LT needs room for the NUL; on failure it returns from copy_text before anything is
// copied.
template <size_t N>
void copy_text(char (&destination)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(destination, text.c_str(), text.size() + 1);
}

template <size_t N>
void copy_bytes(pb_inline_bytes<N>* destination, const std::string& bytes) {
  // The length may equal N, because the block stores its length and no terminator is written.
  ASSERT_LE(bytes.size(), N);
  destination->length = static_cast<uint32_t>(bytes.size());
  std::memcpy(destination->bytes, bytes.data(), bytes.size());
}

template <size_t N>
std::string bytes_of(const pb_inline_bytes<N>& block) {
  return std::string(reinterpret_cast<const char*>(block.bytes), block.length);
}

// A null block reads as empty bytes, so an absent field and an empty one give the same string
// here.
std::string bytes_of(const pb_bytes_block* block) {
  return block == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(pb_bytes_data(block)), block->length);
}

pb_bytes_block* new_block(const std::string& bytes) {
  return pb_bytes_block_create(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// strdup allocates with malloc, like the calloc that new_array uses.
char* new_text(const std::string& text) { return strdup(text.c_str()); }

template <typename T>
T* new_array(size_t count) {
  // Asking for at least one element keeps the pointer non-null even for a count of 0, and calloc
  // leaves the memory zeroed.
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

void to_ours(const mirror::Inner& theirs, Inner* ours) {
  ours->a = theirs.a();
  copy_text(ours->s, theirs.s());
}
void from_ours(const Inner& ours, mirror::Inner* theirs) {
  theirs->set_a(ours.a);
  theirs->set_s(ours.s);
}
// An Inner whose fields are all zero; without a presence flag it cannot be told apart from an
// absent inner message.
bool is_zero(const Inner& inner) { return inner.a == 0 && inner.s[0] == '\0'; }

// One field shape: how its libprotobuf message and our structure hold the same content.
template <typename Ours, typename Theirs>
struct Shape {
  // The field table that the encoder and decoder walk for Ours.
  const pb_field_descriptor* table;
  void (*to_ours)(const Theirs&, Ours*);
  void (*from_ours)(const Ours&, Theirs*);
  // Adjusts libprotobuf's random content before the round, for content our structure cannot hold
  // the same way; the default leaves it unchanged.
  void (*normalise)(Theirs*) = [](Theirs*) {};
  bool same_bytes = true; // false where libprotobuf writes arrays unpacked and we write them packed
};

// MessageDifferencer compares field by field, so packed and unpacked arrays with the same values
// count as the same content; differences go into report.
bool same_content(const gp::Message& expected, const gp::Message& actual, std::string* report) {
  gp::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(expected, actual);
}

// The decoder's fast path (memory streams) and its general path (any other stream) give the same content and
// the same error, and leave the same bytes unread.
template <typename Ours>
void expect_same_decoding(const pb_field_descriptor* table, const std::vector<uint8_t>& bytes) {
  Ours fast{};
  uint64_t fast_left = 0;
  std::string error = decode(table, &fast, bytes, &fast_left);
  Ours general{};
  uint64_t general_left = 0;
  // The error strings must match exactly, the empty string for success included; on a mismatch the
  // input is printed as hex.
  ASSERT_EQ(error, decode_through_reader(table, &general, bytes, &general_left)) << to_hex(bytes);
  // Where a failed decode leaves the stream is not defined (memory streams may stop earlier).
  if (error.empty()) {
    EXPECT_EQ(fast_left, general_left) << to_hex(bytes);
    // Re-encoding both results and comparing the bytes checks all content, heap-held fields
    // included, without a field-by-field comparison.
    EXPECT_EQ(to_hex(encode(table, &fast)), to_hex(encode(table, &general))) << to_hex(bytes);
  }
  // Both results are freed even after a failed decode, so partial content from either path also
  // goes through pb_free_message.
  pb_free_message(table, &fast);
  pb_free_message(table, &general);
}

// Copies of a valid encoding broken in the ways that reach the decoder's error paths: cut short, a byte
// changed (to anything, or to a value that ends, continues or re-types a key), a byte added.
std::vector<std::vector<uint8_t>> damaged(const std::vector<uint8_t>& bytes, RandomContent& random) {
  if (bytes.empty()) {
    // An empty input has no byte to cut or change, so two fixed one-byte inputs are used instead.
    return {{0x80}, {0x0b}};
  }
  std::vector<std::vector<uint8_t>> copies(4, bytes);
  // below(size) is less than the size, so the cut copy always loses at least one byte; from 5
  // bytes it keeps 0 to 4.
  copies[0].resize(random.below(bytes.size()));
  copies[1][random.below(bytes.size())] = static_cast<uint8_t>(random.below(256));
  const uint8_t telling[] = {0x00, 0x7f, 0x80, 0xff, 0x0b, 0x0c, 0x0f};
  copies[2][random.below(bytes.size())] = telling[random.below(sizeof(telling))];
  // The insert position may equal the size, so the extra byte can also land at the very end.
  copies[3].insert(copies[3].begin() + static_cast<ptrdiff_t>(random.below(bytes.size() + 1)),
                   static_cast<uint8_t>(random.below(256)));
  return copies;
}

template <typename Ours, typename Theirs>
void cross_check(const Shape<Ours, Theirs>& shape, uint64_t seed, int rounds = 400) {
  RandomContent random(seed);
  for (int round = 0; round < rounds; ++round) {
    Theirs theirs;
    random.fill(&theirs);
    shape.normalise(&theirs);
    SCOPED_TRACE(theirs.ShortDebugString());

    Ours ours{};
    shape.to_ours(theirs, &ours);
    std::string error;
    // Our encoding must succeed whatever the content; same_bytes decides whether it must also
    // match libprotobuf's byte for byte.
    std::vector<uint8_t> our_bytes = encode(shape.table, &ours, &error);
    ASSERT_EQ(error, "");
    std::string their_bytes = theirs.SerializeAsString();
    if (shape.same_bytes) {
      // Comparing hex strings makes a mismatch print readably.
      ASSERT_EQ(to_hex(our_bytes), to_hex(their_bytes));
    }
    // The fast path (memory streams, here also with room to spare) and the general path agree.
    ASSERT_EQ(to_hex(encode_through_writer(shape.table, &ours)), to_hex(our_bytes));
    // Over the rounds the extra argument cycles through 1 to 23; round 45 gives 1 + 45 % 23 = 23.
    ASSERT_EQ(to_hex(encode_with_room(shape.table, &ours, 1 + round % 23)), to_hex(our_bytes));

    Ours decoded{};
    // Our decoder must accept libprotobuf's bytes, including shapes where they are unpacked and
    // ours packed.
    ASSERT_EQ(decode(shape.table, &decoded, their_bytes), "");
    Theirs back;
    // Converting back through from_ours keeps the comparison in libprotobuf's terms, so
    // MessageDifferencer judges both directions.
    shape.from_ours(decoded, &back);
    std::string report;
    EXPECT_TRUE(same_content(theirs, back, &report)) << "we decoded libprotobuf's bytes differently: " << report;

    Theirs parsed;
    ASSERT_TRUE(parsed.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
    EXPECT_TRUE(same_content(theirs, parsed, &report)) << "libprotobuf decoded our bytes differently: " << report;

    // The decoder-path checks start from libprotobuf's bytes; for shapes with same_bytes these
    // equal ours.
    std::vector<uint8_t> input(their_bytes.begin(), their_bytes.end());
    expect_same_decoding<Ours>(shape.table, input);
    for (const std::vector<uint8_t>& broken : damaged(input, random)) {
      expect_same_decoding<Ours>(shape.table, broken);
    }

    // decoded holds what the decoder allocated, and ours what to_ours allocated for heap-held
    // shapes; both go through pb_free_message.
    pb_free_message(shape.table, &decoded);
    pb_free_message(shape.table, &ours);
  }
}

TEST(ProtobufDifferential, ImplicitPresenceScalarsStringsBytesAndSubmessage) {
  Shape<Implicit, mirror::Implicit> shape{
      Implicit_fields,
      [](const mirror::Implicit& t, Implicit* o) {
        // Scalars are copied one by one; strings and bytes must fit the inline arrays, which
        // copy_text and copy_bytes assert.
        o->b = t.b(), o->i32 = t.i32(), o->i64 = t.i64(), o->u32 = t.u32(), o->u64 = t.u64();
        o->s32 = t.s32(), o->s64 = t.s64(), o->f32 = t.f32(), o->f64 = t.f64(), o->sf32 = t.sf32();
        o->sf64 = t.sf64(), o->fl = t.fl(), o->db = t.db(), o->kind = t.kind();
        copy_text(o->str, t.str());
        copy_bytes(&o->raw, t.raw());
        to_ours(t.inner(), &o->inner);
      },
      [](const Implicit& o, mirror::Implicit* t) {
        t->set_b(o.b), t->set_i32(o.i32), t->set_i64(o.i64), t->set_u32(o.u32), t->set_u64(o.u64);
        t->set_s32(o.s32), t->set_s64(o.s64), t->set_f32(o.f32), t->set_f64(o.f64), t->set_sf32(o.sf32);
        t->set_sf64(o.sf64), t->set_fl(o.fl), t->set_db(o.db), t->set_kind(o.kind);
        t->set_str(o.str);
        t->set_raw(bytes_of(o.raw));
        // An all-zero inner stays unset, which matches normalise dropping an empty inner before
        // the round compares.
        if (!is_zero(o.inner)) {
          from_ours(o.inner, t->mutable_inner());
        }
      },
      // Without a presence flag an empty submessage is not sent at all.
      [](mirror::Implicit* t) {
        // A ByteSizeLong of 0 means every field of inner is zero, so our encoder sends nothing for
        // it and libprotobuf's copy must match.
        if (t->has_inner() && t->inner().ByteSizeLong() == 0) {
          t->clear_inner();
        }
      }};
  cross_check(shape, 1);
}

TEST(ProtobufDifferential, PresenceFlagsSendZeroValues) {
  Shape<Flagged, mirror::Flagged> shape{
      Flagged_fields,
      [](const mirror::Flagged& t, Flagged* o) {
        // Each has_ flag comes over with its value, so a field set to zero is still marked present
        // and is sent.
        o->has_b = t.has_b(), o->b = t.b(), o->has_i32 = t.has_i32(), o->i32 = t.i32();
        o->has_s64 = t.has_s64(), o->s64 = t.s64(), o->has_db = t.has_db(), o->db = t.db();
        o->has_str = t.has_str(), o->has_raw = t.has_raw(), o->has_inner = t.has_inner();
        o->has_u64 = t.has_u64(), o->u64 = t.u64(), o->has_f32 = t.has_f32(), o->f32 = t.f32();
        copy_text(o->str, t.str());
        copy_bytes(&o->raw, t.raw());
        to_ours(t.inner(), &o->inner);
      },
      [](const Flagged& o, mirror::Flagged* t) {
        // Only flagged fields are set back, so presence survives the round trip together with the
        // values.
        if (o.has_b) t->set_b(o.b);
        if (o.has_i32) t->set_i32(o.i32);
        if (o.has_s64) t->set_s64(o.s64);
        if (o.has_db) t->set_db(o.db);
        if (o.has_str) t->set_str(o.str);
        if (o.has_raw) t->set_raw(bytes_of(o.raw));
        if (o.has_inner) from_ours(o.inner, t->mutable_inner());
        if (o.has_u64) t->set_u64(o.u64);
        if (o.has_f32) t->set_f32(o.f32);
      }};
  cross_check(shape, 2);
}

TEST(ProtobufDifferential, InlineArraysPackedScalarsAndRepeatedMessages) {
  Shape<Arrays, mirror::Arrays> shape{
      Arrays_fields,
      [](const mirror::Arrays& t, Arrays* o) {
        // Counts come first, and the loops below fill the inline arrays; fill keeps the counts
        // within array_capacity.
        o->i32_count = t.i32_size(), o->s64_count = t.s64_size(), o->f32_count = t.f32_size();
        o->db_count = t.db_size(), o->b_count = t.b_size(), o->str_count = t.str_size();
        o->raw_count = t.raw_size(), o->inner_count = t.inner_size(), o->u64_count = t.u64_size();
        for (int i = 0; i < t.i32_size(); ++i) o->i32[i] = t.i32(i);
        for (int i = 0; i < t.s64_size(); ++i) o->s64[i] = t.s64(i);
        for (int i = 0; i < t.f32_size(); ++i) o->f32[i] = t.f32(i);
        for (int i = 0; i < t.db_size(); ++i) o->db[i] = t.db(i);
        for (int i = 0; i < t.b_size(); ++i) o->b[i] = t.b(i);
        for (int i = 0; i < t.str_size(); ++i) copy_text(o->str[i], t.str(i));
        for (int i = 0; i < t.raw_size(); ++i) copy_bytes(&o->raw[i], t.raw(i));
        for (int i = 0; i < t.inner_size(); ++i) to_ours(t.inner(i), &o->inner[i]);
        for (int i = 0; i < t.u64_size(); ++i) o->u64[i] = t.u64(i);
      },
      [](const Arrays& o, mirror::Arrays* t) {
        for (uint32_t i = 0; i < o.i32_count; ++i) t->add_i32(o.i32[i]);
        for (uint32_t i = 0; i < o.s64_count; ++i) t->add_s64(o.s64[i]);
        for (uint32_t i = 0; i < o.f32_count; ++i) t->add_f32(o.f32[i]);
        for (uint32_t i = 0; i < o.db_count; ++i) t->add_db(o.db[i]);
        for (uint32_t i = 0; i < o.b_count; ++i) t->add_b(o.b[i]);
        for (uint32_t i = 0; i < o.str_count; ++i) t->add_str(o.str[i]);
        for (uint32_t i = 0; i < o.raw_count; ++i) t->add_raw(bytes_of(o.raw[i]));
        for (uint32_t i = 0; i < o.inner_count; ++i) from_ours(o.inner[i], t->add_inner());
        for (uint32_t i = 0; i < o.u64_count; ++i) t->add_u64(o.u64[i]);
      }};
  cross_check(shape, 3);
}

TEST(ProtobufDifferential, UnpackedArraysFromOtherWritersDecodeAndOursArePacked) {
  Shape<Loose, mirror::Loose> shape{
      Loose_fields,
      [](const mirror::Loose& t, Loose* o) {
        o->values_count = t.values_size(), o->zz_count = t.zz_size(), o->wide_count = t.wide_size();
        for (int i = 0; i < t.values_size(); ++i) o->values[i] = t.values(i);
        for (int i = 0; i < t.zz_size(); ++i) o->zz[i] = t.zz(i);
        // wide is the only heap-held array in Loose; an empty one stays null.
        o->wide = t.wide_size() > 0 ? new_array<uint64_t>(t.wide_size()) : nullptr;
        for (int i = 0; i < t.wide_size(); ++i) o->wide[i] = t.wide(i);
      },
      [](const Loose& o, mirror::Loose* t) {
        for (uint32_t i = 0; i < o.values_count; ++i) t->add_values(o.values[i]);
        for (uint32_t i = 0; i < o.zz_count; ++i) t->add_zz(o.zz[i]);
        for (uint32_t i = 0; i < o.wide_count; ++i) t->add_wide(o.wide[i]);
      },
      [](mirror::Loose*) {},
      false};
  cross_check(shape, 4);

  // Written packed: one key with wire type 2 per array.
  Loose loose{};
  // Two values and no other array filled, so the output holds just one packed field.
  loose.values_count = 2, loose.values[0] = 1, loose.values[1] = -1;
  EXPECT_EQ(to_hex(encode(Loose_fields, &loose)), "0a0b01ffffffffffffffffff01");
}

TEST(ProtobufDifferential, OneofMembersOfEveryKind) {
  Shape<Choice, mirror::Choice> shape{
      Choice_fields,
      [](const mirror::Choice& t, Choice* o) {
        // The case values equal the mirror's field numbers and match the which values 1 to 5 that
        // from_ours reads back; 0 means no member.
        o->which = static_cast<uint32_t>(t.value_case());
        switch (t.value_case()) {
        case mirror::Choice::kNumber: o->number = t.number(); break;
        case mirror::Choice::kText: copy_text(o->text, t.text()); break;
        case mirror::Choice::kInner: to_ours(t.inner(), &o->inner); break;
        case mirror::Choice::kRaw: copy_bytes(&o->raw, t.raw()); break;
        case mirror::Choice::kZig: o->zig = t.zig(); break;
        default: break;
        }
        // after lies outside the oneof and is copied whichever member is chosen.
        o->after = t.after();
      },
      [](const Choice& o, mirror::Choice* t) {
        switch (o.which) {
        case 1: t->set_number(o.number); break;
        case 2: t->set_text(o.text); break;
        case 3: from_ours(o.inner, t->mutable_inner()); break;
        case 4: t->set_raw(bytes_of(o.raw)); break;
        case 5: t->set_zig(o.zig); break;
        default: break;
        }
        t->set_after(o.after);
      }};
  cross_check(shape, 5);
}

TEST(ProtobufDifferential, HeapAllocatedFieldsOfEveryKind) {
  Shape<Allocated, mirror::Allocated> shape{
      Allocated_fields,
      [](const mirror::Allocated& t, Allocated* o) {
        // An absent heap field stays null, while a present one, even if empty, gets its own
        // allocation, so presence shows as a non-null pointer.
        o->blob = t.has_blob() ? new_block(t.blob()) : nullptr;
        o->ids_count = t.ids_size();
        o->ids = t.ids_size() > 0 ? new_array<uint32_t>(t.ids_size()) : nullptr;
        for (int i = 0; i < t.ids_size(); ++i) o->ids[i] = t.ids(i);
        o->items_count = t.items_size();
        o->items = t.items_size() > 0 ? new_array<Inner>(t.items_size()) : nullptr;
        for (int i = 0; i < t.items_size(); ++i) to_ours(t.items(i), &o->items[i]);
        o->name = t.has_name() ? new_text(t.name()) : nullptr;
        o->names_count = t.names_size();
        o->names = t.names_size() > 0 ? new_array<char*>(t.names_size()) : nullptr;
        for (int i = 0; i < t.names_size(); ++i) o->names[i] = new_text(t.names(i));
        o->blobs_count = t.blobs_size();
        o->blobs = t.blobs_size() > 0 ? new_array<pb_bytes_block*>(t.blobs_size()) : nullptr;
        for (int i = 0; i < t.blobs_size(); ++i) o->blobs[i] = new_block(t.blobs(i));
        if (t.has_single()) {
          // A singular submessage held by pointer: one zeroed Inner is allocated, then filled.
          o->single = new_array<Inner>(1);
          to_ours(t.single(), o->single);
        }
        if (t.has_number()) {
          o->number = new_array<int64_t>(1);
          *o->number = t.number();
        }
        // pick holds the mirror's oneof case, which from_ours reads back as 9 for text and 10 for
        // inner.
        o->pick = static_cast<uint32_t>(t.pick_case());
        if (t.has_pick_text()) {
          o->pick_text = new_text(t.pick_text());
        } else if (t.has_pick_inner()) {
          o->pick_inner = new_array<Inner>(1);
          to_ours(t.pick_inner(), o->pick_inner);
        }
      },
      [](const Allocated& o, mirror::Allocated* t) {
        if (o.blob != nullptr) t->set_blob(bytes_of(o.blob));
        for (uint32_t i = 0; i < o.ids_count; ++i) t->add_ids(o.ids[i]);
        for (uint32_t i = 0; i < o.items_count; ++i) from_ours(o.items[i], t->add_items());
        if (o.name != nullptr) t->set_name(o.name);
        for (uint32_t i = 0; i < o.names_count; ++i) t->add_names(o.names[i]);
        for (uint32_t i = 0; i < o.blobs_count; ++i) t->add_blobs(bytes_of(o.blobs[i]));
        if (o.single != nullptr) from_ours(*o.single, t->mutable_single());
        if (o.number != nullptr) t->set_number(*o.number);
        // Only 9 and 10 set a member; any other value leaves the oneof unset.
        if (o.pick == 9) t->set_pick_text(o.pick_text);
        if (o.pick == 10) from_ours(*o.pick_inner, t->mutable_pick_inner());
      }};
  cross_check(shape, 6);
}

TEST(ProtobufDifferential, RequiredFieldsDefaultsAndPackedSint32) {
  Shape<Required, mirror2::Required> shape{
      Required_fields,
      [](const mirror2::Required& t, Required* o) {
        // id and name are copied without presence flags, as required fields; the optional fields
        // bring their has_ flags along.
        o->id = t.id();
        copy_text(o->name, t.name());
        o->has_network_type = t.has_network_type(), o->network_type = t.network_type();
        o->has_subtype = t.has_subtype(), o->subtype = t.subtype();
        o->zz_count = t.zz_size();
        for (int i = 0; i < t.zz_size(); ++i) o->zz[i] = t.zz(i);
      },
      [](const Required& o, mirror2::Required* t) {
        t->set_id(o.id);
        t->set_name(o.name);
        if (o.has_network_type) t->set_network_type(o.network_type);
        if (o.has_subtype) t->set_subtype(o.subtype);
        for (uint32_t i = 0; i < o.zz_count; ++i) t->add_zz(o.zz[i]);
      }};
  cross_check(shape, 7);

  // An absent field reads as its declared default on both sides.
  Required decoded{};
  ASSERT_EQ(decode(Required_fields, &decoded, from_hex("0801 1200")), "");
  EXPECT_FALSE(decoded.has_network_type);
  // The absent field holds the same default that libprotobuf's generated class reports.
  EXPECT_EQ(decoded.network_type, mirror2::Required().network_type());
}

// Reading's fields keep presence on both sides, so each has_ flag and its value carry over as a
// pair.
void to_ours(const mirror2::Reading& theirs, Reading* ours) {
  ours->has_level = theirs.has_level(), ours->level = theirs.level();
  ours->has_unit = theirs.has_unit(), ours->unit = theirs.unit();
}
void from_ours(const Reading& ours, mirror2::Reading* theirs) {
  if (ours.has_level) theirs->set_level(ours.level);
  if (ours.has_unit) theirs->set_unit(ours.unit);
}

TEST(ProtobufDifferential, ArraysOfMessagesShapedLikeUploads) {
  Shape<Samples, mirror2::Samples> shape{
      Samples_fields,
      [](const mirror2::Samples& t, Samples* o) {
        o->has_source = t.has_source(), o->source = t.source();
        o->samples_count = t.samples_size();
        o->samples = t.samples_size() > 0 ? new_array<Sample>(t.samples_size()) : nullptr;
        for (int i = 0; i < t.samples_size(); ++i) {
          const mirror2::Sample& from = t.samples(i);
          Sample& to = o->samples[i];
          to.has_time = from.has_time(), to.time = from.time();
          // A sample's payload is heap-held; an absent one stays null.
          to.payload = from.has_payload() ? new_block(from.payload()) : nullptr;
          to.has_offset = from.has_offset(), to.offset = from.offset();
          to.has_reading = from.has_reading();
          // reading is inline in each Sample and is copied even when absent, so an absent reading
          // brings the mirror's defaults along.
          to_ours(from.reading(), &to.reading);
          to.code = from.code();
          to.has_ok = from.has_ok(), to.ok = from.ok();
          to_ours(from.inner(), &to.inner);
          to.has_ratio = from.has_ratio(), to.ratio = from.ratio();
          to.has_mark = from.has_mark(), to.mark = from.mark();
        }
      },
      [](const Samples& o, mirror2::Samples* t) {
        if (o.has_source) t->set_source(o.source);
        for (uint32_t i = 0; i < o.samples_count; ++i) {
          const Sample& from = o.samples[i];
          mirror2::Sample* to = t->add_samples();
          if (from.has_time) to->set_time(from.time);
          if (from.payload != nullptr) to->set_payload(bytes_of(from.payload));
          if (from.has_offset) to->set_offset(from.offset);
          if (from.has_reading) from_ours(from.reading, to->mutable_reading());
          // code has no presence flag, so zero is treated as absent, which matches normalise
          // below.
          if (from.code != 0) to->set_code(from.code);
          if (from.has_ok) to->set_ok(from.ok);
          if (!is_zero(from.inner)) from_ours(from.inner, to->mutable_inner());
          if (from.has_ratio) to->set_ratio(from.ratio);
          if (from.has_mark) to->set_mark(from.mark);
        }
      },
      // Without presence flags, a zero code and an empty inner message are not sent.
      [](mirror2::Samples* t) {
        for (mirror2::Sample& sample : *t->mutable_samples()) {
          if (sample.has_code() && sample.code() == 0) sample.clear_code();
          if (sample.has_inner() && sample.inner().ByteSizeLong() == 0) sample.clear_inner();
        }
      }};
  cross_check(shape, 10);

  // New elements take the declared defaults of their inline messages, on both paths: a reading that arrives
  // without its level, and one that does not arrive.
  mirror2::Samples theirs;
  // The first sample has a reading with only unit set; the second has time set and no reading.
  theirs.add_samples()->mutable_reading()->set_unit(3);
  theirs.add_samples()->set_time(5);
  std::string bytes = theirs.SerializeAsString();
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "general path");
    Samples decoded{};
    ASSERT_EQ(fast ? decode(Samples_fields, &decoded, bytes)
                   : decode_through_reader(Samples_fields, &decoded, std::vector<uint8_t>(bytes.begin(), bytes.end())),
              "");
    ASSERT_EQ(decoded.samples_count, 2u);
    EXPECT_TRUE(decoded.samples[0].has_reading);
    EXPECT_FALSE(decoded.samples[0].reading.has_level);
    // The decoder puts the declared default, here -1, into each new element, even though the bytes
    // carry no level.
    EXPECT_EQ(decoded.samples[0].reading.level, -1);
    EXPECT_EQ(decoded.samples[0].reading.unit, 3u);
    EXPECT_FALSE(decoded.samples[1].has_reading);
    EXPECT_EQ(decoded.samples[1].reading.level, -1);
    pb_free_message(Samples_fields, &decoded);
    EXPECT_EQ(decoded.samples, nullptr);
  }
}

TEST(ProtobufDifferential, FixedCountArrayAndFixedLengthBytes) {
  Shape<FixedShapes, mirror2::FixedShapes> shape{
      FixedShapes_fields,
      [](const mirror2::FixedShapes& t, FixedShapes* o) {
        // triple has a fixed count of 3, and normalise pads or trims libprotobuf's array to
        // exactly 3 before this copy.
        for (int i = 0; i < 3; ++i) o->triple[i] = t.triple(i);
        o->has_digest = t.has_digest();
        // After normalise a present digest is 8 bytes, the size of the array it is copied into;
        // when absent the string is empty and nothing is copied.
        std::memcpy(o->digest, t.digest().data(), t.digest().size());
      },
      [](const FixedShapes& o, mirror2::FixedShapes* t) {
        for (int32_t value : o.triple) t->add_triple(value);
        if (o.has_digest) t->set_digest(std::string(reinterpret_cast<const char*>(o.digest), sizeof(o.digest)));
      },
      [](mirror2::FixedShapes* t) {
        while (t->triple_size() < 3) t->add_triple(t->triple_size() * 1000 - 1);
        while (t->triple_size() > 3) t->mutable_triple()->RemoveLast();
        // resize pads a short digest with 'x' or cuts a long one, so a present digest is always
        // exactly 8 bytes.
        if (t->has_digest()) t->mutable_digest()->resize(8, 'x');
      }};
  cross_check(shape, 8);
}

TEST(ProtobufDifferential, CallbackFieldsWrittenAndReadByTheirCallbacks) {
  // No Shape is used here, because callback fields are bound to a separate CallbackContent rather
  // than copied into the structure; the rounds run by hand with seed 9.
  RandomContent random(9);
  for (int round = 0; round < 400; ++round) {
    mirror::Callbacks theirs;
    random.fill(&theirs);
    SCOPED_TRACE(theirs.ShortDebugString());

    CallbackContent content;
    content.has_text = theirs.has_text();
    content.text = theirs.text();
    content.numbers.assign(theirs.numbers().begin(), theirs.numbers().end());
    content.unsigned_numbers.assign(theirs.unsigned_numbers().begin(), theirs.unsigned_numbers().end());
    content.texts.assign(theirs.texts().begin(), theirs.texts().end());
    for (const mirror::Inner& item : theirs.items()) {
      to_ours(item, &content.items.emplace_back());
    }
    Callbacks ours{};
    // Binds ours to content, so the encoder takes the field values from content while it encodes.
    bind_for_encoding(&ours, &content);
    std::vector<uint8_t> our_bytes = encode(Callbacks_fields, &ours);
    std::string their_bytes = theirs.SerializeAsString();
    // Byte equality is required here too, so the callbacks must write each array the same way
    // libprotobuf does.
    ASSERT_EQ(to_hex(our_bytes), to_hex(their_bytes));

    CallbackContent decoded;
    Callbacks reader{};
    bind_for_decoding(&reader, &decoded);
    ASSERT_EQ(decode(Callbacks_fields, &reader, their_bytes), "");
    mirror::Callbacks back;
    if (decoded.has_text) back.set_text(decoded.text);
    // Rebuilding a mirror message from the decoded content lets MessageDifferencer compare it with
    // the original.
    for (int64_t value : decoded.numbers) back.add_numbers(value);
    for (uint64_t value : decoded.unsigned_numbers) back.add_unsigned_numbers(value);
    for (const std::string& text : decoded.texts) back.add_texts(text);
    for (const Inner& item : decoded.items) from_ours(item, back.add_items());
    std::string report;
    EXPECT_TRUE(same_content(theirs, back, &report)) << report;
  }

  // Arrays that arrive packed reach the callback element by element too.
  CallbackContent decoded;
  Callbacks reader{};
  bind_for_decoding(&reader, &decoded);
  ASSERT_EQ(decode(Callbacks_fields, &reader, from_hex("12 03 01 7f 02  1a 02 05 06")), "");
  // Both packed runs reach the callback one element at a time, in order.
  EXPECT_EQ(decoded.numbers, (std::vector<int64_t>{1, 127, 2}));
  EXPECT_EQ(decoded.unsigned_numbers, (std::vector<uint64_t>{5, 6}));
}

TEST(ProtobufDifferential, ExtensionsOfEveryKind) {
  struct Case {
    // Each flag says whether that extension is set; the cases cover none, number alone, all four,
    // text with blob, and values alone.
    bool number, text, values, blob;
  };
  for (Case c : {Case{false, false, false, false}, Case{true, false, false, false}, Case{true, true, true, true},
                 Case{false, true, false, true}, Case{false, false, true, false}}) {
    mirror2::Extendable theirs;
    theirs.set_base(7);
    if (c.number) theirs.SetExtension(mirror2::ext_number, -5);
    if (c.text) theirs.SetExtension(mirror2::ext_text, "extended");
    if (c.values) {
      theirs.AddExtension(mirror2::ext_values, 1);
      theirs.AddExtension(mirror2::ext_values, 0xFFFFFFFF);
    }
    if (c.blob) theirs.SetExtension(mirror2::ext_blob, std::string("\0\1\2", 3));
    SCOPED_TRACE(theirs.ShortDebugString());

    ExtensionList list;
    Extendable ours{true, 7, &list.number};
    // The values are filled in every case; only the found flags, values_count and the blob
    // destination change with the case.
    list.number.found = c.number, list.values.number = -5;
    list.text.found = c.text, std::strcpy(list.values.text, "extended");
    list.values.values_count = c.values ? 2 : 0, list.values.values[0] = 1, list.values.values[1] = 0xFFFFFFFF;
    list.blob.destination = c.blob ? new_block(std::string("\0\1\2", 3)) : nullptr;
    list.blob.found = c.blob;
    EXPECT_EQ(to_hex(encode(Extendable_fields, &ours)), to_hex(theirs.SerializeAsString()));
    pb_free_message(Extendable_fields, &ours);

    ExtensionList read;
    Extendable decoded{};
    // Decoding reaches read through this pointer; for absent extensions the checks below expect
    // zero, empty and not found.
    decoded.extensions = &read.number;
    ASSERT_EQ(decode(Extendable_fields, &decoded, theirs.SerializeAsString()), "");
    EXPECT_EQ(decoded.base, 7);
    EXPECT_EQ(read.number.found, c.number);
    EXPECT_EQ(read.values.number, c.number ? -5 : 0);
    EXPECT_EQ(read.text.found, c.text);
    EXPECT_STREQ(read.values.text, c.text ? "extended" : "");
    EXPECT_EQ(read.values.values_count, c.values ? 2u : 0u);
    EXPECT_EQ(bytes_of(static_cast<pb_bytes_block*>(read.blob.destination)),
              c.blob ? std::string("\0\1\2", 3) : std::string());
    pb_free_message(Extendable_fields, &decoded);
    // After the free, the blob destination reads null whether or not a blob was decoded.
    EXPECT_EQ(read.blob.destination, nullptr);
  }
}

// protoc, an independent reader, sees the values we wrote, by the mirror message's schema.
TEST(ProtobufDifferential, ProtocReadsOurBytes) {
  Implicit message{};
  message.i32 = -1;
  message.s64 = -18000;
  std::strcpy(message.str, "chat");
  message.inner.a = 300;
  const std::vector<uint8_t> bytes = encode(Implicit_fields, &message);
  // Decodes by the named .proto file and message and yields protoc's text format, which must list
  // exactly the four fields set.
  const auto decoded = testsupport::decodeMessage(std::string(bytes.begin(), bytes.end()),
                                                  {"VudavoDizuVuzorored/protobuf/mirror3.proto", "mirror.Implicit"});
  ASSERT_TRUE(decoded);
  // Fields left at zero are missing from the text, since implicit presence sends nothing for them.
  EXPECT_EQ(*decoded, "i32: -1\ns64: -18000\nstr: \"chat\"\ninner {\n  a: 300\n}\n");
}

} // namespace
} // namespace pbtest
