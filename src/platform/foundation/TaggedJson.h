#pragma once
// Tagged JSON: JSON text that keeps every kind of Value, and the secure archive built on it.
//
// A value is written as
//   NODE := string | true | false | integer (int64) | number with a fraction or exponent (double) | null
//         | [NODE, ...]
//         | {"$data": "<base64>"} | {"$date": <seconds since 1970>}
//         | {"<key>": NODE, ...}          a dictionary; a key that begins with "$" is written with one more "$"
// and an archive as
//   {"$archiver": "DUUSecureArchive", "$version": 1, "$root": NODE}
// where a NODE may also be an object of a SecureCodable class:
//   {"$class": "<class name>", "$fields": {"<key>": NODE, ...}}
// Keys are written sorted, so the same value always gives the same bytes.
//
// Decoding is bounded: at most 64 nested containers (arrays, dictionaries and objects) and 64 MiB of
// text. Encoding refuses what decoding would refuse, so whatever is written can be read back. Malformed
// text, unknown tags and classes outside the allow-list get an Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace platform {

inline constexpr const char* kTaggedJsonErrorDomain = "com.orvendal.platform.TaggedJSON";
enum TaggedJsonErrorCode : int {
  kTaggedJsonCorrupt = 1,           // not JSON, an unknown tag, bad base64, a wrong envelope or field kind
  kTaggedJsonTooDeep = 2,           // more nested containers than the limit
  kTaggedJsonTooLarge = 3,          // more text than the limit
  kTaggedJsonUnsupportedValue = 4,  // encoding: a non-finite number or date, text that is not UTF-8
  kTaggedJsonClassNotAllowed = 5,   // a kind or class outside the allow-list
  kTaggedJsonUnknownClass = 6,      // an allowed class with no decoder registered
  kTaggedJsonValueMissing = 7,      // the root object could not be decoded from its fields
  kTaggedJsonEncodingFailed = 8,    // encode() threw
};
// User-info keys of kTaggedJsonEncodingFailed: the thrown exception's name (NamedException::name(), else
// "std::exception") and reason (what()).
inline constexpr const char* kTaggedJsonExceptionNameKey = "TaggedJSONExceptionName";
inline constexpr const char* kTaggedJsonExceptionReasonKey = "TaggedJSONExceptionReason";

// The three families callers that report coder errors in a coarser scheme need: encoding failures
// (UnsupportedValue, EncodingFailed), unreadable or refused input (Corrupt, TooDeep, TooLarge,
// ClassNotAllowed, UnknownClass) and a missing value (ValueMissing). Errors a SecureCodable reported
// itself through failWithError, and errors of other domains, are Other.
enum class TaggedJsonFailure { Encoding, Corrupt, ValueMissing, Other };
TaggedJsonFailure taggedJsonFailureKind(const Error& error);

struct TaggedJsonLimits {
  std::size_t maxDepth = 64;
  std::size_t maxBytes = 64u << 20;
};

struct TaggedJsonOptions {
  TaggedJsonLimits limits;
  bool pretty = false;  // two-space indentation, for files people may read
};

// ---- plain values ---------------------------------------------------------------------------------

Result<std::string> toTaggedJson(const Value& value, const TaggedJsonOptions& options = {});
// Class-tagged objects are refused here (kTaggedJsonCorrupt): they belong in archives.
Result<Value> fromTaggedJson(std::string_view text, const TaggedJsonLimits& limits = {});

// ---- secure archives -------------------------------------------------------------------------------

inline constexpr const char* kArchiverName = "DUUSecureArchive";
inline constexpr std::int64_t kArchiveVersion = 1;

// Names of the value kinds in an allow-list; Number covers bool, integer and double.
inline constexpr const char* kClassNull = "Null";
inline constexpr const char* kClassNumber = "Number";
inline constexpr const char* kClassString = "String";
inline constexpr const char* kClassData = "Data";
inline constexpr const char* kClassDate = "Date";
inline constexpr const char* kClassArray = "Array";
inline constexpr const char* kClassDictionary = "Dictionary";

// The class names a decode may meet. Every node is checked, the elements of containers too: an array of
// strings needs both Array and String.
using AllowedClasses = std::set<std::string, std::less<>>;
// The allow-list name of a value's kind (kClassNumber for bool, integer and double).
const char* classNameOfKind(Value::Kind kind);

class ArchiveEncoder;
class ArchiveDecoder;

// An object that writes itself into an archive as named fields and is rebuilt by the decoder
// registered for its class name.
class SecureCodable {
 public:
  virtual ~SecureCodable() = default;
  virtual std::string className() const = 0;
  // May throw: the archive call turns the exception into kTaggedJsonEncodingFailed.
  virtual void encode(ArchiveEncoder& encoder) const = 0;
};

// Rebuilds an object from its fields; nullptr when the fields do not make one (the decoder's error, if
// the function set one with failWithError, explains why).
using SecureDecodeFunction = std::function<std::shared_ptr<SecureCodable>(ArchiveDecoder&)>;

