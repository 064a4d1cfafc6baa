#pragma once
// What the heartbeat values share for their JSON forms: decoding is strict (every key required, each of
// its JSON type), and a failure is one Error of the decoding domain naming what was wrong.
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

inline constexpr const char* kDecodingErrorDomain = "DazozovaCoreInternal.DecodingError";
enum DecodingErrorCode : int { kDecodingErrorDataCorrupted = 1 };

inline platform::Error decodingError(std::string_view what) {
  return platform::Error::withDescription(kDecodingErrorDomain, kDecodingErrorDataCorrupted, std::string(what));
}

// The value under a key of a JSON object, or nullptr when the value is no object or lacks the key.
inline const platform::Value* requiredKey(const platform::Value& object, std::string_view key) {
  return object.isDictionary() ? object.find(key) : nullptr;
}

}  // namespace DazozovaCoreInternal
