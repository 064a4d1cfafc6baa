#include "platform/foundation/ValueJson.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

using json = nlohmann::json;

// Builds a Value straight from the parser's events, refusing documents nested deeper than the limit.
class ValueBuilder : public nlohmann::json_sax<json> {
 public:
  explicit ValueBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return put(Value(static_cast<double>(u)));
    return put(Value(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value(Value::Dict{})); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = Error::withDescription(kJsonErrorDomain, kJsonSyntax,
                                   "JSON text is not valid at byte " + std::to_string(position) + ": " + ex.what());
    return false;
  }

  Result<Value> result() {
    if (error_) return *error_;
    if (tooDeep_) {
      return Error::withDescription(kJsonErrorDomain, kJsonTooDeep,
                                    "JSON text is nested deeper than " + std::to_string(maxDepth_) + " levels");
    }
    return std::move(root_);
  }

 private:
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.isArray()) {
      top.array()->push_back(std::move(v));
    } else {
      (*top.dict())[keys_.back()] = std::move(v);
    }
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  std::size_t maxDepth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool tooDeep_ = false;
  std::optional<Error> error_;
};

Result<json> toNlohmann(const Value& v, std::size_t depth) {
  if (depth > 512) return Error::withDescription(kJsonErrorDomain, kJsonTooDeep, "value is nested too deeply");
  switch (v.kind()) {
    case Value::Kind::Null: return json(nullptr);
    case Value::Kind::Bool: return json(*v.boolean());
    case Value::Kind::Integer: return json(*v.integer());
    case Value::Kind::Double: {
      double d = v.doubleValue();
      if (!std::isfinite(d)) {
        return Error::withDescription(kJsonErrorDomain, kJsonUnsupportedValue, "JSON has no form for a non-finite number");
      }
      return json(d);
    }
    case Value::Kind::String: return json(*v.string());
    case Value::Kind::Array: {
      json out = json::array();
      for (const auto& item : *v.array()) {
        auto j = toNlohmann(item, depth + 1);
        if (!j) return j.error();
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::Dictionary: {
      json out = json::object();
      for (const auto& [k, item] : *v.dict()) {
        auto j = toNlohmann(item, depth + 1);
        if (!j) return j.error();
        out[k] = std::move(*j);
      }
      return out;
    }
    case Value::Kind::Data:
    case Value::Kind::Date:
      return Error::withDescription(kJsonErrorDomain, kJsonUnsupportedValue,
                                    "JSON has no form for data or dates: " + v.description());
  }
  return json();
}

// True when no byte needs an escape or a UTF-8 check: printable ASCII other than '"' and '\\'. Looks at
// sixteen bytes per step without branching, since long base64 texts are the common case: as signed
// bytes, everything from 0x80 up is negative, so one comparison finds control and non-ASCII bytes.
bool isPlainText(const std::string& text) {
  using Chunk = signed char __attribute__((vector_size(16)));
  const char* p = text.data();
  std::size_t left = text.size();
  Chunk bad{};
  for (; left >= sizeof(Chunk); p += sizeof(Chunk), left -= sizeof(Chunk)) {
    Chunk x;
    std::memcpy(&x, p, sizeof x);
    bad |= (x < 0x20) | (x == '"') | (x == '\\');
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &bad, sizeof halves);
  if ((halves[0] | halves[1]) != 0) return false;
  for (; left > 0; ++p, --left) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact form written straight from the Value, byte for byte what the library's dump prints: the
// library copies every string into its own tree and escapes it byte by byte, which dominates the cost of
// archives that carry large base64 texts. Only what needs care (strings that are not plain printable
// ASCII, and doubles) goes through the library's own printer.
void writeCompactString(const std::string& text, std::string& out) {
  if (!isPlainText(text)) {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Room for the compact text of v: exact for plain strings, generous for numbers, short for strings that
// need escapes (the output then grows once or twice, as before).
std::size_t compactSizeHint(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.string()->size() + 2;
    case Value::Kind::Array: {
      std::size_t size = 2 + v.array()->size();
      for (const auto& item : *v.array()) size += compactSizeHint(item);
      return size;
    }
    case Value::Kind::Dictionary: {
      std::size_t size = 2 + v.dict()->size() * 4;
      for (const auto& [k, item] : *v.dict()) size += k.size() + compactSizeHint(item);
      return size;
    }
    default:
      return 24;
  }
}

std::optional<Error> writeCompact(const Value& v, std::size_t depth, std::string& out) {
  if (depth > 512) return Error::withDescription(kJsonErrorDomain, kJsonTooDeep, "value is nested too deeply");
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return std::nullopt;
    case Value::Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      return std::nullopt;
    case Value::Kind::Integer:
      out += std::to_string(*v.integer());
      return std::nullopt;
    case Value::Kind::Double: {
      double d = v.doubleValue();
      if (!std::isfinite(d)) {
        return Error::withDescription(kJsonErrorDomain, kJsonUnsupportedValue, "JSON has no form for a non-finite number");
      }
      out += json(d).dump();
      return std::nullopt;
    }
    case Value::Kind::String:
      writeCompactString(*v.string(), out);
      return std::nullopt;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.array()) {
        if (!first) out += ',';
        first = false;
        if (auto failed = writeCompact(item, depth + 1, out)) return failed;
      }
      out += ']';
      return std::nullopt;
    }
    case Value::Kind::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : *v.dict()) {
        if (!first) out += ',';
        first = false;
        writeCompactString(k, out);
        out += ':';
        if (auto failed = writeCompact(item, depth + 1, out)) return failed;
      }
      out += '}';
      return std::nullopt;
    }
    case Value::Kind::Data:
    case Value::Kind::Date:
      return Error::withDescription(kJsonErrorDomain, kJsonUnsupportedValue,
                                    "JSON has no form for data or dates: " + v.description());
  }
  return std::nullopt;
}

}  // namespace

Result<Value> parseJson(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.maxBytes) {
    return Error::withDescription(kJsonErrorDomain, kJsonTooLarge,
                                  "JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit");
  }
  ValueBuilder builder(limits.maxDepth);
  json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return builder.result();
}

Result<std::string> writeJson(const Value& value, JsonWriteOptions options) {
  if (!options.pretty) {
    std::string out;
    out.reserve(compactSizeHint(value));
    if (auto failed = writeCompact(value, 0, out)) return *failed;
    return out;
  }
  auto j = toNlohmann(value, 0);
  if (!j) return j.error();
  // Invalid UTF-8 in a string is replaced, not thrown: the writer must not fail on text from outside.
  return j->dump(options.pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace platform
