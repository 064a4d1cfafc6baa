/*
 * Checks the tagged JSON codec, the Base64 coder and keyed archives of SecureCodable objects built
 * on both. A Value encodes to JSON in which data and dates become one-key tag objects ($data
 * holding Base64 text, $date holding a number). User keys that start with $ gain one more $, and
 * keys are written in sorted order, so the output is byte-stable. archive wraps the root in an
 * envelope of $archiver, $root and $version and writes objects as $class plus $fields. Decoding
 * enforces a class allow-list, a registry of decode functions, a nesting limit of 64 containers
 * and size limits, and reports each failure as a code in kTaggedJsonErrorDomain.
 */
#include "platform/foundation/TaggedJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Exceptions.h"

using namespace platform;

namespace {

// Value's == compares numbers across kinds; a codec must keep the kind as well.
bool sameKindsAndValues(const Value& a, const Value& b) {
  // The kinds must match first, because Value's == would call 2 and 2.0 equal. For doubles the
  // sign bit is compared as well, since -0.0 == 0.0 would otherwise hide a lost sign.
  if (a.kind() != b.kind()) return false;
  if (a.isDouble()) return std::signbit(*a.number()) == std::signbit(*b.number()) && a == b;
  if (a.isArray()) {
    if (a.array()->size() != b.array()->size()) return false;
    for (std::size_t i = 0; i < a.array()->size(); ++i) {
      if (!sameKindsAndValues(a.array()->at(i), b.array()->at(i))) return false;
    }
    return true;
  }
  if (a.isDictionary()) {
    if (a.dict()->size() != b.dict()->size()) return false;
    // Both dictionaries are walked in step. With equal sizes this relies on both iterating their
    // keys in the same order, and the keys are compared pair by pair.
    for (auto ia = a.dict()->begin(), ib = b.dict()->begin(); ia != a.dict()->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !sameKindsAndValues(ia->second, ib->second)) return false;
    }
    return true;
  }
  // All remaining kinds fall back to ==.
  return a == b;
}

Value nested(std::size_t containers, Value leaf) {
  // Wraps the leaf in the given number of containers, from the inside out: even steps add a
  // dictionary with the key "k" and odd steps add an array. nested(2, x) is [{"k": x}], and
  // nested(n, ...) is n containers deep.
  for (std::size_t i = 0; i < containers; ++i) leaf = (i % 2) ? Value::array({leaf}) : Value::dictionary({{"k", leaf}});
  return leaf;
}

