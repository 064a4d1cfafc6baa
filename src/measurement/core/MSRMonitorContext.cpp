/*
 * Converts a platform value into a context. Null, string and double keep their kind, booleans and
 * integers both become 64-bit integers, and every other kind is kept whole as Other.
 */
#include "measurement/core/MSRMonitorContext.h"

MSRMonitorContext::MSRMonitorContext(const platform::Value& value) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::Null: v_ = Null{}; break;
    case Kind::String: v_ = *value.string(); break;
    case Kind::Bool:
    case Kind::Integer: v_ = value.integerValue(); break;
    case Kind::Double: v_ = value.doubleValue(); break;
    default: v_ = Other{value}; break;
  }
}
