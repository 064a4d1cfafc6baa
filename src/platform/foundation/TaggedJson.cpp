/*
 * Converts Values to and from tagged JSON text and builds archives of SecureCodable objects on top
 * of it. Encoding runs tag, which wraps data as {"$data": base64} and dates as {"$date": seconds}
 * and doubles a leading '$' on keys, and then print. Decoding runs parse and then the Untagger,
 * which reverses those steps and checks each class against an allowed set. Archives put the tagged
 * root in a {$archiver, $version, $root} envelope, with objects as {$class, $fields}. Nested
 * ArchiveEncoders and ArchiveDecoders share a depth limit and a first error through a Shared
 * record.
 */
#include "platform/foundation/TaggedJson.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Utf8.h"
#include "platform/foundation/ValueJson.h"

namespace platform {
namespace {

constexpr std::string_view kDataTag = "$data";
constexpr std::string_view kDateTag = "$date";
constexpr std::string_view kClassTag = "$class";
constexpr std::string_view kFieldsTag = "$fields";
constexpr std::string_view kArchiverTag = "$archiver";
constexpr std::string_view kVersionTag = "$version";
constexpr std::string_view kRootTag = "$root";

Error failure(int code, std::string description) {
  return Error::withDescription(kTaggedJsonErrorDomain, code, std::move(description));
}

Error tooDeep(std::size_t maxDepth) {
  return failure(kTaggedJsonTooDeep, "The value is nested deeper than " + std::to_string(maxDepth) + " levels");
}

Error notUtf8(std::string_view what) {
  return failure(kTaggedJsonUnsupportedValue, std::string(what) + " is not valid UTF-8 text");
}

// A key is a tag when it starts with exactly one '$'; "$$x" is an escaped user key, and "$" alone
// counts as a tag.
bool isTagKey(std::string_view key) { return !key.empty() && key[0] == '$' && (key.size() < 2 || key[1] != '$'); }
// A leading '$' is doubled so user keys never look like tags: "$id" is stored as "$$id", and
// untagObject strips one '$' again.
std::string escapeKey(std::string_view key) { return key.starts_with('$') ? "$" + std::string(key) : std::string(key); }

// ---- encoding: Value → the JSON-shaped Value that writeJson prints ---------------------------------

// Dictionaries of the encoder are built by moving their values in: an initializer list would copy them,
// and a tagged payload holds the whole base64 text of its data.
Value singleEntry(std::string_view key, Value value) {
  Value::Dict dict;
  dict.emplace(std::string(key), std::move(value));
  return Value(std::move(dict));
}

// depth counts the containers around v; a container of v's own would be one more.
Result<Value> tag(const Value& v, std::size_t depth, std::size_t maxDepth) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Integer:
      return v;
    case Value::Kind::Double:
      // NaN and the infinities are refused, since JSON has no text for them.
      if (!std::isfinite(*v.number())) return failure(kTaggedJsonUnsupportedValue, "A number is not finite");
      return v;
    case Value::Kind::String:
      if (!isValidUtf8(*v.string())) return notUtf8("A string");
      return v;
    case Value::Kind::Data:
      return singleEntry(kDataTag, base64Encode(*v.data()));
    case Value::Kind::Date:
      if (!std::isfinite(v.date()->secondsSince1970)) return failure(kTaggedJsonUnsupportedValue, "A date is not finite");
      return singleEntry(kDateTag, v.date()->secondsSince1970);
    case Value::Kind::Array: {
      // The check comes before descending: with maxDepth 2, two nested arrays pass, and an array
      // at a third level fails with tooDeep.
      if (depth + 1 > maxDepth) return tooDeep(maxDepth);
      Value::Array out;
      out.reserve(v.array()->size());
      for (const auto& item : *v.array()) {
        auto t = tag(item, depth + 1, maxDepth);
        if (!t) return t.error();
        out.push_back(std::move(*t));
      }
      return Value(std::move(out));
    }
    case Value::Kind::Dictionary: {
      if (depth + 1 > maxDepth) return tooDeep(maxDepth);
      Value::Dict out;
      for (const auto& [key, item] : *v.dict()) {
        if (!isValidUtf8(key)) return notUtf8("A dictionary key");
        auto t = tag(item, depth + 1, maxDepth);
        if (!t) return t.error();
        out.emplace(escapeKey(key), std::move(*t));
      }
      return Value(std::move(out));
    }
  }
  return failure(kTaggedJsonUnsupportedValue, "Unknown kind of value");
}

