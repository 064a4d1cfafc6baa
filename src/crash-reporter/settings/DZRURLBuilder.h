#pragma once
// Builds the crash reporter's request URLs: a base, then path components and query parameters, each
// escaped so that a value (an app ID, a version) can never add a path segment or a parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class DZRURLBuilder {
 public:
  static DZRURLBuilder URLWithBase(std::string_view base);
  DZRURLBuilder() = default;

  // Percent-encodes every byte other than letters, digits and "-._~".
  static std::string escapeString(std::string_view text);
  // An empty component is refused with an error line.
  void appendComponent(std::string_view component);
  void escapeAndAppendComponent(std::string_view component);
  // An absent value adds nothing; a value that is not a string is written by its description.
  void appendValue(const std::optional<platform::Value>& value, std::string_view queryParam);

  // The URL, when the text is one (a scheme, "://", a host, and no blanks or control characters).
  std::optional<std::string> URL() const;

  const std::string& URLString() const { return URLString_; }
  std::uint64_t queryParams() const { return queryParams_; }

 private:
  std::string URLString_;
  std::uint64_t queryParams_ = 0;
};
