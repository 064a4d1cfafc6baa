#pragma once
// Values shared by the user-defaults tests and their second process.
#include <cmath>

#include "platform/foundation/Value.h"

namespace defaultstest {

// One entry of every kind, edge values included.
inline platform::Value everyKind() {
  using platform::Value;
  return Value::dictionary({
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"int", INT64_MIN},
      {"intMax", INT64_MAX},
      {"double", 2.0},
      {"fraction", 0.1},
      {"negativeZero", -0.0},
      {"string", "h\xC3\xA9llo \"w\"\n"},
      {"emptyString", ""},
      {"data", Value::Data{0, 1, 2, 0xFF}},
      {"emptyData", Value::Data{}},
      {"date", Value::fromDate(1700000000.25)},
      {"array", Value::array({1, 1.5, "s", Value::Data{9}, Value::fromDate(-1), nullptr})},
      {"dict", Value::dictionary({{"$tag", "dollar key"}, {"nested", Value::dictionary({{"k", false}})}})},
      {"$starts with dollar", 7},
      {"KeyboardShortcuts_toggle", "{\"carbonKeyCode\":49,\"carbonModifiers\":256}"},
  });
}

// 64 KiB that tell which counter they were written with, so a torn file would show.
inline platform::Value payloadFor(std::int64_t n) {
  platform::Value::Data bytes(64 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((n + static_cast<std::int64_t>(i)) & 0xFF);
  return platform::Value(std::move(bytes));
}

// Value's == compares numbers across kinds; the store must keep the kind as well.
inline bool sameKindsAndValues(const platform::Value& a, const platform::Value& b) {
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
    for (auto ia = a.dict()->begin(), ib = b.dict()->begin(); ia != a.dict()->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !sameKindsAndValues(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace defaultstest