Result<std::string> print(const Value& tagged, const TaggedJsonOptions& options) {
  auto text = writeJson(tagged, JsonWriteOptions{options.pretty});
  if (!text) return text.error();
  // The limit applies to the finished text, so an oversized value is fully encoded before it is
  // refused.
  if (text->size() > options.limits.maxBytes) {
    return failure(kTaggedJsonTooLarge, "The encoded text of " + std::to_string(text->size()) + " bytes exceeds the limit");
  }
  return text;
}

// ---- decoding: parsed JSON → Value ------------------------------------------------------------------

Result<Value> parse(std::string_view text, const TaggedJsonLimits& limits) {
  // Text over the byte limit is refused before any parsing.
  if (text.size() > limits.maxBytes) {
    return failure(kTaggedJsonTooLarge, "The text of " + std::to_string(text.size()) + " bytes exceeds the limit");
  }
  // An archive adds the envelope, two JSON levels per object and one per tag wrapper around the
  // containers that the limit counts; the exact count is checked while decoding.
  auto parsed = parseJson(text, JsonLimits{2 * limits.maxDepth + 3, limits.maxBytes});
  if (parsed) return parsed;
  const Error& e = parsed.error();
  // Depth and size errors of the parser are mapped to this domain's codes; any other parse error
  // becomes Corrupt, with the parser's error kept as the underlying error.
  if (e.is(kJsonErrorDomain, kJsonTooDeep)) return tooDeep(limits.maxDepth);
  if (e.is(kJsonErrorDomain, kJsonTooLarge)) return failure(kTaggedJsonTooLarge, e.localizedDescription());
  return Error(kTaggedJsonErrorDomain, kTaggedJsonCorrupt, {{kLocalizedDescriptionKey, "The text is not valid JSON"}},
               std::make_shared<Error>(e));
}

// Reverses tag for one parsed node. It enforces the depth limit and, when allowed is set, checks
// every value's class against it; substitutions rename an archived class name before that check.
struct Untagger {
  std::size_t maxDepth;
  const AllowedClasses* allowed;  // nullptr: every value kind, no objects
  const std::map<std::string, std::string, std::less<>>* substitutions = nullptr;

  std::optional<Error> check(const char* className) const {
    if (!allowed || allowed->contains(className)) return std::nullopt;
    return failure(kTaggedJsonClassNotAllowed, std::string("A value of class ") + className + " is not allowed here");
  }

  Result<Value> untag(const Value& node, std::size_t depth) const {
    switch (node.kind()) {
      case Value::Kind::Array: {
        // An array is refused when arrays themselves are not allowed, even if its items would be.
        if (depth + 1 > maxDepth) return tooDeep(maxDepth);
        if (auto e = check(kClassArray)) return *e;
        Value::Array out;
        out.reserve(node.array()->size());
        for (const auto& item : *node.array()) {
          auto v = untag(item, depth + 1);
          if (!v) return v.error();
          out.push_back(std::move(*v));
        }
        return Value(std::move(out));
      }
      case Value::Kind::Dictionary:
        return untagObject(*node.dict(), depth);
      case Value::Kind::Data:
      case Value::Kind::Date:
        break;  // parseJson never makes these
      default:
        // Null, booleans, numbers and strings are checked by their class name; booleans and
        // integers count as numbers.
        if (auto e = check(classNameOfKind(node.kind()))) return *e;
        return node;
    }
    return failure(kTaggedJsonCorrupt, "Unexpected kind of node");
  }

