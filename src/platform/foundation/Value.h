#pragma once
// The one dynamic value of the system: what a dictionary of "any" holds (JSON documents, user defaults,
// archives, user info of errors and notifications). Dictionaries keep their keys sorted so that every
// serialisation of a value is byte-stable.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

class Value {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
  };
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<Value>;
  using Dict = std::map<std::string, Value, std::less<>>;

  enum class Kind { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(Null) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(clampInteger(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}

  static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items) { return Dict(items); }
  static Value array(std::initializer_list<Value> items) { return Array(items); }
  static Value fromDate(double secondsSince1970) { return Date{secondsSince1970}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isBool() || isInteger() || isDouble(); }
  bool isString() const { return kind() == Kind::String; }
  bool isData() const { return kind() == Kind::Data; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }

  // Strict accessors: empty when the value is of another kind.
  std::optional<bool> boolean() const;
  std::optional<std::int64_t> integer() const;
  std::optional<double> number() const;  // bool, integer or double as a double
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  const Date* date() const { return std::get_if<Date>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Dict* dict() const { return std::get_if<Dict>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  Dict* dict() { return std::get_if<Dict>(&v_); }

  // The platform's coercions of numbers and strings, in one place.
  //   integerValue: bool → 0/1; double truncated and saturated (NaN → 0); string: leading blanks, a sign and
  //                 the leading digits, saturated; anything else 0.
  //   doubleValue:  numbers as they are; string: the leading decimal number, else 0.
  //   boolValue:    numbers ≠ 0; string: after blanks, a sign and zeros, the first character is one of
  //                 Y y T t 1-9.
  //   stringValue:  a string as it is, a number in its description, else empty.
  std::int64_t integerValue() const;
  double doubleValue() const;
  bool boolValue() const;
  std::string stringValue() const;

  // The text "%@" prints for this value.
  std::string description() const;

  // Dictionary access: find answers nullptr when absent or when this is not a dictionary.
  const Value* find(std::string_view key) const;
  // Makes this value a dictionary when it is null, then answers the slot for key.
  Value& operator[](std::string_view key);
  std::size_t size() const;  // elements of an array or dictionary, bytes of data or string, else 0

  // Deep equality; numbers compare by their numeric value across bool, integer and double.
  bool operator==(const Value& other) const;

 private:
  template <class I>
  static std::int64_t clampInteger(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      return i > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(i);
    } else {
      return static_cast<std::int64_t>(i);
    }
  }
  std::variant<Null, bool, std::int64_t, double, std::string, Data, Date, Array, Dict> v_;
};

// Coercions of a bare string, shared with callers that hold text rather than a Value.
std::int64_t integerValueOfString(std::string_view s);
double doubleValueOfString(std::string_view s);
bool boolValueOfString(std::string_view s);

// "2026-12-12 07:47:11 +0000"
std::string describeDate(double secondsSince1970);

}  // namespace platform