TEST(Base64, EncodesTheStandardVectorsAndRefusesNonCanonicalText) {
  // The short vectors cover a tail with two padding characters, with one and with none; the longer
  // ones cover the same three tails after several full groups.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      // Longer than one eight-byte step of the encoder, ending in each kind of tail.
      {"Many hands make light wor", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcg=="},
      {"Many hands make light work", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcms="},
      {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"}};
  for (const auto& [plain, text] : vectors) {
    Value::Data bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  Value::Data everyByte(256);
  for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<std::uint8_t>(255 - i);
  // Lengths 0, 17, 34 and so on up to 255 round-trip prefixes of a buffer filled with 255 down to
  // 0, so every byte value is encoded at least once.
  for (std::size_t length = 0; length <= everyByte.size(); length += 17) {
    const Value::Data bytes(everyByte.begin(), everyByte.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << length;
  }
  // Each string breaks the canonical form in a different way: wrong padding length, padding alone,
  // data after padding, bits set beyond the last byte, a space or newline, a character outside the
  // alphabet, or a byte above 0x7F. Decoding must fail for every one of them.
  for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "Zm9\xff"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// Each value must survive toTaggedJson and fromTaggedJson with its kinds intact, re-encode to the
// same text, and survive archive and unarchiveValue with every base class allowed. The cases reach
// the integer extremes, -0.0, the smallest denormal, escapes, an embedded NUL, empty containers,
// keys that look like tags, and nesting 64 deep, which is the most that is accepted.
TEST(TaggedJson, EveryKindSurvivesTheRoundTrip) {
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(INT64_MIN),
      Value(INT64_MAX),
      Value(2.0),
      Value(-0.0),
      Value(0.1),
      Value(1e300),
      Value(std::numeric_limits<double>::denorm_min()),
      Value(""),
      Value("h\xC3\xA9llo \"quoted\" \\ \n\t \xF0\x9F\x98\x80"),
      Value(std::string("nul\0inside", 10)),
      Value(Value::Data{}),
      Value(Value::Data{0, 1, 2, 0xFF, 0xFE}),
      Value::fromDate(0),
      Value::fromDate(-1234.5),
      Value::fromDate(1700000000.123456),
      Value(Value::Array{}),
      Value(Value::Dict{}),
      Value::dictionary({{"$", 1}, {"$$", 2}, {"$data", "not a tag"}, {"$date", Value::fromDate(3)}, {"", 4}}),
      Value::dictionary({{"a", Value::array({1, 1.5, "s", Value::Data{7}, Value::fromDate(9), nullptr, Value::array({})})},
                         {"b", Value::dictionary({{"$class", "X"}, {"$fields", Value::dictionary({})}})}}),
      nested(64, Value::Data{1}),
  };
  for (const auto& value : cases) {
    auto text = toTaggedJson(value);
    ASSERT_TRUE(text.ok()) << value.description() << ": " << text.error().description();
    auto back = fromTaggedJson(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().description();
    EXPECT_TRUE(sameKindsAndValues(value, *back)) << *text;
    EXPECT_EQ(*toTaggedJson(*back), *text) << "encoding must be byte-stable";

    auto archived = archive(value);
    ASSERT_TRUE(archived.ok()) << archived.error().description();
    // With every base class allowed, a failure here can only come from the archive path itself,
    // not from the allow-list.
    const AllowedClasses everything{kClassNull, kClassNumber, kClassString, kClassData,
                                    kClassDate, kClassArray,  kClassDictionary};
    auto unarchived = unarchiveValue(*archived, everything);
    ASSERT_TRUE(unarchived.ok()) << *archived << ": " << unarchived.error().description();
    EXPECT_TRUE(sameKindsAndValues(value, *unarchived)) << *archived;
  }
}

// Keys come out sorted: "$$k" (the escaped "$k") comes before "d", "i", "n" and "z". The double
// 2.0 keeps its ".0" while the integer 2 does not, which is how the kind survives, and the bytes
// {0, 1} become "AAE=". Options whose second field is true give indented output with two spaces
// per level.
TEST(TaggedJson, WritesTheDocumentedFormWithSortedKeys) {
  Value v = Value::dictionary({{"z", 2.0}, {"i", 2}, {"$k", Value::Data{0, 1}}, {"d", Value::fromDate(1.5)}, {"n", nullptr}});
  EXPECT_EQ(*toTaggedJson(v), R"({"$$k":{"$data":"AAE="},"d":{"$date":1.5},"i":2,"n":null,"z":2.0})");
  EXPECT_EQ(*archive(Value("x")), R"({"$archiver":"DUUSecureArchive","$root":"x","$version":1})");
  EXPECT_EQ(*toTaggedJson(Value::array({1}), {{}, true}), "[\n  1\n]");
}

// Every case must fail in kTaggedJsonErrorDomain with the listed code. A tag object must hold
// exactly one known tag with a payload of the right type and canonical Base64, and plain
// fromTaggedJson refuses the object and archive forms. One array around nested(64, 1) makes 65
// containers, one past the limit. A million unclosed brackets gives TooDeep rather than Corrupt,
// so depth is checked while the parser descends, before the text runs out.
TEST(TaggedJson, BadTextGetsAnErrorNeverACrash) {
  struct Case {
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"", kTaggedJsonCorrupt},
      {"{", kTaggedJsonCorrupt},
      {"[1,", kTaggedJsonCorrupt},
      {"\"\xff\"", kTaggedJsonCorrupt},
      {"\x00\x01\x02 random", kTaggedJsonCorrupt},
      {R"({"$data":"@@@@"})", kTaggedJsonCorrupt},
      {R"({"$data":"QR=="})", kTaggedJsonCorrupt},
      {R"({"$data":1})", kTaggedJsonCorrupt},
      {R"({"$data":"AA==","x":1})", kTaggedJsonCorrupt},
      {R"({"$date":"1970"})", kTaggedJsonCorrupt},
      {R"({"$date":true})", kTaggedJsonCorrupt},
      {R"({"$date":1,"$data":"AA=="})", kTaggedJsonCorrupt},
      {R"({"$":1})", kTaggedJsonCorrupt},
      {R"({"a":[{"$unknown":1}]})", kTaggedJsonCorrupt},
      {R"({"$class":"X","$fields":{}})", kTaggedJsonCorrupt},
      {R"({"$archiver":"DUUSecureArchive","$version":1,"$root":1})", kTaggedJsonCorrupt},
      {"[" + toTaggedJson(nested(64, 1)).value() + "]", kTaggedJsonTooDeep},
      {std::string(200, '[') + std::string(200, ']'), kTaggedJsonTooDeep},
      {std::string(1'000'000, '['), kTaggedJsonTooDeep},
  };
  for (const auto& c : cases) {
    auto r = fromTaggedJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().domain, kTaggedJsonErrorDomain);
    EXPECT_EQ(r.error().code, c.code) << c.text.substr(0, 40) << ": " << r.error().description();
  }
  // The second limit in the options, 4, is too small for "[1,2,3]", so the result is TooLarge
  // rather than a parse error.
  auto tooLarge = fromTaggedJson("[1,2,3]", {64, 4});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code, kTaggedJsonTooLarge);
}

// The encoder refuses anything a decoder would reject: NaN, infinities (also as a date), invalid
// UTF-8 in a string or a key, and 65 levels of nesting. taggedJsonFailureKind files TooDeep under
// Corrupt and the unsupported values under Encoding. archive fails for the same values.
TEST(TaggedJson, RefusesToWriteWhatItCouldNotReadBack) {
  struct Case {
    Value value;
    int code;
  };
  const Case cases[] = {
      {Value(std::nan("")), kTaggedJsonUnsupportedValue},
      {Value::array({1, 1.0 / 0.0}), kTaggedJsonUnsupportedValue},
      {Value::fromDate(-1.0 / 0.0), kTaggedJsonUnsupportedValue},
      {Value("bad \xff text"), kTaggedJsonUnsupportedValue},
      {Value::dictionary({{"bad \xc0\x80 key", 1}}), kTaggedJsonUnsupportedValue},
      {Value("\xed\xa0\x80 surrogate"), kTaggedJsonUnsupportedValue},
      {nested(65, 1), kTaggedJsonTooDeep},
  };
  for (const auto& c : cases) {
    auto text = toTaggedJson(c.value);
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error().code, c.code) << c.value.description();
    EXPECT_EQ(taggedJsonFailureKind(text.error()), c.code == kTaggedJsonTooDeep ? TaggedJsonFailure::Corrupt
                                                                                : TaggedJsonFailure::Encoding);
    EXPECT_FALSE(archive(c.value).ok());
  }
  // The limit of 50 in the options is exceeded by a 100-character string, giving TooLarge.
  auto tooLarge = toTaggedJson(Value(std::string(100, 'x')), {{64, 50}});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code, kTaggedJsonTooLarge);
}

// ---- archives of objects ----------------------------------------------------------------------------

struct Clock : SecureCodable {
  // The fixture sets these to INT64_MIN and INT64_MAX, so the archive must carry them as exact
  // integers.
  std::int64_t millis = 0, offset = 0;
  std::string className() const override { return "TestClock"; }
  void encode(ArchiveEncoder& e) const override {
    e.encodeInt64("millis", millis);
    e.encodeInt64("offset", offset);
  }
  // Registered under its class name in the fixture. It builds a fresh object from the fields the
  // decoder holds.
  static std::shared_ptr<SecureCodable> decode(ArchiveDecoder& d) {
    auto c = std::make_shared<Clock>();
    c->millis = d.decodeInt64("millis");
    c->offset = d.decodeInt64("offset");
    return c;
  }
};

// An archived object with string, data, date, nested object and free-form Value fields.
// throwOnEncode lets a test see how a throwing encode is reported.
struct Event : SecureCodable {
  std::string id;
  Value::Data bytes;
  double expiry = 0;
  std::shared_ptr<Clock> clock;
  Value extra;
  bool throwOnEncode = false;
  std::string className() const override { return "TestEvent"; }
  void encode(ArchiveEncoder& e) const override {
    // The throw comes before any field is written. archive turns it into
    // kTaggedJsonEncodingFailed, carrying the exception's name and reason.
    if (throwOnEncode) throw NamedException("NSInvalidArgumentException", "cannot encode this event");
    // The key starts with $, so the archive escapes it to "$$id", as the expected text in the
    // round-trip test shows.
    e.encodeString("$id", id);
    e.encodeData("bytes", bytes);
    e.encodeDate("expiry", expiry);
    e.encodeObject("clock", clock);
    // A null extra is left out, so an archive without it has no "extra" key.
    if (!extra.isNull()) e.encodeValue("extra", extra);
  }
  // Like a keyed coder's initialiser: without bytes there is no event.
  static std::shared_ptr<SecureCodable> decode(ArchiveDecoder& d) {
    auto ev = std::make_shared<Event>();
    // A missing id falls back to "fresh-id".
    ev->id = d.decodeString("$id").value_or("fresh-id");
    auto bytes = d.decodeData("bytes");
    ev->expiry = d.decodeDate("expiry").value_or(0);
    // The nested object is accepted only when its class is TestClock; any other class here fails
    // with kTaggedJsonClassNotAllowed.
    ev->clock = d.decodeObjectOfClass<Clock>("clock", "TestClock");
    // This field's own allow-list admits only dictionaries and strings, so an array inside it is
    // refused even when TestEvent itself is allowed.
    if (auto extra = d.decodeValue("extra", {kClassDictionary, kClassString})) ev->extra = *extra;
    // Returning null makes unarchive fail with kTaggedJsonValueMissing.
    if (!bytes) return nullptr;
    ev->bytes = std::move(*bytes);
    return ev;
  }
};

// A chain of objects, to nest objects as deep as a test needs.
struct Link : SecureCodable {
  std::shared_ptr<Link> next;
  std::string className() const override { return "TestLink"; }
  void encode(ArchiveEncoder& e) const override { e.encodeObject("next", next); }
  static std::shared_ptr<SecureCodable> decode(ArchiveDecoder& d) {
    auto link = std::make_shared<Link>();
    link->next = d.decodeObjectOfClass<Link>("next", "TestLink");
    return link;
  }
};

// Builds the chain by prepending, so chain(n) holds n objects, head first, and nests n deep once
// archived.
std::shared_ptr<Link> chain(int objects) {
  std::shared_ptr<Link> head;
  for (int i = 0; i < objects; ++i) {
    auto link = std::make_shared<Link>();
    link->next = head;
    head = link;
  }
  return head;
}

// Registers the decode function of each test class by name. options points at the registry, which
// lives exactly as long as the fixture.
class ArchiveTest : public testing::Test {
 protected:
  ArchiveTest() {
    registry.add("TestClock", &Clock::decode);
    registry.add("TestEvent", &Event::decode);
    registry.add("TestLink", &Link::decode);
    options.registry = &registry;
  }
  // INT64_MIN and INT64_MAX check that integers round-trip exactly, beyond what a double can hold.
  Event sample() const {
    Event ev;
    ev.id = "0123ABCD";
    ev.bytes = {0, 1, 2, 3};
    ev.expiry = 1700604800.25;
    ev.clock = std::make_shared<Clock>();
    ev.clock->millis = INT64_MIN;
    ev.clock->offset = INT64_MAX;
    return ev;
  }
  SecureCodingRegistry registry;
  UnarchiveOptions options;
};

// The expected text shows the sorted keys, the escaped "$$id", the $data and $date tags, and the
// clock nested as a $class and $fields object. Archiving twice, and archiving the decoded copy,
// must both give the same bytes.
TEST_F(ArchiveTest, ObjectsRoundTripWithTheirFieldsAndStableBytes) {
  const Event ev = sample();
  auto text = archive(ev);
  ASSERT_TRUE(text.ok()) << text.error().description();
  EXPECT_EQ(*text,
            R"({"$archiver":"DUUSecureArchive","$root":{"$class":"TestEvent","$fields":{"$$id":"0123ABCD","bytes":{"$data":"AAECAw=="},)"
            R"("clock":{"$class":"TestClock","$fields":{"millis":-9223372036854775808,"offset":9223372036854775807}},)"
            R"("expiry":{"$date":1700604800.25}}},"$version":1})");
  EXPECT_EQ(*archive(ev), *text);

  auto back = unarchiveObjectOfClass<Event>(*text, "TestEvent", options);
  ASSERT_TRUE(back.ok()) << back.error().description();
  EXPECT_EQ((*back)->id, ev.id);
  EXPECT_EQ((*back)->bytes, ev.bytes);
  EXPECT_EQ((*back)->expiry, ev.expiry);
  ASSERT_TRUE((*back)->clock);
  EXPECT_EQ((*back)->clock->millis, INT64_MIN);
  EXPECT_EQ((*back)->clock->offset, INT64_MAX);
  EXPECT_EQ(*archive(**back), *text);
}

TEST_F(ArchiveTest, MissingFieldsReadAsNothingAndAMissingRootIsAnError) {
  // No clock, no id: the keyed-coder defaults apply.
  auto partial = unarchiveObjectOfClass<Event>(
      R"({"$archiver":"DUUSecureArchive","$version":1,"$root":{"$class":"TestEvent","$fields":{"bytes":{"$data":""}}}})",
      "TestEvent", options);
  // The empty $data decodes as empty bytes, the id falls back to its default, and the clock stays
  // null.
  ASSERT_TRUE(partial.ok()) << partial.error().description();
  EXPECT_EQ((*partial)->id, "fresh-id");
  EXPECT_FALSE((*partial)->clock);
  EXPECT_TRUE((*partial)->bytes.empty());

  // Without bytes the decoder returns null, so unarchive reports kTaggedJsonValueMissing and the
  // failure kind ValueMissing.
  auto noBytes = unarchive(
      R"({"$archiver":"DUUSecureArchive","$version":1,"$root":{"$class":"TestEvent","$fields":{}}})", {"TestEvent"}, options);
  ASSERT_FALSE(noBytes.ok());
  EXPECT_EQ(noBytes.error().code, kTaggedJsonValueMissing);
  EXPECT_EQ(taggedJsonFailureKind(noBytes.error()), TaggedJsonFailure::ValueMissing);
}

// The heartbeat, a dictionary of dates, is accepted with dictionary, date and string allowed. Each
// case below leaves out one needed class (a container or leaf class, the root object's class, or a
// class only a field decoder needs), and every one of them is refused.
TEST_F(ArchiveTest, TheAllowListIsCheckedForEveryNodeAndObject) {
  const std::string heartbeat = *archive(Value::dictionary({{"tagA", Value::fromDate(5)}, {"tagB", Value::fromDate(6)}}));
  EXPECT_TRUE(unarchiveValue(heartbeat, {kClassDictionary, kClassDate, kClassString}).ok());

  Event withExtra = sample();
  withExtra.extra = Value::dictionary({{"k", Value::array({"s"})}});  // the event's decoder allows no arrays
  // The plain sample, without the extra field, so its refusals come from the allow-list alone.
  const std::string event = *archive(sample());

  struct Case {
    std::string text;
    AllowedClasses allowed;
    int code;
  };
  const Case cases[] = {
      {heartbeat, {kClassDictionary, kClassString}, kTaggedJsonClassNotAllowed},
      {heartbeat, {kClassDate}, kTaggedJsonClassNotAllowed},
      {*archive(Value::dictionary({{"a", Value::array({})}})), {kClassDictionary}, kTaggedJsonClassNotAllowed},
      {*archive(Value::array({1, "two"})), {kClassArray, kClassNumber}, kTaggedJsonClassNotAllowed},
      {event, {"TestClock"}, kTaggedJsonClassNotAllowed},
      {event, {kClassDictionary}, kTaggedJsonClassNotAllowed},
      {*archive(withExtra), {"TestEvent"}, kTaggedJsonClassNotAllowed},
      {*archive(Value::dictionary({{"a", 1}})), {"TestEvent"}, kTaggedJsonClassNotAllowed},
  };
  for (const auto& c : cases) {
    auto r = unarchive(c.text, c.allowed, options);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text << ": " << r.error().description();
  }
  // A clock where the event's decoder expects one is refused when its class is swapped for another.
  std::string swapped = event;
  // find locates the clock's class name, and both names are nine characters long, so the rest of
  // the text is unchanged.
  swapped.replace(swapped.find("TestClock"), 9, "TestEvent");
  EXPECT_EQ(unarchive(swapped, {"TestEvent"}, options).error().code, kTaggedJsonClassNotAllowed);
}

// An archive carrying the old name LegacyClock is refused until classSubstitutions maps it to
// TestClock; after that it decodes as a Clock.
TEST_F(ArchiveTest, OldClassNamesCanBeDecodedAsTheirNewClass) {
  std::string old = *archive(*sample().clock);
  // Replaces the nine characters of "TestClock" with the longer name; std::string::replace adjusts
  // the length.
  old.replace(old.find("TestClock"), 9, "LegacyClock");
  EXPECT_EQ(unarchive(old, {"TestClock"}, options).error().code, kTaggedJsonClassNotAllowed);
  options.classSubstitutions = {{"LegacyClock", "TestClock"}};
  auto clock = unarchiveObjectOfClass<Clock>(old, "TestClock", options);
  ASSERT_TRUE(clock.ok()) << clock.error().description();
  EXPECT_EQ((*clock)->offset, INT64_MAX);
}

// A chain of 64 objects archives and comes back with all 64 links, while 65 objects already fail
// while archiving with kTaggedJsonTooDeep.
TEST_F(ArchiveTest, ObjectsNestUpToTheDepthLimit) {
  auto deepest = archive(*chain(64));
  ASSERT_TRUE(deepest.ok()) << deepest.error().description();
  auto back = unarchiveObjectOfClass<Link>(*deepest, "TestLink", options);
  ASSERT_TRUE(back.ok()) << back.error().description();
  int length = 0;
  for (auto link = *back; link; link = link->next) ++length;
  EXPECT_EQ(length, 64);
  EXPECT_EQ(archive(*chain(65)).error().code, kTaggedJsonTooDeep);
}

TEST_F(ArchiveTest, EncodeFailuresBecomeErrorsWithTheExceptionsNameAndReason) {
  Event ev = sample();
  ev.throwOnEncode = true;
  auto r = archive(ev);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kTaggedJsonEncodingFailed);
  EXPECT_EQ(r.error().userInfo.at(kTaggedJsonExceptionNameKey), Value("NSInvalidArgumentException"));
  EXPECT_EQ(r.error().userInfo.at(kTaggedJsonExceptionReasonKey), Value("cannot encode this event"));

  // An unsupported number in a field gives kTaggedJsonUnsupportedValue, not the generic
  // kTaggedJsonEncodingFailed.
  Event nan = sample();
  nan.expiry = std::nan("");
  EXPECT_EQ(archive(nan).error().code, kTaggedJsonUnsupportedValue);
}