  Result<Value> untagObject(const Value::Dict& dict, std::size_t depth) const {
    // The first key with a single '$' decides the node. A dictionary with no such key is a plain
    // dictionary, and its keys lose one leading '$' to undo escapeKey.
    const auto firstTag = std::find_if(dict.begin(), dict.end(), [](const auto& kv) { return isTagKey(kv.first); });
    if (firstTag == dict.end()) {
      if (depth + 1 > maxDepth) return tooDeep(maxDepth);
      if (auto e = check(kClassDictionary)) return *e;
      Value::Dict out;
      for (const auto& [key, item] : dict) {
        auto v = untag(item, depth + 1);
        if (!v) return v.error();
        // For example, the stored key "$$id" comes back as "$id"; keys without a '$' are
        // unchanged.
        out.emplace(key.starts_with('$') ? key.substr(1) : key, std::move(*v));
      }
      return Value(std::move(out));
    }
    const std::string& tagName = firstTag->first;
    // A $data tag must be the only key and must hold canonical base64 text; any other shape falls
    // through to the malformed-tag error.
    if (tagName == kDataTag && dict.size() == 1) {
      const std::string* text = firstTag->second.string();
      std::optional<Value::Data> bytes = text ? base64Decode(*text) : std::nullopt;
      if (!bytes) return failure(kTaggedJsonCorrupt, "A $data tag does not hold base64 text");
      if (auto e = check(kClassData)) return *e;
      return Value(std::move(*bytes));
    }
    if (tagName == kDateTag && dict.size() == 1) {
      const Value& seconds = firstTag->second;
      // Both integer and double nodes are accepted as seconds.
      if (!seconds.isInteger() && !seconds.isDouble()) return failure(kTaggedJsonCorrupt, "A $date tag does not hold a number");
      if (auto e = check(kClassDate)) return *e;
      return Value::fromDate(*seconds.number());
    }
    // This is reached only where an allowed set exists. fromTaggedJson passes none, so an object
    // there falls through to the generic tag error.
    if (dict.contains(kClassTag) && allowed) {
      // An object where a plain value is expected: refuse it by the class's name when that is not allowed.
      const Value& name = dict.find(kClassTag)->second;
      if (name.isString() && !allowed->contains(substitute(*name.string()))) {
        return failure(kTaggedJsonClassNotAllowed, "An object of class " + *name.string() + " is not allowed here");
      }
      // Even an allowed class is refused here, because only decodeObject builds objects.
      return failure(kTaggedJsonCorrupt, "An object cannot stand inside a plain value");
    }
    return failure(kTaggedJsonCorrupt, "Unknown or malformed tag " + tagName);
  }

  std::string substitute(const std::string& name) const {
    if (substitutions) {
      if (auto it = substitutions->find(name); it != substitutions->end()) return it->second;
    }
    return name;
  }
};

}  // namespace

// Groups error codes for callers. Value problems while writing are Encoding failures. Every input
// problem while reading, including too deep, too large, or a disallowed or unknown class, is
// Corrupt. Errors of other domains are Other.
TaggedJsonFailure taggedJsonFailureKind(const Error& error) {
  if (error.domain != kTaggedJsonErrorDomain) return TaggedJsonFailure::Other;
  switch (error.code) {
    case kTaggedJsonUnsupportedValue:
    case kTaggedJsonEncodingFailed:
      return TaggedJsonFailure::Encoding;
    case kTaggedJsonCorrupt:
    case kTaggedJsonTooDeep:
    case kTaggedJsonTooLarge:
    case kTaggedJsonClassNotAllowed:
    case kTaggedJsonUnknownClass:
      return TaggedJsonFailure::Corrupt;
    case kTaggedJsonValueMissing:
      return TaggedJsonFailure::ValueMissing;
    default:
      return TaggedJsonFailure::Other;
  }
}

// Bool, integer and double share the number class, so allowing numbers admits all three.
const char* classNameOfKind(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return kClassNull;
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double: return kClassNumber;
    case Value::Kind::String: return kClassString;
    case Value::Kind::Data: return kClassData;
    case Value::Kind::Date: return kClassDate;
    case Value::Kind::Array: return kClassArray;
    case Value::Kind::Dictionary: return kClassDictionary;
  }
  return kClassNull;
}

Result<std::string> toTaggedJson(const Value& value, const TaggedJsonOptions& options) {
  auto tagged = tag(value, 0, options.limits.maxDepth);
  if (!tagged) return tagged.error();
  return print(*tagged, options);
}

// Plain tagged JSON is decoded without class checks, so a $class object in it is reported as a
// malformed tag.
Result<Value> fromTaggedJson(std::string_view text, const TaggedJsonLimits& limits) {
  auto parsed = parse(text, limits);
  if (!parsed) return parsed.error();
  return Untagger{limits.maxDepth, nullptr}.untag(*parsed, 0);
}

// ---- registry -----------------------------------------------------------------------------------------

SecureCodingRegistry& SecureCodingRegistry::shared() {
  // The registry is allocated once and never freed, so it stays usable during static destruction.
  static auto* registry = new SecureCodingRegistry;
  return *registry;
}

void SecureCodingRegistry::add(std::string className, SecureDecodeFunction decode) {
  // Registering a class name again replaces its decoder.
  std::lock_guard lock(mutex_);
  decoders_[std::move(className)] = std::move(decode);
}

