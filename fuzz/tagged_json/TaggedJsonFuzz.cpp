// Decodes arbitrary bytes as a tagged value and as an archive, and checks that whatever decodes encodes
// again and comes back the same, kinds included.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/TaggedJson.h"

using namespace platform;

namespace {

// Aborts with the reason on stderr, so the fuzzer records the failed property as a crash.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip broken: %s\n", what);
    std::abort();
  }
}

// Stricter than ==: kinds must match at every level, and doubles must also agree on the sign bit.
// A round trip that turns -0.0 into 0.0 therefore fails here.
bool sameKindsAndValues(const Value& a, const Value& b) {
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
    // ib needs no end test: the sizes were checked equal above. Both dictionaries are walked in
    // their own iteration order, so entries must line up pair by pair.
    for (auto ia = a.dict()->begin(), ib = b.dict()->begin(); ia != a.dict()->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !sameKindsAndValues(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

// An object with a field of every kind and a child of its own class; it writes back what it read.
struct Node : SecureCodable {
  std::int64_t number = 0;
  std::optional<std::string> text;
  std::optional<Value::Data> bytes;
  std::optional<double> date;
  std::optional<Value> value;
  std::shared_ptr<Node> child;

  // Must match the name registered in options() and the class name passed to decodeObjectOfClass
  // for "child".
  std::string className() const override { return "FuzzNode"; }
  void encode(ArchiveEncoder& e) const override {
    e.encodeInt64("number", number);
    if (text) e.encodeString("text", *text);
    if (bytes) e.encodeData("bytes", *bytes);
    if (date) e.encodeDate("date", *date);
    if (value) e.encodeValue("value", *value);
    e.encodeObject("child", child);
  }
  // Reads every key back into a fresh Node. An archive that also holds a "refuse" key makes
  // decoding of this class fail with nullptr.
  static std::shared_ptr<SecureCodable> decode(ArchiveDecoder& d) {
    auto n = std::make_shared<Node>();
    n->number = d.decodeInt64("number");
    n->text = d.decodeString("text");
    n->bytes = d.decodeData("bytes");
    n->date = d.decodeDate("date");
    // The nested value accepts fewer classes than kAllowed: no date, data or FuzzNode.
    n->value = d.decodeValue("value", {kClassDictionary, kClassArray, kClassString, kClassNumber, kClassNull});
    n->child = d.decodeObjectOfClass<Node>("child", "FuzzNode");
    if (d.containsValue("refuse")) return nullptr;
    return n;
  }
};

// Both are built on the first call and never deleted. The registry decodes "FuzzNode" with
// Node::decode, and an archive naming "OldNode" is decoded as "FuzzNode".
const UnarchiveOptions& options() {
  static auto* registry = [] {
    auto* r = new SecureCodingRegistry;
    r->add("FuzzNode", &Node::decode);
    return r;
  }();
  static auto* o = [] {
    auto* opts = new UnarchiveOptions;
    opts->registry = registry;
    opts->classSubstitutions = {{"OldNode", "FuzzNode"}};
    return opts;
  }();
  return *o;
}

// The classes an archive may contain anywhere: FuzzNode and the plain value kinds.
const AllowedClasses kAllowed{"FuzzNode", kClassDictionary, kClassArray, kClassString,
                              kClassNumber, kClassDate, kClassData, kClassNull};

// Input that does not decode is ignored. Otherwise the checks run in order: the value encodes, the
// text decodes, the value is unchanged, and encoding again gives identical text.
void plainRoundTrip(std::string_view input) {
  auto value = fromTaggedJson(input);
  if (!value) return;
  auto text = toTaggedJson(*value);
  check(text.ok(), "a decoded value does not encode");
  auto again = fromTaggedJson(*text);
  check(again.ok(), "encoded text does not decode");
  check(sameKindsAndValues(*value, *again), "the value changed");
  check(*toTaggedJson(*again) == *text, "the text is not stable");
}

// The root is either a plain Value or, at variant index 1, a decoded object. Only Value roots are
// compared by content; object roots are checked through identical archive text.
void archiveRoundTrip(std::string_view input) {
  auto root = unarchive(input, kAllowed, options());
  if (!root) return;
  Result<std::string> text = std::holds_alternative<Value>(*root) ? archive(std::get<Value>(*root))
                                                                  : archive(*std::get<1>(*root));
  check(text.ok(), "a decoded archive does not encode");
  auto again = unarchive(*text, kAllowed, options());
  check(again.ok(), "an encoded archive does not decode");
  check(again->index() == root->index(), "the root changed its form");
  if (auto* v = std::get_if<Value>(&*root)) check(sameKindsAndValues(*v, std::get<Value>(*again)), "the value changed");
  Result<std::string> text2 = std::holds_alternative<Value>(*again) ? archive(std::get<Value>(*again))
                                                                    : archive(*std::get<1>(*again));
  check(text2.ok() && *text2 == *text, "the archive is not stable");
}

}  // namespace

// Both decoders see the same bytes independently; a failure in one does not skip the other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  plainRoundTrip(input);
  archiveRoundTrip(input);
  return 0;
}