// Hand-made archives that break the envelope or the object form. The envelope needs exactly
// $archiver with the expected name, an integer $version of 1 (1.0 is refused because the kind is
// kept) and $root. An object needs a string $class and a dictionary $fields and nothing else. A
// field of the wrong type gives ClassNotAllowed rather than Corrupt.
TEST_F(ArchiveTest, MalformedArchivesGetAnErrorNeverACrash) {
  const std::string event = *archive(sample());
  auto wrap = [](const std::string& root) {
    return R"({"$archiver":"DUUSecureArchive","$version":1,"$root":)" + root + "}";
  };
  // Objects nested past the limit: each object is one container.
  std::string deep = R"({"$class":"TestLink","$fields":{}})";
  // The innermost link plus 64 wrappers makes 65 objects, one past the limit.
  for (int i = 0; i < 64; ++i) deep = R"({"$class":"TestLink","$fields":{"next":)" + deep + "}}";

  struct Case {
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"", kTaggedJsonCorrupt},
      {event.substr(0, event.size() / 2), kTaggedJsonCorrupt},
      {"\"just a string\"", kTaggedJsonCorrupt},
      {R"({"$archiver":"Other","$version":1,"$root":1})", kTaggedJsonCorrupt},
      {R"({"$archiver":"DUUSecureArchive","$version":2,"$root":1})", kTaggedJsonCorrupt},
      {R"({"$archiver":"DUUSecureArchive","$version":1.0,"$root":1})", kTaggedJsonCorrupt},
      {R"({"$archiver":"DUUSecureArchive","$version":1})", kTaggedJsonCorrupt},
      {R"({"$archiver":"DUUSecureArchive","$version":1,"$root":1,"x":2})", kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent"})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent","$fields":[]})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":7,"$fields":{}})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent","$fields":{},"more":1})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent","$fields":{"$bogus":1,"bytes":{"$data":""}}})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent","$fields":{"bytes":"not data"}})"), kTaggedJsonClassNotAllowed},
      {wrap(R"({"$class":"TestEvent","$fields":{"bytes":{"$data":"!"}}})"), kTaggedJsonCorrupt},
      {wrap(R"({"$class":"TestEvent","$fields":{"bytes":{"$data":""},"clock":{"$class":"TestClock","$fields":{"millis":"1"}}}})"),
       kTaggedJsonClassNotAllowed},
      {wrap(R"({"$class":"Unregistered","$fields":{}})"), kTaggedJsonUnknownClass},
      {wrap(deep), kTaggedJsonTooDeep},
      {wrap(std::string(100'000, '[')), kTaggedJsonTooDeep},
  };
  for (const auto& c : cases) {
    // "Unregistered" is on the allow-list, so its case fails at the registry lookup with
    // kTaggedJsonUnknownClass. Numbers are allowed too, so a numeric root is refused for its
    // envelope, not for its class.
    auto r = unarchive(c.text, {"TestEvent", "TestClock", "TestLink", "Unregistered", kClassNumber}, options);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().code, c.code) << c.text.substr(0, 80) << ": " << r.error().description();
  }
}

}  // namespace