std::optional<SecureDecodeFunction> SecureCodingRegistry::find(std::string_view className) const {
  std::lock_guard lock(mutex_);
  auto it = decoders_.find(className);
  if (it == decoders_.end()) return std::nullopt;
  // The function is copied out, so the caller runs it without holding the lock, and a later add
  // cannot change it during the call.
  return it->second;
}

// ---- encoder --------------------------------------------------------------------------------------------

struct ArchiveEncoder::Shared {
  std::size_t maxDepth;
  std::optional<Error> error;
};

ArchiveEncoder::ArchiveEncoder(std::shared_ptr<Shared> shared, std::size_t depth)
    : shared_(std::move(shared)), depth_(depth) {}

void ArchiveEncoder::failWithError(Error error) {
  // Only the first error is kept. Later failures are ignored, and every encode call returns early
  // once an error is set.
  if (!shared_->error) shared_->error = std::move(error);
}

void ArchiveEncoder::encodeValue(std::string_view key, const Value& value) {
  if (shared_->error) return;
  if (!isValidUtf8(key)) return failWithError(notUtf8("A field key"));
  auto tagged = tag(value, depth_, shared_->maxDepth);
  if (!tagged) return failWithError(tagged.error());
  // Encoding the same key twice keeps the later value.
  fields_.insert_or_assign(escapeKey(key), std::move(*tagged));
}

void ArchiveEncoder::encodeObject(std::string_view key, const SecureCodable& object) {
  if (shared_->error) return;
  if (!isValidUtf8(key)) return failWithError(notUtf8("A field key"));
  // An object counts as one level, like a container; its fields are encoded at depth_ + 1.
  if (depth_ + 1 > shared_->maxDepth) return failWithError(tooDeep(shared_->maxDepth));
  const std::string name = object.className();
  if (!isValidUtf8(name)) return failWithError(notUtf8("A class name"));
  ArchiveEncoder nested(shared_, depth_ + 1);
  // The object writes its fields into the nested encoder. An error it causes keeps this object
  // from being added, and the whole archive then fails with that error.
  object.encode(nested);
  if (shared_->error) return;
  Value::Dict tagged;
  tagged.emplace(kClassTag, name);
  tagged.emplace(kFieldsTag, nested.takeFields());
  fields_.insert_or_assign(escapeKey(key), Value(std::move(tagged)));
}

void ArchiveEncoder::encodeObject(std::string_view key, const std::shared_ptr<const SecureCodable>& object) {
  // A null pointer leaves the key absent instead of failing.
  if (object) encodeObject(key, *object);
}

Value ArchiveEncoder::takeFields() { return Value(std::move(fields_)); }

// ---- decoder --------------------------------------------------------------------------------------------

struct ArchiveDecoder::Shared {
  // Shared by a decoder and every nested decoder: the limits, the registry, the class renames, and
  // the first error, which makes every later decode answer empty.
  std::size_t maxDepth;
  const SecureCodingRegistry* registry;
  const std::map<std::string, std::string, std::less<>>* substitutions;
  std::optional<Error> error;
};

ArchiveDecoder::ArchiveDecoder(std::shared_ptr<Shared> shared, const Value::Dict* fields, std::size_t depth)
    : shared_(std::move(shared)), fields_(fields), depth_(depth) {}

void ArchiveDecoder::failWithError(Error error) {
  if (!shared_->error) shared_->error = std::move(error);
}

const std::optional<Error>& ArchiveDecoder::error() const { return shared_->error; }

void ArchiveDecoder::failWrongType(std::string_view className) {
  failWithError(failure(kTaggedJsonClassNotAllowed,
                        "The decoder of class " + std::string(className) + " made an object of another type"));
}

const Value* ArchiveDecoder::field(std::string_view key) const {
  // Keys are looked up in escaped form, matching what the encoder stored.
  auto it = fields_->find(escapeKey(key));
  return it == fields_->end() ? nullptr : &it->second;
}

bool ArchiveDecoder::containsValue(std::string_view key) const { return field(key) != nullptr; }

