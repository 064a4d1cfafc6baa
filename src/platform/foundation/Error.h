#pragma once
// One error type for the whole system: a domain, a code, a user-info dictionary and an optional
// underlying error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// Well-known user-info keys.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  Value::Dict userInfo;
  std::shared_ptr<const Error> underlying;

  Error() = default;
  Error(std::string domain, std::int64_t code, Value::Dict userInfo = {},
        std::shared_ptr<const Error> underlying = nullptr)
      : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)), underlying(std::move(underlying)) {}

  // An error whose user info holds only a description.
  static Error withDescription(std::string domain, std::int64_t code, std::string description);

  // The description from the user info, else "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={...}", what "%@" prints.
  std::string description() const;

  bool is(std::string_view d, std::int64_t c) const { return domain == d && code == c; }
  bool operator==(const Error& other) const;
};

}  // namespace platform
