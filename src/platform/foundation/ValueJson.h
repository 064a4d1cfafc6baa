#pragma once
// JSON text ⇄ Value. Parsing is bounded (depth and size), so hostile documents get an Error, never a
// crash or unbounded memory. Data, dates and non-finite numbers have no JSON form and are refused when
// writing; the tagged form (TaggedJson.h) carries them.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace platform {

inline constexpr const char* kJsonErrorDomain = "com.orvendal.platform.JSON";
enum JsonErrorCode : int { kJsonSyntax = 1, kJsonTooDeep = 2, kJsonTooLarge = 3, kJsonUnsupportedValue = 4 };

struct JsonLimits {
  std::size_t maxDepth = 64;
  std::size_t maxBytes = 64u << 20;
};

Result<Value> parseJson(std::string_view text, JsonLimits limits = {});

struct JsonWriteOptions {
  bool pretty = false;  // two-space indentation
};
Result<std::string> writeJson(const Value& value, JsonWriteOptions options = {});

}  // namespace platform