std::optional<Value> ArchiveDecoder::decodeValue(std::string_view key, const AllowedClasses& allowed) {
  if (shared_->error) return std::nullopt;
  const Value* node = field(key);
  if (!node) return std::nullopt;
  // The field is untagged starting at this decoder's depth, so nesting inside objects counts
  // toward the same limit.
  auto v = Untagger{shared_->maxDepth, &allowed, shared_->substitutions}.untag(*node, depth_);
  if (!v) {
    failWithError(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

std::int64_t ArchiveDecoder::decodeInt64(std::string_view key) {
  // A missing, mistyped or failed field answers 0; callers tell these apart with containsValue and
  // error().
  auto v = decodeValue(key, {kClassNumber});
  return v ? v->integerValue() : 0;
}

double ArchiveDecoder::decodeDouble(std::string_view key) {
  auto v = decodeValue(key, {kClassNumber});
  return v ? v->doubleValue() : 0;
}

bool ArchiveDecoder::decodeBool(std::string_view key) {
  auto v = decodeValue(key, {kClassNumber});
  // A missing field decodes as false.
  return v && v->boolValue();
}

std::optional<std::string> ArchiveDecoder::decodeString(std::string_view key) {
  auto v = decodeValue(key, {kClassString});
  if (!v) return std::nullopt;
  return std::move(*v->string());
}

std::optional<Value::Data> ArchiveDecoder::decodeData(std::string_view key) {
  auto v = decodeValue(key, {kClassData});
  if (!v) return std::nullopt;
  return std::move(*v->data());
}

std::optional<double> ArchiveDecoder::decodeDate(std::string_view key) {
  auto v = decodeValue(key, {kClassDate});
  if (!v) return std::nullopt;
  return v->date()->secondsSince1970;
}

std::shared_ptr<SecureCodable> ArchiveDecoder::decodeObject(std::string_view key, const AllowedClasses& allowed) {
  if (shared_->error) return nullptr;
  const Value* node = field(key);
  if (!node) return nullptr;
  const Value::Dict* dict = node->dict();
  if (!dict || !dict->contains(kClassTag)) {
    // A plain value where an object is expected: it must itself be allowed, and it is no object.
    failWithError(failure(kTaggedJsonClassNotAllowed, "The field " + std::string(key) + " does not hold an object"));
    return nullptr;
  }
  const Value* name = node->find(kClassTag);
  const Value* fields = node->find(kFieldsTag);
  // An object must be exactly {$class: string, $fields: dictionary}; extra keys or wrong kinds
  // mark the archive corrupt.
  if (dict->size() != 2 || !name->isString() || !fields || !fields->isDictionary()) {
    failWithError(failure(kTaggedJsonCorrupt, "An object of the archive is malformed"));
    return nullptr;
  }
  for (const auto& [fieldKey, _] : *fields->dict()) {
    // The encoder escapes every '$' key, so a single-'$' key among the fields cannot have come
    // from it.
    if (isTagKey(fieldKey)) {
      failWithError(failure(kTaggedJsonCorrupt, "Unknown tag " + fieldKey + " among an object's fields"));
      return nullptr;
    }
  }
  std::string className = *name->string();
  // The renamed class is the one checked against allowed and looked up in the registry.
  if (auto it = shared_->substitutions->find(className); it != shared_->substitutions->end()) className = it->second;
  if (!allowed.contains(className)) {
    failWithError(failure(kTaggedJsonClassNotAllowed, "An object of class " + className + " is not allowed here"));
    return nullptr;
  }
  // The depth check follows the class check, so a disallowed class is reported as such even at the
  // limit.
  if (depth_ + 1 > shared_->maxDepth) {
    failWithError(tooDeep(shared_->maxDepth));
    return nullptr;
  }
  auto decode = shared_->registry->find(className);
  if (!decode) {
    failWithError(failure(kTaggedJsonUnknownClass, "No decoder is registered for class " + className));
    return nullptr;
  }
  ArchiveDecoder nested(shared_, fields->dict(), depth_ + 1);
  std::shared_ptr<SecureCodable> object;
  // An exception from a class's decoder becomes a Corrupt error instead of escaping the decode.
  try {
    object = (*decode)(nested);
  } catch (const std::exception& e) {
    failWithError(failure(kTaggedJsonCorrupt, "The decoder of class " + className + " failed: " + e.what()));
  }
  // An error set by any nested decode discards the object, even if the decoder returned one.
  return shared_->error ? nullptr : object;
}

// ---- archives ---------------------------------------------------------------------------------------------

namespace {

// The envelope has exactly three keys, the shape that unarchive checks for.
Result<std::string> printArchive(Value root, const TaggedJsonOptions& options) {
  Value::Dict envelope;
  envelope.emplace(kArchiverTag, kArchiverName);
  envelope.emplace(kVersionTag, kArchiveVersion);
  envelope.emplace(kRootTag, std::move(root));
  return print(Value(std::move(envelope)), options);
}

Error encodingFailed(std::string name, std::string reason) {
  // The exception's name and reason are also kept under their own user-info keys, so callers need
  // not parse the description.
  Value::Dict info{{kLocalizedDescriptionKey, "Encoding an object threw " + name + ": " + reason},
                   {kTaggedJsonExceptionNameKey, name},
                   {kTaggedJsonExceptionReasonKey, reason}};
  return Error(kTaggedJsonErrorDomain, kTaggedJsonEncodingFailed, std::move(info));
}

}  // namespace

Result<std::string> archive(const Value& root, const TaggedJsonOptions& options) {
  auto tagged = tag(root, 0, options.limits.maxDepth);
  if (!tagged) return tagged.error();
  return printArchive(std::move(*tagged), options);
}

Result<std::string> archive(const SecureCodable& root, const TaggedJsonOptions& options) {
  // The root is encoded as the field "root" of a depth-0 encoder, so it becomes a {$class,
  // $fields} object whose fields sit at depth 1.
  auto shared = std::make_shared<ArchiveEncoder::Shared>(ArchiveEncoder::Shared{options.limits.maxDepth, {}});
  ArchiveEncoder top(shared, 0);
  // Exceptions thrown by encode become EncodingFailed errors; a NamedException keeps its own name.
  try {
    top.encodeObject("root", root);
  } catch (const NamedException& e) {
    return encodingFailed(e.name(), e.reason());
  } catch (const std::exception& e) {
    return encodingFailed("std::exception", e.what());
  }
  if (shared->error) return *shared->error;
  Value fields = top.takeFields();
  // On success the "root" entry exists, because encodeObject stores it whenever no error was set.
  return printArchive(std::move((*fields.dict())["root"]), options);
}

Result<Unarchived> unarchive(std::string_view text, const AllowedClasses& allowed, const UnarchiveOptions& options) {
  auto parsed = parse(text, options.limits);
  if (!parsed) return parsed.error();
  Value::Dict* envelope = parsed->dict();
  // Exactly three keys are accepted, so an envelope with extra keys is not an archive.
  if (!envelope || envelope->size() != 3) return failure(kTaggedJsonCorrupt, "The text is not an archive");
  const Value* archiver = parsed->find(kArchiverTag);
  const Value* version = parsed->find(kVersionTag);
  auto root = envelope->find(kRootTag);
  if (!archiver || !version || root == envelope->end() || !archiver->string() || *archiver->string() != kArchiverName) {
    return failure(kTaggedJsonCorrupt, "The text is not an archive");
  }
  // Only this archiver's own version is read; any other version is refused.
  if (!version->isInteger() || *version->integer() != kArchiveVersion) {
    return failure(kTaggedJsonCorrupt, "The archive's version is not supported");
  }

  // The root is decoded as the one field of a decoder outside every container.
  static const std::map<std::string, std::string, std::less<>> kNoSubstitutions;
  // With no substitutions given, a shared empty map is used, so decodeObject can look names up
  // without a null check.
  auto shared = std::make_shared<ArchiveDecoder::Shared>(ArchiveDecoder::Shared{
      options.limits.maxDepth, options.registry ? options.registry : &SecureCodingRegistry::shared(),
      options.classSubstitutions.empty() ? &kNoSubstitutions : &options.classSubstitutions, {}});
  Value::Dict top{{"root", std::move(root->second)}};
  ArchiveDecoder decoder(shared, &top, 0);
  const Value& node = top.begin()->second;
  // A dictionary with $class is taken as an object. Anything else, including a plain dictionary,
  // goes through decodeValue with the same allowed set.
  if (node.isDictionary() && node.dict()->contains(kClassTag)) {
    auto object = decoder.decodeObject("root", allowed);
    if (shared->error) return *shared->error;
    // A decoder that returns null without setting an error still fails the unarchive.
    if (!object) return failure(kTaggedJsonValueMissing, "The archive's root object could not be decoded from its fields");
    return Unarchived(std::move(object));
  }
  auto value = decoder.decodeValue("root", allowed);
  if (shared->error) return *shared->error;
  // value holds a result here: the root field exists, and decodeValue answers empty only after
  // setting an error.
  return Unarchived(std::move(*value));
}

Result<Value> unarchiveValue(std::string_view text, const AllowedClasses& allowed, const UnarchiveOptions& options) {
  auto root = unarchive(text, allowed, options);
  if (!root) return root.error();
  if (auto* value = std::get_if<Value>(&*root)) return std::move(*value);
  // An archive whose root is an object is refused here, even when its class was allowed.
  return failure(kTaggedJsonClassNotAllowed, "The archive's root is an object, not a plain value");
}

}  // namespace platform
