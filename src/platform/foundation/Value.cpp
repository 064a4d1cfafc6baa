/*
 * Implements Value's accessors, coercions and text descriptions over its variant. The strict
 * accessors answer only for their own kind, while the ...Value coercions convert across kinds. The
 * string rules live in the free ...OfString functions, so bare text can be coerced without a
 * Value. description dispatches by kind; arrays and dictionaries go through describeInto, which
 * recurses with four-space indentation and quotes nested strings through quotedIfNeeded.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

// The six C whitespace characters, tested directly, so the current locale has no effect.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string describeDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Whole numbers below 1e15 in magnitude print with no fractional part, e.g. 3.0 as "3"; every
  // other finite value uses to_chars's shortest round-trip form, e.g. 0.1 as "0.1".
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Strings that are not plain words are quoted in collection descriptions, as the platform does.
std::string quotedIfNeeded(const std::string& s) {
  // An empty string counts as not plain, so it is written as a pair of quotes.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':')) plain = false;
  }
  if (plain) return s;
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes get a preceding backslash, a newline becomes the two characters \n,
    // and every other byte passes unchanged.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// nested is false only for the top value, so a top-level string prints bare while strings inside
// collections may be quoted. For example, an array holding "a b" becomes "(", a line of four
// spaces and the quoted "a b", then ")". Dictionary keys are always passed through quotedIfNeeded.
void describeInto(const Value& v, std::string& out, int level, bool nested) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      const auto& a = *v.array();
      out += "(\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        describeInto(a[i], out, level + 1, true);
        if (i + 1 < a.size()) out += ',';
        out += '\n';
      }
      indent(out, level);
      out += ')';
      return;
    }
    case Value::Kind::Dictionary: {
      out += "{\n";
      for (const auto& [k, item] : *v.dict()) {
        indent(out, level + 1);
        out += quotedIfNeeded(k);
        out += " = ";
        describeInto(item, out, level + 1, true);
        out += ";\n";
      }
      indent(out, level);
      out += '}';
      return;
    }
    case Value::Kind::String:
      out += nested ? quotedIfNeeded(*v.string()) : *v.string();
      return;
    default:
      out += v.description();
  }
}

}  // namespace

std::int64_t integerValueOfString(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  // The sign is consumed either way; negative is set only for '-'.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once another digit could overflow the accumulator, the remaining digits only set overflow,
    // which then saturates the result.
    if (magnitude > (UINT64_MAX - 9) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (negative) {
    if (overflow || magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    // A magnitude of exactly INT64_MAX + 1 cannot be negated as an int64, so it maps straight to
    // INT64_MIN; e.g. "-9223372036854775808" answers INT64_MIN.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(magnitude);
}

double doubleValueOfString(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  // The copy gives strtod a null-terminated buffer. An end pointer equal to the start means no
  // number was read, so "abc" answers 0 while "2.5kg" answers 2.5.
  std::string text(s.substr(i));
  if (text.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0 : d;
}

bool boolValueOfString(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  // E.g. "  -0007" answers true, while "000" answers false. "0x1" also answers false, because 'x'
  // follows the zeros.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string describeDate(double secondsSince1970) {
  // floor rounds toward minus infinity, so -0.5 seconds is formatted as 1969-12-31 23:59:59. The
  // time is always in UTC, with a fixed +0000.
  std::time_t t = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::optional<bool> Value::boolean() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::number() const {
  switch (kind()) {
    // A bool counts as the number 1.0 or 0.0.
    case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Double: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

std::int64_t Value::integerValue() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Integer: return std::get<std::int64_t>(v_);
    case Kind::Double: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
      // 9.2233720368547758e18 is 2^63, the smallest double above INT64_MAX. This bound and the
      // negative one keep the cast in range; values between them truncate toward zero, e.g. -2.7
      // becomes -2.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    }
    case Kind::String: return integerValueOfString(std::get<std::string>(v_));
    default: return 0;
  }
}

double Value::doubleValue() const {
  // Numbers come first through number(), then strings are parsed; every other kind answers 0.
  if (auto n = number()) return *n;
  if (auto* s = string()) return doubleValueOfString(*s);
  return 0;
}

bool Value::boolValue() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Integer: return std::get<std::int64_t>(v_) != 0;
    case Kind::Double: return std::get<double>(v_) != 0;
    case Kind::String: return boolValueOfString(std::get<std::string>(v_));
    default: return false;
  }
}

std::string Value::stringValue() const {
  if (auto* s = string()) return *s;
  // Numbers appear in their description form, e.g. true as "1" and 2.0 as "2". Null, data, dates
  // and collections give an empty string.
  if (isNumber()) return description();
  return {};
}

std::string Value::description() const {
  switch (kind()) {
    case Kind::Null: return "<null>";
    case Kind::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Kind::Integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Double: return describeDouble(std::get<double>(v_));
    case Kind::String: return std::get<std::string>(v_);
    case Kind::Data: {
      const auto& d = std::get<Data>(v_);
      static const char* hex = "0123456789abcdef";
      std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
      // Data of up to 24 bytes is shown in full. Longer data shows its first 8 bytes, " ... " and
      // its last 4, e.g. 30 bytes print 16 hex digits, the gap, then 8 more.
      std::size_t shown = d.size() <= 24 ? d.size() : 8;
      for (std::size_t i = 0; i < shown; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      if (shown < d.size()) {
        out += " ... ";
        for (std::size_t i = d.size() - 4; i < d.size(); ++i) {
          out += hex[d[i] >> 4];
          out += hex[d[i] & 15];
        }
      }
      return out + "}";
    }
    case Kind::Date: return describeDate(std::get<Date>(v_).secondsSince1970);
    case Kind::Array:
    case Kind::Dictionary: {
      std::string out;
      describeInto(*this, out, 0, false);
      return out;
    }
  }
  return {};
}

const Value* Value::find(std::string_view key) const {
  auto* d = dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Only a null value is converted. A missing key gets a null slot, so even reading through
  // operator[] inserts the key.
  if (isNull()) v_ = Dict{};
  auto& d = std::get<Dict>(v_);  // throws std::bad_variant_access on misuse
  auto it = d.find(key);
  if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
  return it->second;
}

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::Array: return array()->size();
    case Kind::Dictionary: return dict()->size();
    case Kind::Data: return data()->size();
    case Kind::String: return string()->size();
    default: return 0;
  }
}

bool Value::operator==(const Value& other) const {
  // Integers and bools compare exactly through integerValue. Once either side is a double, both go
  // through number, so 1 == 1.0 and true == 1 both hold. Any other pairing, including a number
  // against a string, uses the variant comparison, which is false across kinds.
  if (isNumber() && other.isNumber()) {
    if (isDouble() || other.isDouble()) return *number() == *other.number();
    return integerValue() == other.integerValue();
  }
  return v_ == other.v_;
}

}  // namespace platform