// Class name → decode function. Components register their classes explicitly at start-up (never from a
// static initialiser); tests may use a registry of their own.
class SecureCodingRegistry {
 public:
  static SecureCodingRegistry& shared();  // created once, never destroyed
  // Replaces an earlier function of the same name.
  void add(std::string className, SecureDecodeFunction decode);
  std::optional<SecureDecodeFunction> find(std::string_view className) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecureDecodeFunction, std::less<>> decoders_;
};

// Writes the fields of one object. Keys are the object's own; a later write of a key replaces it.
class ArchiveEncoder {
 public:
  void encodeValue(std::string_view key, const Value& value);
  void encodeInt64(std::string_view key, std::int64_t v) { encodeValue(key, Value(v)); }
  void encodeDouble(std::string_view key, double v) { encodeValue(key, Value(v)); }
  void encodeBool(std::string_view key, bool v) { encodeValue(key, Value(v)); }
  void encodeString(std::string_view key, std::string_view v) { encodeValue(key, Value(v)); }
  void encodeData(std::string_view key, Value::Data v) { encodeValue(key, Value(std::move(v))); }
  void encodeDate(std::string_view key, double secondsSince1970) { encodeValue(key, Value::fromDate(secondsSince1970)); }
  void encodeObject(std::string_view key, const SecureCodable& object);
  // A null object writes nothing, so the key reads back as missing.
  void encodeObject(std::string_view key, const std::shared_ptr<const SecureCodable>& object);
  // Ends the archive with this error (the first one reported wins).
  void failWithError(Error error);

  // Used by the archive functions.
  struct Shared;
  ArchiveEncoder(std::shared_ptr<Shared> shared, std::size_t depth);
  Value takeFields();

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t depth_;
  Value::Dict fields_;
};

// Reads the fields of one object. A missing key answers nothing (0, false, nullopt, nullptr), as keyed
// coders do; a key holding another kind or a class outside the allow-list fails the whole decode with
// an error, and the call answers nothing.
class ArchiveDecoder {
 public:
  bool containsValue(std::string_view key) const;
  std::int64_t decodeInt64(std::string_view key);  // any number, truncated and saturated
  double decodeDouble(std::string_view key);
  bool decodeBool(std::string_view key);
  std::optional<std::string> decodeString(std::string_view key);
  std::optional<Value::Data> decodeData(std::string_view key);
  std::optional<double> decodeDate(std::string_view key);  // seconds since 1970
  std::optional<Value> decodeValue(std::string_view key, const AllowedClasses& allowed);
  std::shared_ptr<SecureCodable> decodeObject(std::string_view key, const AllowedClasses& allowed);
  // decodeObject with the one class allowed, cast to T (a decoder that made another type fails).
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(std::string_view key, std::string_view className) {
    auto object = decodeObject(key, AllowedClasses{std::string(className)});
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) failWrongType(className);
    return typed;
  }
  // Ends the decode with this error (the first one reported wins).
  void failWithError(Error error);
  const std::optional<Error>& error() const;

  // Used by the unarchive functions.
  struct Shared;
  ArchiveDecoder(std::shared_ptr<Shared> shared, const Value::Dict* fields, std::size_t depth);

 private:
  const Value* field(std::string_view key) const;
  void failWrongType(std::string_view className);
  std::shared_ptr<Shared> shared_;
  const Value::Dict* fields_;
  std::size_t depth_;
};

struct UnarchiveOptions {
  TaggedJsonLimits limits;
  const SecureCodingRegistry* registry = nullptr;  // nullptr: SecureCodingRegistry::shared()
  // Archived class name → the name to decode it as (for objects written under an older class name).
  // The allow-list is checked against the name after substitution.
  std::map<std::string, std::string, std::less<>> classSubstitutions;
};

Result<std::string> archive(const Value& root, const TaggedJsonOptions& options = {});
Result<std::string> archive(const SecureCodable& root, const TaggedJsonOptions& options = {});

// What an archive's root holds: a plain value or an object.
using Unarchived = std::variant<Value, std::shared_ptr<SecureCodable>>;
Result<Unarchived> unarchive(std::string_view text, const AllowedClasses& allowed, const UnarchiveOptions& options = {});
// The root must be a plain value.
Result<Value> unarchiveValue(std::string_view text, const AllowedClasses& allowed, const UnarchiveOptions& options = {});
// The root must be an object of the class, decoded as T.
template <class T>
Result<std::shared_ptr<T>> unarchiveObjectOfClass(std::string_view text, std::string_view className,
                                                  const UnarchiveOptions& options = {}) {
  auto root = unarchive(text, AllowedClasses{std::string(className)}, options);
  if (!root) return root.error();
  auto* object = std::get_if<std::shared_ptr<SecureCodable>>(&*root);
  std::shared_ptr<T> typed = object ? std::dynamic_pointer_cast<T>(*object) : nullptr;
  if (!typed) {
    return Error::withDescription(kTaggedJsonErrorDomain, kTaggedJsonClassNotAllowed,
                                  "The archive's root is not an object of class " + std::string(className));
  }
  return typed;
}

}  // namespace platform
